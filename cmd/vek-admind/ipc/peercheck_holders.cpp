// Who holds the checked process's end of the connection, and how it came by
// it. The check looks at the descriptors of the process itself and of the
// other processes of its user only, so that its cost does not grow with
// what other users hold.
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd/vek-admind/ipc/peercheck_internal.h"

namespace vek::ipc::peercheck {

namespace {

// Closes a directory stream as it goes.
struct Dir {
  DIR* d;
  explicit Dir(DIR* dir) : d(dir) {}
  ~Dir() {
    if (d != nullptr) ::closedir(d);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
};

// Whether uid is one of the user ids (real, effective, saved, file system)
// of the process at /proc/<pid>. A process that has ended, or whose status
// cannot be read, is not of the user.
bool OfUser(const char* pid, uid_t uid) {
  auto status = ReadProc(fmt::format("/proc/{}/status", pid), 1 << 16);
  if (!status) return false;
  size_t at = status->find("\nUid:");
  if (at == std::string::npos) return false;
  at += 5;
  const size_t end = status->find('\n', at);
  const char* p = status->c_str() + at;
  const char* stop = status->c_str() + (end == std::string::npos ? status->size() : end);
  while (p < stop) {
    char* next = nullptr;
    unsigned long v = std::strtoul(p, &next, 10);
    if (next == p) break;
    if (v == uid) return true;
    p = next;
  }
  return false;
}

// The descriptors of the process at /proc/<pid> that refer to the socket
// (want: "socket:[<inode>]"): how many, and how many of them are
// close-on-exec.
struct Held {
  int count = 0;
  int closeOnExec = 0;
};

Held HeldBy(const std::string& pid, const std::string& want) {
  Held held;
  const std::string fdDir = fmt::format("/proc/{}/fd", pid);
  int dfd = ::open(fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return held;  // ended meanwhile
  Dir fds(::fdopendir(dfd));
  if (fds.d == nullptr) {
    ::close(dfd);
    return held;
  }
  char link[64];
  while (dirent* f = ::readdir(fds.d)) {
    if (!Numeric(f->d_name)) continue;
    ssize_t n = ::readlinkat(dfd, f->d_name, link, sizeof(link));
    if (n != static_cast<ssize_t>(want.size()) || std::memcmp(link, want.data(), want.size()) != 0) continue;
    ++held.count;
    auto info = ReadProc(fmt::format("/proc/{}/fdinfo/{}", pid, f->d_name), 1 << 16);
    if (!info) continue;
    auto flags = Field(*info, "flags", 8);
    if (flags && (*flags & O_CLOEXEC) != 0) ++held.closeOnExec;
  }
  return held;
}

}  // namespace

Result<ino_t> PeerInode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Sys("fstat", errno));
  io::Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return Fail(Sys("socket diagnostics", errno));
  timeval tv{1, 0};
  (void)::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  struct {
    nlmsghdr nlh;
    unix_diag_req req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_UNIX;
  msg.req.udiag_states = ~0u;
  msg.req.udiag_ino = static_cast<__u32>(st.st_ino);
  msg.req.udiag_show = UDIAG_SHOW_PEER;
  msg.req.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0)
    return Fail(Sys("socket diagnostics", errno));
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(nl.get(), buf, sizeof(buf), 0);
  if (n < 0) return Fail(Sys("socket diagnostics", errno));
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      return Fail(Sys("socket diagnostics", -e->error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    auto* m = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
    if (m->udiag_ino != msg.req.udiag_ino) continue;
    int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*m)));
    for (auto* a = reinterpret_cast<rtattr*>(m + 1); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      if (a->rta_type != UNIX_DIAG_PEER) continue;
      __u32 peer = 0;
      std::memcpy(&peer, RTA_DATA(a), sizeof(peer));
      return static_cast<ino_t>(peer);
    }
    return ino_t{0};
  }
  return Fail(errors::New("socket diagnostics: no answer for the connection"));
}

errors::Error CheckHolders(pid_t pid, uid_t uid, ino_t ino, const std::function<bool()>& stopped) {
  const std::string want = fmt::format("socket:[{}]", ino);
  const std::string self = std::to_string(pid);
  // Another holder first: a copy of the user's own program keeps the
  // connection while the process itself became the application.
  Dir proc(::opendir("/proc"));
  if (proc.d == nullptr) return Sys("/proc", errno);
  while (dirent* p = ::readdir(proc.d)) {
    if (stopped && stopped()) return errors::New("the check was stopped");
    if (!Numeric(p->d_name) || self == p->d_name || !OfUser(p->d_name, uid)) continue;
    if (HeldBy(p->d_name, want).count > 0)
      return errors::New(fmt::format("its connection is also held by process {}", p->d_name));
  }
  const Held held = HeldBy(self, want);
  if (held.count == 0) return errors::New("the process does not hold its end of the connection");
  // A runtime opens its sockets close-on-exec; a descriptor without the
  // flag may have been inherited across an exec, made and written to by
  // whatever the process ran before it became the application.
  if (held.closeOnExec != held.count)
    return errors::New(
        "its end of the connection is not close-on-exec: it may have been made before the process ran the "
        "desktop application");
  return {};
}

}  // namespace vek::ipc::peercheck
