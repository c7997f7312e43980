/*
 * Runs wireguard-go as a child process and ties what it puts on the system (socket file, link,
 * record) to one run. Create first clears leftovers, then tries Spawn and WaitReady until the
 * configuration socket answers, and after that writes the record, sets the MTU and raises the
 * link. Spawn starts a thread that forks the child and then stays in Supervise, copying output to
 * the log until it has reaped the child. That thread publishes the exit through closed_ and
 * status_ under mu_ and wakes cv_, on which WaitClosed and Stop wait. The record holds the link
 * index, pid and start time, by which RemoveLeftovers of a later run tells its own remains from a
 * foreign link.
 */
#include "cmd/vekwgs/wg_device.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "base/exec/exec.h"
#include "base/fileutil/fileutil.h"
#include "base/json/json.h"
#include "base/rotatefile/rotatefile.h"
#include "base/textlog/textlog.h"
#include "cmd/vekwgs/logging.h"
#include "cmd/vekwgs/netcmd.h"

extern char** environ;

namespace vek::wgs {

namespace {

// Takes the raw status of waitpid, not an exit code: a child ended by SIGKILL gives "killed by
// signal 9", and one whose setup or execve failed in Spawn gives "exit status 127".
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

// Unlinking takes the name away even from a socket that is being served, so the caller checks with
// SocketAnswers first, as RemoveLeftovers does.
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

std::string DeviceRecordPath(const std::string& name, const std::string& record_dir) {
  return record_dir + "/" + name + ".device";
}

errors::Error WriteDeviceRecord(const DeviceRecord& rec, const std::string& record_dir) {
  json::Value v = json::Value::object();
  v["link"] = rec.link;
  v["ifindex"] = rec.ifindex;
  v["pid"] = rec.pid;
  // The start time goes with the pid because the kernel reuses pids; the pair tells the recorded
  // process from a later one with the same number.
  v["start"] = rec.start;
  fileutil::WriteOptions o;
  o.mode = 0600;
  o.dir_mode = 0755;
  return fileutil::WriteFileAtomic(DeviceRecordPath(rec.link, record_dir), json::Dump(v) + "\n", o);
}

std::optional<DeviceRecord> ReadDeviceRecord(const std::string& name, const std::string& record_dir) {
  auto text = fileutil::ReadFile(DeviceRecordPath(name, record_dir));
  if (!text) return std::nullopt;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  DeviceRecord rec;
  // A missing key or a value of the wrong type ends up as no record, and RemoveLeftovers then
  // treats an existing link as foreign and leaves it.
  try {
    rec.link = v->at("link").get<std::string>();
    rec.ifindex = v->at("ifindex").get<int>();
    rec.pid = v->at("pid").get<pid_t>();
    rec.start = v->at("start").get<unsigned long long>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The record must name the link it is filed under. Zero is no valid index here, since linkIndex
  // uses it for a missing link, and pidfd_open needs a positive pid.
  if (rec.link != name || rec.ifindex <= 0 || rec.pid <= 0) return std::nullopt;
  return rec;
}

namespace {

// The state is the single letter of the stat file, such as 'S' or 'Z'; the start time is in clock
// ticks since boot and is only compared for equality.
struct ProcessStat {
  char state = 0;
  unsigned long long start = 0;
};

// The state and the start time of pid, also of a zombie; none when the pid is
// not in use.
std::optional<ProcessStat> readProcessStat(pid_t pid) {
  auto stat = fileutil::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold anything, so count fields
  // from the last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  // For "812 (a) b) S 1 ..." the last ')' is the one before the state, so the fields start with
  // "S" and then "1", whatever the name holds.
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    auto b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    auto e = rest.find(' ');
    fields.push_back(rest.substr(0, e));
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
  }
  // fields[0] is the state (field 3), so field 22 is fields[19].
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  ProcessStat st;
  st.state = fields[0][0];
  auto [p, ec] = std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), st.start);
  if (ec != std::errc()) return std::nullopt;
  return st;
}

}  // namespace

// Unlike recordedChildRuns, which must go on watching a zombie leader, this counts states 'Z' and
// 'X' as gone, so Record does not record a child that has already ended.
std::optional<unsigned long long> ProcessStartTime(pid_t pid) {
  auto st = readProcessStat(pid);
  if (!st || st->state == 'Z' || st->state == 'X') return std::nullopt;
  return st->start;
}

// Tries a real connection, because a socket file outlives the process that bound it. Errors that
// do not prove the absence of a listener, such as a refused permission, count as an answer, so
// callers leave the file in place.
bool SocketAnswers(const std::string& path) {
  sockaddr_un addr{};
  // A path that does not fit sun_path with its terminating null cannot be connected to by that
  // name, so it counts as unanswered.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: take it as in use
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  // Saved at once, since close may overwrite errno.
  int err = errno;
  close(fd);
  if (r == 0) return true;
  // Nobody listens (or nothing is there): ECONNREFUSED, ENOENT, ENOTSOCK.
  return !(err == ECONNREFUSED || err == ENOENT || err == ENOTSOCK || err == ENOTDIR);
}

namespace {

// The index of the link name, 0 when there is none.
Result<int> linkIndex(const std::string& name) {
  auto text = fileutil::ReadFile("/sys/class/net/" + name + "/ifindex");
  if (!text) {
    // Only a missing file means that there is no link; another read error is passed on, so that
    // RemoveLeftovers does not go on as if the name were free.
    if (fileutil::IsNotExist(text.error())) return 0;
    return Fail(errors::Wrap("read the index of link " + name, text.error()));
  }
  int idx = 0;
  auto t = std::string_view(*text);
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  // The whole text must be one positive number: "7\n" is trimmed and gives 7, while "7x" fails
  // because parsing stops before the end.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), idx);
  if (ec != std::errc() || p != t.data() + t.size() || idx <= 0) {
    return Fail(errors::New(fmt::format("read the index of link {}: {:?}", name, *text)));
  }
  return idx;
}

// The kernel's tun driver adds the tun_flags attribute to its links. A failed stat for whatever
// reason answers false, which makes foreignLinkReason refuse the removal.
bool isTunLink(const std::string& name) {
  struct stat st {};
  return ::stat(("/sys/class/net/" + name + "/tun_flags").c_str(), &st) == 0;
}

// Waits up to `wait` for the wireguard-go that rec names to end; answers
// whether it still runs. Another process that has taken its pid over is not
// it.
Result<bool> recordedChildRuns(const DeviceRecord& rec, std::chrono::milliseconds wait) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, rec.pid, 0));
  if (fd < 0) {
    // ESRCH means that the pid is not in use, so the recorded child has ended and there is nothing
    // to wait for.
    if (errno == ESRCH) return false;
    return Fail(fileutil::SysError("watch", fmt::format("wireguard-go (pid {})", rec.pid), errno));
  }
  // Read after the descriptor is open, the start time tells whether the
  // descriptor is of the recorded process. A zombie leader may still have
  // threads that hold the socket and the TUN device: the descriptor turns
  // readable only once every thread has ended and they are closed.
  auto st = readProcessStat(rec.pid);
  // With another start time the pid belongs to a different process: the loop is skipped, n stays 0
  // and the answer is false.
  bool runs = st && st->start == rec.start;
  auto until = std::chrono::steady_clock::now() + wait;
  int n = 0;
  while (runs) {
    // Rounding up makes 0.4 ms left a 1 ms poll instead of a busy one. The clamp to 0 matters
    // because a negative timeout would make poll wait without limit. After EINTR the time left is
    // computed anew.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    n = poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
    if (n >= 0 || errno != EINTR) break;
  }
  int e = errno;
  close(fd);
  if (n < 0) return Fail(fileutil::SysError("watch", fmt::format("wireguard-go (pid {})", rec.pid), e));
  // A poll result of 0 is a timeout, so the process still runs; 1 means that the descriptor became
  // readable and the process has ended.
  return runs && n == 0;
}

// Why the existing link name may not be removed, or empty when it is what a
// killed run of this service left.
std::string foreignLinkReason(const std::string& name, int index, const std::optional<DeviceRecord>& rec,
                              bool child_runs) {
  // A link that is deleted and made again gets a new index: with 7 in the record and 9 on the link
  // now, someone else made it and it stays.
  if (!rec || rec->ifindex != index) return "it was not made by this service";
  if (!isTunLink(name)) return "it is not a TUN device";
  if (child_runs) return fmt::format("its wireguard-go (pid {}) is still running", rec->pid);
  return {};
}

}  // namespace

errors::Error RemoveLeftovers(const WgDeviceOptions& o) {
  const std::string sock = o.socket_dir + "/" + o.name + ".sock";
  // The wireguard-go of a killed run ends a moment after it (its parent-death
  // signal); until it has, its socket may still answer and its link may be
  // there or half removed.
  auto rec = ReadDeviceRecord(o.name, o.record_dir);
  bool child_runs = false;
  if (rec) {
    auto runs = recordedChildRuns(*rec, o.leftover_wait);
    if (!runs) return runs.error();
    child_runs = *runs;
  }
  // Everything is checked before anything is removed.
  if (SocketAnswers(sock)) {
    auto err = errors::New(fmt::format(
        "the WireGuard configuration socket {} is served by a running device; not starting on {}", sock, o.name));
    textlog::Error("%s", err.Message());
    return err;
  }
  // Read after the wait for the recorded child, because its TUN link may vanish when it ends; an
  // index from before could name a link that is gone.
  auto index = linkIndex(o.name);
  if (!index) return index.error();
  if (*index > 0) {
    if (auto why = foreignLinkReason(o.name, *index, rec, child_runs); !why.empty()) {
      auto err = errors::New(fmt::format(
          "a network link named {} already exists and {}; it is left as it is: remove it or give the service another "
          "device name",
          o.name, why));
      textlog::Error("%s", err.Message());
      return err;
    }
  }
  if (auto err = deleteInterfaceAPISock(o.name, o.socket_dir)) return err;
  if (*index > 0) {
    if (auto err = deleteLink(o.name)) return errors::Wrap("delete lingering link " + o.name, err);
    textlog::Info("Deleted lingering interface from previous run: %s", o.name);
  }
  // The record goes last: if deleting the link fails, the next run still finds the record and can
  // recognise the link as its own.
  if (unlink(DeviceRecordPath(o.name, o.record_dir).c_str()) != 0 && errno != ENOENT) {
    return fileutil::SysError("remove", DeviceRecordPath(o.name, o.record_dir), errno);
  }
  return {};
}

Result<std::unique_ptr<WgDevice>> WgDevice::Create(const context::Context& ctx, WgDeviceOptions opts) {
  // The name becomes part of the socket, record, log and /sys paths, so it is checked before
  // RemoveLeftovers uses it.
  if (auto name = CanonicalIfaceName(opts.name); !name) return Fail(name.error());
  if (auto err = RemoveLeftovers(opts)) return Fail(err);
  std::unique_ptr<WgDevice> dev(new WgDevice(std::move(opts)));
  // opts has been moved into the device, so from here on the options are read through this
  // reference.
  const auto& o = dev->opts_;

  errors::Error last;
  // At least one attempt is made, even when attempts is 0 or negative.
  for (int attempt = 1; attempt <= std::max(1, o.attempts); ++attempt) {
    last = dev->Spawn();
    if (!last) last = dev->WaitReady(ctx);
    if (!last) break;
    // Ends the child and joins its thread before the next Spawn; assigning to a std::thread that
    // is still joinable would terminate the program.
    dev->Stop();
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

  // The record is written before the link is configured, so that a run killed from here on leaves
  // a link the next one can recognise. When this or a later step fails, dev goes out of scope and
  // its destructor stops the child and removes the record.
  if (auto err = dev->Record()) {
    textlog::Error("Failed to record the device %s: %s", o.name, err.Message());
    return Fail(err);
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

// Returns once the new thread has reported through the promise: on success the child has been
// forked and pid_ and pidfd_ are set, but execve may still fail, which shows up in WaitReady as an
// early exit.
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
    // The inherited values are dropped so that the two variables added below do not appear twice.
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
    // A previous attempt leaves closed_ true; without the reset WaitReady would take the new child
    // for ended.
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
    // The pointer arrays are built before the fork: in the child of a multithreaded process only
    // async-signal-safe calls are allowed until execve, which rules out allocating memory there.
    // They point into strings that the lambda owns.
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
      // If the parent died between fork and prctl, the death signal would not come; a changed
      // parent pid reveals this and the child quits.
      if (getppid() != parent) _exit(127);
      // The blocked signals and ignored dispositions survive execve, so both are reset to give
      // wireguard-go a normal SIGTERM.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
      // The copies made by dup2 lack the close-on-exec flag, so they stay open in the new program.
      // A failed open of /dev/null ends here too, with exit status 127.
      if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(pipefd[1], 1) < 0 || dup2(pipefd[1], 2) < 0) _exit(127);
      syscall(SYS_close_range, 3U, ~0U, 0U);
      execve(prog.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    int fork_errno = errno;
    // The parent must give up its write end, or the read in Supervise would not see the end of the
    // output.
    close(pipefd[1]);
    if (devnull >= 0) close(devnull);
    if (pid < 0) {
      close(pipefd[0]);
      started.set_value(fileutil::SysError("fork", prog, fork_errno));
      return;
    }
    // The child has not been reaped yet, so its pid cannot have passed to another process when the
    // descriptor is opened.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
      int e = errno;
      // Without a descriptor the child could not be supervised, so it is killed and reaped here
      // before the failure is reported.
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
    // Reported after pid_ and pidfd_ are set, so the thread that called Spawn can use them as soon
    // as it returns.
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
    // Blocks without limit while the child lives. A negative descriptor is ignored by poll, so a
    // closed pipe or a reaped child no longer wakes the loop.
    int n = poll(fds, 2, exited ? 1000 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = read(out_fd, buf, sizeof buf);
      if (r > 0) {
        pending.append(buf, static_cast<size_t>(r));
        size_t nl;
        // Only whole lines go to the log: "ab\ncd" writes "ab\n" and keeps "cd" for the next read.
        while ((nl = pending.find('\n')) != std::string::npos) {
          log.Write(std::string_view(pending).substr(0, nl + 1));
          pending.erase(0, nl + 1);
        }
        // Bounds the memory taken by output without line breaks: past 64 KiB the piece is written
        // as a line of its own.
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
        // Waiters wake while the last output may still be unread; Stop joins the thread and so
        // also waits for the rest to be logged.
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

// Polls every 50 ms. The child's exit is checked before each query, so a child that dies early
// fails the attempt at once instead of using up socket_wait. The deadline is tested after a query,
// so at least one is made even with a wait of zero.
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
  // The callback takes mu_ so that its notification cannot fall between the test of the condition
  // and the sleep. It is registered before this function locks mu_, and the lock is released
  // before reg is destroyed.
  auto reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || ctx.Done(); });
  return closed_;
}

void WgDevice::Stop() {
  // Nothing was spawned, or an earlier Stop or a failed Spawn has already joined the thread.
  if (!supervisor_.joinable()) return;
  std::unique_lock l(mu_);
  if (!closed_) {
    // A signal sent through the pidfd cannot reach another process that has taken the pid over.
    // The wait below releases mu_, which Supervise needs to set closed_.
    if (pidfd_ >= 0) syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0);
    if (!cv_.wait_for(l, opts_.stop_grace, [&] { return closed_; })) {
      if (pidfd_ >= 0) syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
      cv_.wait(l, [&] { return closed_; });
    }
  }
  l.unlock();
  supervisor_.join();
  // Closed only after the join, because Supervise polls this descriptor.
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  std::string sock = SocketPath();
  if (!SocketAnswers(sock) && unlink(sock.c_str()) == 0) {
    textlog::Info("Removed WireGuard API sock file left by the device: %s", sock);
  }
  if (recorded_) {
    // Only its own: a later device may have taken the name over.
    auto rec = ReadDeviceRecord(opts_.name, opts_.record_dir);
    if (rec && rec->pid == pid_) (void)unlink(DeviceRecordPath(opts_.name, opts_.record_dir).c_str());
    recorded_ = false;
  }
}

// Needs a device that WaitReady has found answering, since both the link and a live child must
// exist for the record to describe them.
errors::Error WgDevice::Record() {
  auto index = linkIndex(opts_.name);
  if (!index) return index.error();
  if (*index == 0) return errors::New(fmt::format("the link {} of the device is missing", opts_.name));
  auto start = ProcessStartTime(pid_);
  if (!start) return errors::New(fmt::format("wireguard-go (pid {}) ended", pid_));
  if (auto err = WriteDeviceRecord({opts_.name, *index, pid_, *start}, opts_.record_dir)) return err;
  // Set only after the write succeeded; otherwise Stop leaves the record file alone.
  recorded_ = true;
  return {};
}

}  // namespace vek::wgs
