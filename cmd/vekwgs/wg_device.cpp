#include "cmd/vekwgs/wg_device.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "base/exec/exec.h"
#include "base/fileutil/fileutil.h"
#include "base/rotatefile/rotatefile.h"
#include "base/textlog/textlog.h"
#include "cmd/vekwgs/logging.h"
#include "cmd/vekwgs/netcmd.h"

extern char** environ;

namespace vek::wgs {

namespace {

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

// Directory 0700, file created for appending, then a size-rotated writer.
Result<std::unique_ptr<rotatefile::RotatingFile>> initDeviceLogFile(const std::string& dir, const std::string& path) {
  if (auto err = fileutil::MkdirAll(dir, 0700)) {
    textlog::Error("failed to create logging directory %s: %s", dir, err.Message());
    return Fail(err);
  }
  return openLogFile(path, 1 << 20, "%s: Error in opening log file: %s");
}

}  // namespace

errors::Error deleteInterfaceAPISock(const std::string& device, const std::string& socketDir) {
  std::string path = socketDir + "/" + device + ".sock";
  if (unlink(path.c_str()) == 0) {
    textlog::Info("Deleted lingering WireGuard API sock file from previous run, file: %s:", path);
    return {};
  }
  if (errno == ENOENT) return {};
  auto err = fileutil::SysError("remove", path, errno);
  textlog::Error("Failed to delete lingering WireGuard API sock file from previous run, file: %s, err: %s", path,
                 err.Message());
  return err;
}

errors::Error RemoveLeftovers(const std::string& name, const std::string& socket_dir) {
  if (auto err = deleteInterfaceAPISock(name, socket_dir)) return err;
  // The link of a killed child normally goes with its TUN descriptor; one
  // that is still there would make the new device fail.
  if (linkExists(name)) {
    if (auto err = deleteLink(name)) return errors::Wrap("delete lingering link " + name, err);
    textlog::Info("Deleted lingering interface from previous run: %s", name);
  }
  return {};
}

Result<std::unique_ptr<WgDevice>> WgDevice::Create(const context::Context& ctx, WgDeviceOptions opts) {
  if (auto name = CanonicalIfaceName(opts.name); !name) return Fail(name.error());
  if (auto err = RemoveLeftovers(opts.name, opts.socket_dir)) return Fail(err);
  std::unique_ptr<WgDevice> dev(new WgDevice(std::move(opts)));
  const auto& o = dev->opts_;

  errors::Error last;
  for (int attempt = 1; attempt <= std::max(1, o.attempts); ++attempt) {
    last = dev->Spawn();
    if (!last) last = dev->WaitReady(ctx);
    if (!last) break;
    dev->Stop();
    (void)RemoveLeftovers(o.name, o.socket_dir);
    if (ctx.Done()) {
      last = ctx.Err();
      break;
    }
    textlog::Warn("Attempt to create userspace tunnel interface failed, sleep for 5 secs: device name %s, err %s",
                  o.name, last.Message());
    if (ctx.WaitFor(o.retry_pause)) {
      last = ctx.Err();
      break;
    }
  }
  if (last) {
    textlog::Info("Tunnel interface creation failed, deviceName %s, err %s", o.name, last.Message());
    return Fail(last);
  }

  if (auto err = setMTU(o.name, std::to_string(o.mtu))) {
    textlog::Error("%s", err.Message());
    return Fail(err);
  }
  if (auto err = deviceUP(o.name)) {
    textlog::Error("Failed to bring UP %s: %s", o.name, err.Message());
    return Fail(err);
  }
  return dev;
}

errors::Error WgDevice::Spawn() {
  auto log = initDeviceLogFile(opts_.log_dir, LogPath());
  if (!log) {
    textlog::Error("Could not initialize log file for device:%s", opts_.name);
    return log.error();
  }
  auto path = exec::LookPath(opts_.program);
  if (!path) return path.error();

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=") || v.starts_with("LOG_LEVEL=") ||
        v.starts_with("WG_PROCESS_FOREGROUND="))
      continue;
    env_store.emplace_back(v);
  }
  env_store.emplace_back("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1");
  env_store.emplace_back("LOG_LEVEL=verbose");
  std::vector<std::string> argv_store = {opts_.program, "-f", opts_.name};

  {
    std::lock_guard l(mu_);
    closed_ = false;
    status_ = 0;
  }
  std::promise<errors::Error> started;
  auto started_f = started.get_future();
  std::shared_ptr<rotatefile::RotatingFile> log_file(std::move(*log));
  // The child is forked from the supervising thread: the parent-death signal
  // follows the thread that forked, which lives exactly as long as the child.
  supervisor_ = std::thread([this, env_store = std::move(env_store), argv_store = std::move(argv_store),
                             prog = *path, log_file, started = std::move(started)]() mutable {
    std::vector<char*> argv, envp;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
      started.set_value(fileutil::SysError("pipe", prog, errno));
      return;
    }
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
      if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(pipefd[1], 1) < 0 || dup2(pipefd[1], 2) < 0) _exit(127);
      syscall(SYS_close_range, 3U, ~0U, 0U);
      execve(prog.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    int fork_errno = errno;
    close(pipefd[1]);
    if (devnull >= 0) close(devnull);
    if (pid < 0) {
      close(pipefd[0]);
      started.set_value(fileutil::SysError("fork", prog, fork_errno));
      return;
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
      int e = errno;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(pipefd[0]);
      started.set_value(fileutil::SysError("pidfd_open", prog, e));
      return;
    }
    {
      std::lock_guard l(mu_);
      pid_ = pid;
      pidfd_ = pidfd;
    }
    started.set_value({});
    Supervise(pipefd[0], *log_file);  // closes pipefd[0]
  });
  if (auto err = started_f.get()) {
    supervisor_.join();
    std::lock_guard l(mu_);
    closed_ = true;
    return err;
  }
  return {};
}

void WgDevice::Supervise(int out_fd, rotatefile::RotatingFile& log) {
  std::string pending;
  char buf[4096];
  bool out_open = true, exited = false;
  std::chrono::steady_clock::time_point exited_at;
  while (out_open || !exited) {
    // Once the child is reaped, only its output is still read, for a while.
    pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {exited ? -1 : pidfd_, POLLIN, 0}};
    int n = poll(fds, 2, exited ? 1000 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = read(out_fd, buf, sizeof buf);
      if (r > 0) {
        pending.append(buf, static_cast<size_t>(r));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          log.Write(std::string_view(pending).substr(0, nl + 1));
          pending.erase(0, nl + 1);
        }
        if (pending.size() > 64 * 1024) {
          log.Write(pending + "\n");
          pending.clear();
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_open = false;
      }
    }
    if (!exited && (fds[1].revents & POLLIN)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        exited_at = std::chrono::steady_clock::now();
        {
          std::lock_guard l(mu_);
          closed_ = true;
          status_ = status;
        }
        cv_.notify_all();
      }
    }
    // A descendant that left with the output pipe must not hold the device
    // open after the child itself is gone.
    if (exited && (n == 0 || std::chrono::steady_clock::now() - exited_at > std::chrono::seconds(1))) break;
  }
  if (!pending.empty()) log.Write(pending + "\n");
  (void)log.Close();
  close(out_fd);
}

errors::Error WgDevice::WaitReady(const context::Context& ctx) {
  UapiClient client(opts_.socket_dir);
  auto deadline = std::chrono::steady_clock::now() + opts_.socket_wait;
  errors::Error last = errors::New("configuration socket did not answer");
  for (;;) {
    if (Closed()) return errors::Errorf("wireguard-go ended ({}) before its configuration socket answered: {}",
                                        DescribeStatus(ExitStatus()), last);
    auto dev = client.GetDevice(opts_.name);
    if (dev) return {};
    last = dev.error();
    if (std::chrono::steady_clock::now() >= deadline)
      return errors::Errorf("configuration socket {} did not answer: {}", SocketPath(), last);
    if (ctx.WaitFor(std::chrono::milliseconds(50))) return ctx.Err();
  }
}

WgDevice::~WgDevice() { Stop(); }

bool WgDevice::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

int WgDevice::ExitStatus() const {
  std::lock_guard l(mu_);
  return status_;
}

bool WgDevice::WaitClosed(const context::Context& ctx) const {
  auto reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || ctx.Done(); });
  return closed_;
}

void WgDevice::Stop() {
  if (!supervisor_.joinable()) return;
  std::unique_lock l(mu_);
  if (!closed_) {
    if (pidfd_ >= 0) syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0);
    if (!cv_.wait_for(l, opts_.stop_grace, [&] { return closed_; })) {
      if (pidfd_ >= 0) syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
      cv_.wait(l, [&] { return closed_; });
    }
  }
  l.unlock();
  supervisor_.join();
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  std::string sock = SocketPath();
  if (unlink(sock.c_str()) == 0) textlog::Info("Removed WireGuard API sock file left by the device: %s", sock);
}

}  // namespace vek::wgs
