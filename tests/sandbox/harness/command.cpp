/*
 * Starts child processes in process groups of their own and waits for them in two ways. Run moves
 * input and output through pipes in a poll loop until the command ends or its time is up, and
 * Check builds on it to turn a bad exit into an error. Process keeps a long-running child whose
 * output goes to a memory file. Both rest on Spawn, which brings a failed exec back to the parent,
 * and on OpenPidfd, which lets poll wait for a child's end. Signals are sent only before a child
 * is reaped, because its pid may be reused afterwards. KillAfter instead forks the test program
 * itself.
 */
#include "tests/sandbox/harness/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

extern char** environ;

namespace sandbox {
namespace {

using Clock = std::chrono::steady_clock;

// Closes the descriptor it holds when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swaps instead of closing: the descriptor held before moves to the source and is closed when
  // that one goes out of scope.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

errors::Error SysError(std::string_view what) { return errors::Errorf("{}: {}", what, std::strerror(errno)); }

Result<std::pair<Fd, Fd>> MakePipe() {
  int p[2];
  // O_CLOEXEC keeps the pipe ends out of the started programs. The copies that dup2 makes on 0, 1
  // and 2 do not inherit the flag and so survive the exec.
  if (pipe2(p, O_CLOEXEC) != 0) return Fail(SysError("pipe"));
  return std::pair<Fd, Fd>(Fd(p[0]), Fd(p[1]));
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// PATH first, then the sbin directories that a non-login root shell may lack
// (ip lives in /usr/sbin).
Result<std::string> FindExecutable(const std::string& name) {
  // A name with a slash is taken as a path and not checked here; if it cannot be run, execve fails
  // and Spawn reports that.
  if (name.find('/') != std::string::npos) return name;
  std::string dirs = getenv("PATH") ? getenv("PATH") : "";
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty entry, as in "/bin::/sbin", is skipped and does not stand for the current
    // directory.
    if (!dir.empty() && IsExecutable(dir + "/" + name)) return dir + "/" + name;
    start = end + 1;
  }
  return Fail(errors::Errorf("{}: executable not found", name));
}

// An entry of extra replaces the inherited variable of the same name: with PATH=/bin inherited and
// PATH=/x in extra, only PATH=/x is passed on. Names are compared whole, so PATH does not replace
// PATHEXT.
std::vector<std::string> MakeEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the strings of v, so v must outlive the result and must not change
// meanwhile. execve needs the closing null pointer.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts argv with the given standard descriptors in a new process group.
// Everything the child needs is prepared before fork: between fork and exec
// it only makes system calls.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int in,
                    int out, int err) {
  if (argv.empty()) return Fail(errors::New("empty command"));
  auto path = FindExecutable(argv[0]);
  if (!path) return Fail(path.error());
  std::vector<std::string> args = argv;
  std::vector<std::string> env = MakeEnvironment(extra_env);
  std::vector<char*> arg_ptrs = Pointers(args);
  std::vector<char*> env_ptrs = Pointers(env);
  // Carries the child's errno if the exec fails. Its write end is close-on-exec, so a successful
  // exec closes it and the parent reads end of file.
  auto report = MakePipe();
  if (!report) return Fail(report.error());
  int report_fd = report->second.get();

  pid_t pid = fork();
  if (pid < 0) return Fail(SysError("fork"));
  if (pid == 0) {
    // Makes the child's pid its group id as well, which later lets kill(-pid) reach its
    // descendants too. The parent waits on the report pipe until the exec, so the group exists by
    // the time Spawn returns.
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    // A signal mask and ignored signals survive exec. Without this reset, a program started from a
    // thread that blocks SIGTERM would never see the one Process::Stop sends.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (dup2(in, 0) >= 0 && dup2(out, 1) >= 0 && dup2(err, 2) >= 0) {
      // Marks the descriptors instead of closing them, because the report pipe must stay writable
      // until the exec has succeeded.
      close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      execve(path->c_str(), arg_ptrs.data(), env_ptrs.data());
    }
    // Reached only when a dup2 or the execve failed, so errno still tells why.
    int e = errno;
    (void)!write(report_fd, &e, sizeof e);
    // _exit leaves out the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  // The parent must drop its own write end first, or the read below would never see end of file
  // after a successful exec.
  report->second.Reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(report->first.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status;
    // The child has already given up here; this reaps it so that no zombie is left.
    waitpid(pid, &status, 0);
    return Fail(errors::Errorf("start {}: {}", *path, std::strerror(child_errno)));
  }
  return pid;
}

// A pidfd for a child just started; when none can be had, the child is
// killed and reaped so that nothing is left behind.
Result<Fd> OpenPidfd(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    auto err = SysError("pidfd_open");
    // The group and the child must be gone before the error returns, since the caller gets no pid
    // to clean up with.
    kill(-pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    return Fail(err);
  }
  return Fd(fd);
}

// Reads what is available; false at end of file or on error.
bool ReadSome(int fd, std::string& to) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      to.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// write() that turns a closed reader into EPIPE without a SIGPIPE for the
// whole test program.
ssize_t WriteNoSignal(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = write(fd, data, size);
  if (n < 0 && errno == EPIPE) {
    int saved = errno;
    timespec zero{};
    // The failed write left a SIGPIPE pending for this thread. It is taken out here while still
    // blocked; otherwise restoring the old mask would deliver it.
    sigtimedwait(&pipe_set, nullptr, &zero);
    errno = saved;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n;
}

}  // namespace

bool CommandResult::Ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string CommandResult::Describe() const {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

// Builds text for messages: {"sh", "-c", "echo hi"} gives sh -c 'echo hi'. An empty argument shows
// as '' and so stays visible.
std::string JoinCommand(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\$") == std::string::npos;
    s += plain ? a : "'" + a + "'";
  }
  return s;
}

Result<CommandResult> Run(const std::vector<std::string>& argv, const RunOptions& options) {
  auto out = MakePipe();
  if (!out) return Fail(out.error());
  auto err = MakePipe();
  if (!err) return Fail(err.error());
  Fd in_read, in_write;
  if (options.input) {
    auto in = MakePipe();
    if (!in) return Fail(in.error());
    in_read = std::move(in->first);
    in_write = std::move(in->second);
  } else {
    in_read = Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (in_read.get() < 0) return Fail(SysError("open /dev/null"));
  }

  auto pid = Spawn(argv, options.env, in_read.get(), out->second.get(), err->second.get());
  if (!pid) return Fail(errors::Wrap(JoinCommand(argv), pid.error()));
  // The parent closes the child's ends: while it held the write ends, the output pipes would never
  // reach end of file, and with the read end open, writing to a child that stopped reading would
  // not fail.
  in_read.Reset();
  out->second.Reset();
  err->second.Reset();
  auto pidfd = OpenPidfd(*pid);
  if (!pidfd) return Fail(pidfd.error());

  Fd& out_fd = out->first;
  Fd& err_fd = err->first;
  for (int fd : {out_fd.get(), err_fd.get(), in_write.get()}) {
    // Non-blocking ends keep one full or empty pipe from stalling the loop while the command waits
    // on another.
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // An empty input is closed at once, so the command sees end of file straight away.
  if (options.input && options.input->empty()) in_write.Reset();

  CommandResult result;
  size_t written = 0;
  const auto deadline = Clock::now() + options.timeout;
  bool exited = false;
  while (!exited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // The negative pid signals the whole group, so helpers the command started end with it; the
      // second call names the command itself.
      kill(-*pid, SIGKILL);
      kill(*pid, SIGKILL);
      waitpid(*pid, &result.status, 0);
      // What it said so far tells where it was stuck.
      auto tail = [](const std::string& s) { return s.size() > 4096 ? "..." + s.substr(s.size() - 4096) : s; };
      return Fail(errors::Errorf("{}: timed out after {} ms; output so far:\n{}{}", JoinCommand(argv),
                                 options.timeout.count(), tail(result.out), tail(result.err)));
    }
    // Built anew in each round, since closed descriptors drop out. Four is the maximum: the pidfd,
    // two outputs and the input.
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {pidfd->get(), POLLIN, 0};
    if (out_fd.get() >= 0) fds[n++] = {out_fd.get(), POLLIN, 0};
    if (err_fd.get() >= 0) fds[n++] = {err_fd.get(), POLLIN, 0};
    if (in_write.get() >= 0) fds[n++] = {in_write.get(), POLLOUT, 0};
    // The remaining time was cut to whole milliseconds, so one is added: with 5.7 ms left, poll
    // waits 6 and the next round is past the deadline.
    int ready = poll(fds, n, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) return Fail(SysError("poll"));
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == pidfd->get()) {
        // Only marks the end; the other descriptors of this round are still served before the loop
        // stops.
        exited = true;
      } else if (fd == out_fd.get()) {
        if (!ReadSome(fd, result.out)) out_fd.Reset();
      } else if (fd == err_fd.get()) {
        if (!ReadSome(fd, result.err)) err_fd.Reset();
      } else if (fd == in_write.get()) {
        const std::string& input = *options.input;
        ssize_t w = WriteNoSignal(fd, input.data() + written, input.size() - written);
        // A write may take just a part: if the pipe accepts 65536 of 100000 bytes, the other 34464
        // wait for the next POLLOUT.
        if (w > 0) written += static_cast<size_t>(w);
        // A command that stops reading closes the pipe early. That is not an error here: the rest
        // of the input is dropped and the exit status decides.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_write.Reset();
      }
    }
  }
  // What the command wrote before it ended is in the pipes; a background
  // child that inherited them must not keep us waiting for end of file.
  if (out_fd.get() >= 0) ReadSome(out_fd.get(), result.out);
  if (err_fd.get() >= 0) ReadSome(err_fd.get(), result.err);
  // The pidfd has already reported the end, so this returns at once with the status and reaps the
  // child.
  waitpid(*pid, &result.status, 0);
  return result;
}

// A non-zero exit or a death by signal becomes an error with the command's stderr; on success
// stderr is dropped and stdout is returned.
Result<std::string> Check(const std::vector<std::string>& argv, const RunOptions& options) {
  auto r = Run(argv, options);
  if (!r) return Fail(r.error());
  if (!r->Ok()) {
    std::string err = r->err;
    while (!err.empty() && std::isspace(static_cast<unsigned char>(err.back()))) err.pop_back();
    return Fail(errors::Errorf("{}: {}: {}", JoinCommand(argv), r->Describe(), err));
  }
  return std::move(r->out);
}

Result<Process> Process::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // A memory file takes output of any length without a reader, where a pipe would fill up and
  // block the child. Both output streams share it and its write position, so they do not overwrite
  // each other.
  Fd log(memfd_create("process-output", MFD_CLOEXEC));
  if (log.get() < 0) return Fail(SysError("memfd_create"));
  Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null.get() < 0) return Fail(SysError("open /dev/null"));
  auto pid = Spawn(argv, env, null.get(), log.get(), log.get());
  if (!pid) return Fail(errors::Wrap(JoinCommand(argv), pid.error()));
  auto pidfd = OpenPidfd(*pid);
  if (!pidfd) return Fail(pidfd.error());
  return Process(*pid, pidfd->Release(), log.Release());
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      log_(std::exchange(other.log_, -1)),
      status_(other.status_) {}

// The process held so far is stopped before its descriptors are closed, because Stop waits on the
// pidfd. The source is left with pid -1, so its destructor does nothing.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) Stop();
    Close();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    log_ = std::exchange(other.log_, -1);
    status_ = other.status_;
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0) Stop();
  Close();
}

void Process::Close() {
  if (pidfd_ >= 0) close(pidfd_);
  if (log_ >= 0) close(log_);
  pidfd_ = log_ = -1;
}

// Does not block. The status is kept because waitpid can give it only once; later calls return the
// stored value.
std::optional<int> Process::Status() {
  if (!status_ && pid_ > 0) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
  }
  return status_;
}

std::string Process::Output() const {
  struct stat st;
  if (log_ < 0 || fstat(log_, &st) != 0) return {};
  std::string s(static_cast<size_t>(st.st_size), '\0');
  // pread leaves the file position alone. The child writes through that same position, so an
  // ordinary seek and read would move where its next output lands.
  ssize_t n = pread(log_, s.data(), s.size(), 0);
  s.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return s;
}

int Process::Stop(std::chrono::milliseconds grace) {
  // Without a process, or once it has been reaped, no signal is sent. The stored status is
  // returned, or 0 if there is none.
  if (pid_ <= 0 || Status()) return status_.value_or(0);
  kill(pid_, SIGTERM);
  pollfd p{pidfd_, POLLIN, 0};
  const auto deadline = Clock::now() + grace;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    int r = poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r > 0 || (r < 0 && errno != EINTR)) break;
  }
  // The leader is gone or out of time: nothing of its group stays behind.
  kill(-pid_, SIGKILL);
  // Both kills come before waitpid: until it is reaped, the ended leader keeps its pid, so the
  // number cannot yet belong to another process.
  kill(pid_, SIGKILL);
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  return st;
}

// Runs work in a forked copy of the program and kills that copy where work calls killHere, as a
// crash at that point would. It gives an error if the child ends without getting there.
errors::Error KillAfter(const std::function<int(const std::function<void()>& killHere)>& work) {
  int ready[2];
  if (pipe(ready) != 0) return errors::Errorf("pipe: {}", std::strerror(errno));
  pid_t child = fork();
  if (child < 0) return errors::Errorf("fork: {}", std::strerror(errno));
  if (child == 0) {
    close(ready[0]);
    int rc = work([&] {
      char c = 1;
      (void)!write(ready[1], &c, 1);
      // killHere never returns, so nothing after it runs and no destructor tidies up before the
      // SIGKILL comes.
      for (;;) pause();
    });
    // A work that returns 0 without calling killHere exits with 99, so the status in the error
    // message is not 0.
    _exit(rc == 0 ? 99 : rc);
  }
  // With the parent's write end closed, a child that ends early gives end of file, and reached
  // becomes false instead of the read hanging.
  close(ready[1]);
  char c = 0;
  bool reached = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (reached) kill(child, SIGKILL);
  int status = 0;
  (void)waitpid(child, &status, 0);
  if (!reached) return errors::Errorf("the child ended before it was killed, status {}", status);
  return {};
}

}  // namespace sandbox
