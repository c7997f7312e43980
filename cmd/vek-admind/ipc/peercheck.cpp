#include "cmd/vek-admind/ipc/peercheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "cmd/vek-admind/ipc/ipc.h"
#include "cmd/vek-admind/ipc/peercheck_internal.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace vek::ipc {

namespace peercheck {

errors::Error Sys(std::string_view what, int err) { return errors::New(fmt::format("{}: {}", what, std::strerror(err))); }

Result<std::string> ReadProc(const std::string& path, size_t limit) {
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

std::optional<long> Field(std::string_view text, std::string_view key, int base) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    long v = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v, base);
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

}  // namespace peercheck

namespace {

using peercheck::Sys;

// The executable of the process at dir (/proc/<pid>), when it is the
// desktop application's file at path as installed: a regular file of
// root's that group and others cannot write. The file's identity is
// returned: the process is the application for as long as it runs that very
// file, also once an upgrade has put a new one at the path.
Result<struct stat> CheckExecutable(const std::string& dir, const std::string& path) {
  struct stat want {}, got {};
  if (::stat(path.c_str(), &want) != 0) return Fail(Sys(fmt::format("desktop application executable {}", path), errno));
  if (!S_ISREG(want.st_mode))
    return Fail(errors::New(fmt::format("desktop application executable {} is not a regular file", path)));
  if (want.st_uid != 0)
    return Fail(errors::New(fmt::format("desktop application executable {} is not owned by root", path)));
  if ((want.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Fail(errors::New(fmt::format("desktop application executable {} is writable by group or others", path)));
  if (::stat((dir + "/exe").c_str(), &got) != 0) return Fail(Sys(dir + "/exe", errno));
  if (got.st_dev != want.st_dev || got.st_ino != want.st_ino) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof(buf));
    std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
    return Fail(errors::New(fmt::format("its executable {} is not the desktop application", exe)));
  }
  return want;
}

class checkedPeer final : public CheckedPeer {
 public:
  checkedPeer(pid_t pid, uid_t uid, io::Fd pidfd, const struct stat& exe, std::string exeDir)
      : pid_(pid), uid_(uid), pidfd_(std::move(pidfd)), exe_(exe), exeDir_(std::move(exeDir)) {}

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

    // Still the file it was checked with (an exec of anything else,
    // the application's new version included, is another process to us).
    struct stat got {};
    if (::stat((dir + "/exe").c_str(), &got) != 0) return Sys(dir + "/exe", errno);
    if (got.st_dev != exe_.st_dev || got.st_ino != exe_.st_ino)
      return errors::New("it no longer runs the executable it was checked with");

    // Code mappings come and go while a process loads and unloads
    // libraries; a mapping that went away is looked at again.
    for (int attempt = 0;; ++attempt) {
      bool retry = false;
      auto err = peercheck::CheckCode(dir, retry);
      if (!err) break;
      if (!retry || attempt == 2) return err;
    }

    if (auto err = peercheck::CheckLoaderVariables(dir, exeDir_)) return err;

    // A tracer may be attached to any one thread.
    DIR* tasks = ::opendir((dir + "/task").c_str());
    if (tasks == nullptr) return Sys(dir + "/task", errno);
    errors::Error traced;
    while (dirent* e = ::readdir(tasks)) {
      if (!peercheck::Numeric(e->d_name)) continue;
      auto status = peercheck::ReadProc(fmt::format("{}/task/{}/status", dir, e->d_name));
      if (!status) continue;  // a thread that has just ended
      auto tracer = peercheck::Field(*status, "TracerPid");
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
  const struct stat exe_;
  const std::string exeDir_;
};

// The process id that a pidfd refers to, as /proc/self/fdinfo shows it
// (-1 once the process has ended).
std::optional<pid_t> PidOf(int pidfd) {
  auto info = peercheck::ReadProc(fmt::format("/proc/self/fdinfo/{}", pidfd), 1 << 16);
  if (!info) return std::nullopt;
  auto pid = peercheck::Field(*info, "Pid");
  if (!pid || *pid <= 0) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

}  // namespace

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
  const std::string dir = fmt::format("/proc/{}", pid);
  auto exe = CheckExecutable(dir, options.executable);
  if (!exe) return Fail(exe.error());
  const size_t slash = options.executable.rfind('/');
  std::string exeDir = slash == std::string::npos || slash == 0 ? "/" : options.executable.substr(0, slash);
  auto peer = std::make_shared<checkedPeer>(pid, cred->uid, std::move(pidfd), *exe, std::move(exeDir));
  if (auto err = peer->Recheck()) return Fail(err);

  // The process must hold its end of the connection, and nobody else may.
  auto until = std::chrono::steady_clock::now() + options.accept_wait;
  ino_t ino = 0;
  for (;;) {
    auto got = peercheck::PeerInode(fd);
    if (!got) return Fail(got.error());
    ino = *got;
    if (ino != 0 || std::chrono::steady_clock::now() >= until) break;
    if (options.stopped && options.stopped()) return Fail(errors::New("the check was stopped"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (ino == 0) return Fail(errors::New("the process did not accept the connection"));
  if (auto err = peercheck::CheckHolders(pid, cred->uid, ino, options.stopped)) return Fail(err);
  if (!peer->Alive()) return Fail(errors::New("the process has ended"));
  return std::shared_ptr<CheckedPeer>(std::move(peer));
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
