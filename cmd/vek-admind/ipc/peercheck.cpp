#include "cmd/vek-admind/ipc/peercheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <charconv>
#include <climits>
#include <optional>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "cmd/vek-admind/ipc/ipc.h"
#include "cmd/vek-admind/logger/logger.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace vek::ipc {

namespace {

errors::Error Sys(std::string_view what, int err) { return errors::New(fmt::format("{}: {}", what, std::strerror(err))); }

// A /proc file read whole (they report no size); at most limit bytes.
Result<std::string> ReadProc(const std::string& path, size_t limit = size_t{8} << 20) {
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Sys(path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Sys(path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return Fail(errors::New(fmt::format("{}: too large", path)));
  }
}

// The number after "<key>:" on its line of a /proc status-like text.
std::optional<long> Field(std::string_view text, std::string_view key) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    long v = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    if (ec != std::errc() || p == line.data()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

bool Numeric(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

constexpr std::string_view kLoaderOverrides[] = {"LD_PRELOAD=", "LD_LIBRARY_PATH=", "LD_AUDIT="};

// Code mappings that the kernel itself makes, backed by no file.
constexpr std::string_view kKernelCode[] = {"[vdso]", "[vsyscall]", "[uprobes]"};

bool Hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The next field of line (separated by spaces), taken off its front.
std::string_view NextField(std::string_view& line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  size_t end = line.find(' ');
  if (end == std::string_view::npos) end = line.size();
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// Why the process at dir runs code that is not all the root's, or nothing.
// retry: a mapping went away between reading the list and looking at it.
errors::Error CheckCode(const std::string& dir, bool& retry) {
  retry = false;
  auto text = ReadProc(dir + "/smaps", size_t{64} << 20);
  if (!text) return text.error();
  auto maps = ParseCodeMappings(*text);
  if (!maps) return maps.error();
  for (const auto& m : *maps) {
    const std::string shown = m.name.empty() ? fmt::format("anonymous memory at {}", m.range) : m.name;
    if (m.inode == 0) {
      bool kernel = false;
      for (auto k : kKernelCode) kernel = kernel || m.name == k;
      if (kernel) continue;
      return errors::New(fmt::format("it runs code from {}, which no file backs", shown));
    }
    // The file behind the mapping itself, whatever has become of its path.
    // Only a service with CAP_SYS_ADMIN may look there; without it, the
    // file now at the mapping's path is the mapped one when it is the same
    // inode of the same device (the mapping keeps the inode in use, so its
    // number cannot have passed to another file).
    struct stat st {};
    if (::stat(fmt::format("{}/map_files/{}", dir, m.range).c_str(), &st) != 0) {
      if (errno != EPERM) {
        retry = errno == ENOENT;
        return Sys(fmt::format("its code mapping {}", shown), errno);
      }
      if (::stat(m.name.c_str(), &st) != 0 || major(st.st_dev) != m.devMajor || minor(st.st_dev) != m.devMinor ||
          st.st_ino != m.inode)
        return errors::New(fmt::format("it runs code from {}, which is no longer at that path", shown));
    }
    if (!S_ISREG(st.st_mode)) return errors::New(fmt::format("it runs code from {}, which is not a regular file", shown));
    if (st.st_uid != 0) return errors::New(fmt::format("it runs code from {}, which is not owned by root", shown));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return errors::New(fmt::format("it runs code from {}, which is writable by group or others", shown));
    if (m.anonymousKB > 0)
      return errors::New(fmt::format("its code from {} has been written to since it was mapped", shown));
  }
  return {};
}

class checkedPeer final : public CheckedPeer {
 public:
  checkedPeer(pid_t pid, uid_t uid, io::Fd pidfd, std::string executable)
      : pid_(pid), uid_(uid), pidfd_(std::move(pidfd)), executable_(std::move(executable)) {}

  pid_t pid() const override { return pid_; }
  uid_t uid() const override { return uid_; }

  bool Alive() const { return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), 0, nullptr, 0) == 0; }

  errors::Error Recheck() const override {
    if (!Alive()) return errors::New("the process has ended");
    const std::string dir = fmt::format("/proc/{}", pid_);

    struct stat own {}, its {};
    if (::stat("/proc/self/ns/user", &own) != 0) return Sys("/proc/self/ns/user", errno);
    if (::stat((dir + "/ns/user").c_str(), &its) != 0) return Sys(dir + "/ns/user", errno);
    if (own.st_dev != its.st_dev || own.st_ino != its.st_ino) return errors::New("it runs in another user namespace");

    struct stat want {}, got {};
    if (::stat(executable_.c_str(), &want) != 0)
      return Sys(fmt::format("desktop application executable {}", executable_), errno);
    if (!S_ISREG(want.st_mode))
      return errors::New(fmt::format("desktop application executable {} is not a regular file", executable_));
    if (want.st_uid != 0)
      return errors::New(fmt::format("desktop application executable {} is not owned by root", executable_));
    if ((want.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return errors::New(fmt::format("desktop application executable {} is writable by group or others", executable_));
    if (::stat((dir + "/exe").c_str(), &got) != 0) return Sys(dir + "/exe", errno);
    if (got.st_dev != want.st_dev || got.st_ino != want.st_ino) {
      char buf[PATH_MAX];
      ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof(buf));
      std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
      return errors::New(fmt::format("its executable {} is not the desktop application", exe));
    }

    // Code mappings come and go while a process loads and unloads
    // libraries; a mapping that went away is looked at again.
    for (int attempt = 0;; ++attempt) {
      bool retry = false;
      auto err = CheckCode(dir, retry);
      if (!err) break;
      if (!retry || attempt == 2) return err;
    }

    auto env = ReadProc(dir + "/environ");
    if (!env) return env.error();
    for (size_t at = 0; at < env->size();) {
      size_t end = env->find('\0', at);
      if (end == std::string::npos) end = env->size();
      std::string_view entry(env->data() + at, end - at);
      at = end + 1;
      for (auto name : kLoaderOverrides) {
        if (entry.starts_with(name))
          return errors::New(
              fmt::format("it was started with the dynamic-loader override {}", name.substr(0, name.size() - 1)));
      }
    }

    // A tracer may be attached to any one thread.
    DIR* tasks = ::opendir((dir + "/task").c_str());
    if (tasks == nullptr) return Sys(dir + "/task", errno);
    errors::Error traced;
    while (dirent* e = ::readdir(tasks)) {
      if (!Numeric(e->d_name)) continue;
      auto status = ReadProc(fmt::format("{}/task/{}/status", dir, e->d_name));
      if (!status) continue;  // a thread that has just ended
      auto tracer = Field(*status, "TracerPid");
      if (!tracer) {
        traced = errors::New(fmt::format("cannot read the tracer of thread {}", e->d_name));
        break;
      }
      if (*tracer != 0) {
        traced = errors::New(fmt::format("thread {} is traced by process {}", e->d_name, *tracer));
        break;
      }
    }
    ::closedir(tasks);
    if (traced) return traced;

    // Everything above described this very process only if it still lives.
    if (!Alive()) return errors::New("the process has ended");
    return {};
  }

 private:
  const pid_t pid_;
  const uid_t uid_;
  const io::Fd pidfd_;
  const std::string executable_;
};

// The inode of the socket at the other end of the connected unix socket fd;
// 0 while that end has not been accepted yet.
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

// Every process with a descriptor of the socket inode ino.
std::vector<pid_t> Holders(ino_t ino) {
  std::vector<pid_t> out;
  const std::string want = fmt::format("socket:[{}]", ino);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* p = ::readdir(proc)) {
    if (!Numeric(p->d_name)) continue;
    int dfd = ::open(fmt::format("/proc/{}/fd", p->d_name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;  // ended meanwhile
    DIR* fds = ::fdopendir(dfd);
    if (fds == nullptr) {
      ::close(dfd);
      continue;
    }
    char link[64];
    while (dirent* f = ::readdir(fds)) {
      if (!Numeric(f->d_name)) continue;
      ssize_t n = ::readlinkat(dfd, f->d_name, link, sizeof(link));
      if (n == static_cast<ssize_t>(want.size()) && std::memcmp(link, want.data(), want.size()) == 0) {
        out.push_back(static_cast<pid_t>(std::atol(p->d_name)));
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return out;
}

// The process id that a pidfd refers to, as /proc/self/fdinfo shows it
// (-1 once the process has ended).
std::optional<pid_t> PidOf(int pidfd) {
  auto info = ReadProc(fmt::format("/proc/self/fdinfo/{}", pidfd), 1 << 16);
  if (!info) return std::nullopt;
  auto pid = Field(*info, "Pid");
  if (!pid || *pid <= 0) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// A local user can bring this about at will (by running the application
// with its connection passed on), so it is logged once an episode.
void LogRefusal(const CheckedPeer& peer, pid_t sender, const errors::Error& why) {
  logger::PerEpisode(logger::ServerLogger())
      .Error(context::Background(), "refused IPC data that the desktop application did not send",
             {logger::Int("pid", peer.pid()), logger::Int("uid", peer.uid()), logger::Int("sender_pid", sender),
              logger::Error(why)});
}

// Sends what fd takes now of buf and drops that from buf; false on a failure.
bool SendSome(int fd, std::string& buf) {
  ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  buf.erase(0, static_cast<size_t>(n));
  return true;
}

// Copies between the peer's connection and the server's end of the pair
// until either ends or the peer's data fails the check. A peer that takes
// none of the server's data for stall ends the connection, as the server
// itself would end it: the relay's buffers must not hide a stuck peer.
void Relay(int conn, int local, const CheckedPeer& peer, std::chrono::milliseconds stall) {
  using Clock = std::chrono::steady_clock;
  std::string in, out;  // peer to server, server to peer
  bool connEOF = false, localEOF = false, shutLocal = false;
  Clock::time_point outSince{};  // when the peer last took data, while out is pending
  char buf[4096];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  for (;;) {
    if (connEOF && in.empty() && !shutLocal) {
      ::shutdown(local, SHUT_WR);
      shutLocal = true;
    }
    if (localEOF && out.empty()) return;
    int wait = -1;
    if (!out.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(outSince + stall - Clock::now());
      if (left.count() <= 0) return;
      wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    }
    pollfd p[2] = {{conn, 0, 0}, {local, 0, 0}};
    if (!connEOF && in.empty()) p[0].events |= POLLIN;
    if (!out.empty()) p[0].events |= POLLOUT;
    if (!localEOF && out.empty()) p[1].events |= POLLIN;
    if (!in.empty()) p[1].events |= POLLOUT;
    for (auto& f : p)
      if (f.events == 0) f.fd = -1;
    if (p[0].fd < 0 && p[1].fd < 0) return;
    if (::poll(p, 2, wait) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((p[0].revents | p[1].revents) & POLLNVAL) return;

    if (p[0].revents & (POLLIN | POLLHUP | POLLERR) && (p[0].events & POLLIN)) {
      iovec iov{buf, sizeof(buf)};
      msghdr mh{};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof(control);
      ssize_t n = ::recvmsg(conn, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) return;
      } else if (n == 0) {
        connEOF = true;
      } else {
        pid_t sender = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
              c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cr{};
            std::memcpy(&cr, CMSG_DATA(c), sizeof(cr));
            sender = cr.pid;
          } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // Descriptors are never taken from the peer.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
              int passed = -1;
              std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
              if (passed >= 0) ::close(passed);
            }
          }
        }
        if (sender != peer.pid()) {
          LogRefusal(peer, sender, errors::New("the data was written by another process"));
          return;
        }
        if (auto why = peer.Recheck()) {
          LogRefusal(peer, sender, why);
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
    } else if (p[0].revents & POLLERR) {
      return;
    }
    if (p[0].revents & POLLOUT) {
      const size_t before = out.size();
      if (!SendSome(conn, out)) return;
      if (out.size() != before) outSince = Clock::now();
    }

    if (p[1].revents & (POLLIN | POLLHUP | POLLERR) && (p[1].events & POLLIN)) {
      ssize_t n = ::recv(local, buf, sizeof(buf), MSG_DONTWAIT);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) return;
      } else if (n == 0) {
        localEOF = true;
      } else {
        if (out.empty()) outSince = Clock::now();
        out.append(buf, static_cast<size_t>(n));
      }
    } else if (p[1].revents & (POLLHUP | POLLERR)) {
      return;  // the server has closed its end; nothing more can be delivered
    }
    if ((p[1].revents & POLLOUT) && !SendSome(local, in)) return;
  }
}

}  // namespace

Result<std::vector<CodeMapping>> ParseCodeMappings(std::string_view smaps) {
  std::vector<CodeMapping> out;
  std::optional<CodeMapping> cur;
  auto flush = [&] {
    if (cur && cur->perms.size() == 4 && cur->perms[2] == 'x') out.push_back(std::move(*cur));
    cur.reset();
  };
  for (size_t at = 0; at < smaps.size();) {
    size_t end = smaps.find('\n', at);
    if (end == std::string_view::npos) end = smaps.size();
    std::string_view line = smaps.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    std::string_view rest = line;
    std::string_view first = NextField(rest);
    const size_t dash = first.find('-');
    if (dash != std::string_view::npos && Hex(first.substr(0, dash)) && Hex(first.substr(dash + 1))) {
      // "start-end perms offset dev inode   name"
      flush();
      CodeMapping m;
      // smaps pads the addresses to 8 digits; map_files does not.
      auto bare = [](std::string_view hex) {
        while (hex.size() > 1 && hex.front() == '0') hex.remove_prefix(1);
        return hex;
      };
      m.range = fmt::format("{}-{}", bare(first.substr(0, dash)), bare(first.substr(dash + 1)));
      m.perms = std::string(NextField(rest));
      std::string_view offset = NextField(rest), dev = NextField(rest), inode = NextField(rest);
      const size_t colon = dev.find(':');
      if (m.perms.size() != 4 || !Hex(offset) || colon == std::string_view::npos || !Hex(dev.substr(0, colon)) ||
          !Hex(dev.substr(colon + 1)))
        return Fail(errors::New(fmt::format("smaps: cannot read the mapping line \"{}\"", line)));
      auto hexNumber = [](std::string_view hex, unsigned& out) {
        auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), out, 16);
        return ec == std::errc() && p == hex.data() + hex.size();
      };
      if (!hexNumber(dev.substr(0, colon), m.devMajor) || !hexNumber(dev.substr(colon + 1), m.devMinor))
        return Fail(errors::New(fmt::format("smaps: cannot read the mapping line \"{}\"", line)));
      auto [p, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), m.inode);
      if (ec != std::errc() || p != inode.data() + inode.size() || inode.empty())
        return Fail(errors::New(fmt::format("smaps: cannot read the mapping line \"{}\"", line)));
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      m.name = std::string(rest);
      cur = std::move(m);
      continue;
    }
    if (!cur) return Fail(errors::New("smaps: a field before the first mapping"));
    if (first == "Anonymous:") {
      std::string_view kb = NextField(rest);
      auto [p, ec] = std::from_chars(kb.data(), kb.data() + kb.size(), cur->anonymousKB);
      if (ec != std::errc() || p != kb.data() + kb.size() || kb.empty())
        return Fail(errors::New(fmt::format("smaps: cannot read \"{}\"", line)));
    }
  }
  flush();
  return out;
}

errors::Error PreparePeerCheck(int listener) {
  int one = 1;
  if (::setsockopt(listener, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) != 0) return Sys("setsockopt SO_PASSCRED", errno);
  return {};
}

Result<std::shared_ptr<CheckedPeer>> CheckPeer(int fd, const PeerCheckOptions& options) {
  auto cred = PeerCredentials(fd);
  if (!cred) return Fail(cred.error());

  // Pin the process: the kernel hands out a pidfd of the very process it
  // recorded; an older kernel only has the process id, which the holder
  // check below then ties to the connection.
  int raw = -1;
  socklen_t len = sizeof(raw);
  pid_t pid = cred->pid;
  io::Fd pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &raw, &len) == 0 && raw >= 0) {
    pidfd = io::Fd(raw);
    (void)::fcntl(raw, F_SETFD, FD_CLOEXEC);
    auto p = PidOf(raw);
    if (!p) return Fail(errors::New("the process has ended"));
    pid = *p;
  } else if (errno == ENOPROTOOPT || errno == EINVAL) {
    pidfd = io::Fd(static_cast<int>(::syscall(SYS_pidfd_open, cred->pid, 0)));
    if (!pidfd) return Fail(errors::New("the process has ended"));
  } else {
    return Fail(Sys("getsockopt SO_PEERPIDFD", errno));
  }
  auto peer = std::make_shared<checkedPeer>(pid, cred->uid, std::move(pidfd), options.executable);
  if (auto err = peer->Recheck()) return Fail(err);

  // The process must hold its end of the connection, and nobody else may.
  auto until = std::chrono::steady_clock::now() + options.accept_wait;
  ino_t ino = 0;
  for (;;) {
    auto got = PeerInode(fd);
    if (!got) return Fail(got.error());
    ino = *got;
    if (ino != 0 || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (ino == 0) return Fail(errors::New("the process did not accept the connection"));
  bool holds = false;
  for (pid_t h : Holders(ino)) {
    if (h != pid) return Fail(errors::New(fmt::format("its connection is also held by process {}", h)));
    holds = true;
  }
  if (!holds) return Fail(errors::New("the process does not hold its end of the connection"));
  if (!peer->Alive()) return Fail(errors::New("the process has ended"));
  return std::shared_ptr<CheckedPeer>(std::move(peer));
}

Result<io::Fd> GuardConnection(io::Fd fd, std::shared_ptr<CheckedPeer> peer, std::chrono::milliseconds stall) {
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) != 0)
    return Fail(Sys("setsockopt SO_PASSCRED", errno));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Fail(Sys("socketpair", errno));
  io::Fd server(pair[0]), relayEnd(pair[1]);
  // Small buffers on the pair, so that a peer that stops reading holds up
  // the server's writes at once and their time limit applies as without
  // the relay.
  for (int end : pair) {
    int small = 4096;
    (void)::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    (void)::setsockopt(end, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  }
  try {
    std::thread([conn = std::move(fd), local = std::move(relayEnd), peer = std::move(peer), stall] {
      Relay(conn.get(), local.get(), *peer, stall);
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(errors::New(fmt::format("start relay: {}", e.what())));
  }
  return server;
}

std::shared_ptr<void> TakeInstanceSlot() {
  static std::atomic<size_t> taken{0};
  size_t n = taken.load();
  do {
    if (n >= kMaxInstanceConnections) return nullptr;
  } while (!taken.compare_exchange_weak(n, n + 1));
  return std::shared_ptr<void>(&taken, [](void*) { --taken; });
}

}  // namespace vek::ipc
