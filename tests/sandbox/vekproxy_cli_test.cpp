// The per-service proxy program as a user runs it: its exit statuses and
// messages, its log file, and the SSH relays and the TCP forwarder against
// real peers (stunnel4 with a test CA that asks for the login certificate in
// front of a TCP service, tinyproxy behind such a stunnel as the chaining
// proxy).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/common/net_test_util.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/proxy_peers.h"
#include "tests/sandbox/harness/test_certs.h"

namespace {

using namespace std::chrono_literals;
using vek::testutil::FreePort;

constexpr const char* kService = "svc.test";

// A file that doesn't exist reads as "", so tests can poll a log before the program has created
// it.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// base with the entries of extra ("NAME=value") in place of those of the
// same name.
std::vector<std::string> MergeEnv(std::vector<std::string> base, const std::vector<std::string>& extra) {
  for (const auto& e : extra) {
    // The key keeps its '=', so "HOME=" doesn't match "HOMEDIR=x". Each entry must contain one:
    // without it, npos + 1 wraps to 0 and the empty key would match, and erase, every entry.
    std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(base, [&](const std::string& b) { return b.starts_with(key); });
    base.push_back(e);
  }
  return base;
}

// The program with pipes on its three standard files; standard input stays
// open until CloseStdin. Without readStdout, nobody reads its standard
// output: the pipe's reading end is closed at once. Killed when the object
// goes.
class Proxy {
 public:
  Proxy(const std::vector<std::string>& args, const std::vector<std::string>& env, bool readStdout = true) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the program. If it inherited the writing
    // end of its own standard input, it would never see that input end. The dup2 copies in the
    // child don't carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {VEKPROXY_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs = MergeEnv(std::move(envs), env);
    // Everything that allocates is done before fork: the test process has other threads, and one
    // of them might hold the allocator's lock at that moment. The pointers refer into argv and
    // envs, which must not change from here on.
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    pid_ = ::fork();
    // The child makes only async-signal-safe calls. It sets SIGPIPE back to its default because an
    // ignored signal stays ignored across exec, which would hide how the program itself treats a
    // broken pipe. Status 127 means that exec failed.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    if (readStdout) {
      // The reader thread owns this descriptor and closes it when Drain ends.
      readers_.emplace_back([this, fd = out[0]] { Drain(fd, out_, outClosed_); });
    } else {
      ::close(out[0]);
      // Keeps StdoutClosed and WaitOut("") truthful although no reader will ever set the flag.
      outClosed_ = true;
    }
    readers_.emplace_back([this, fd = err[0]] { Drain(fd, err_, errClosed_); });
  }
  // The order matters: the kill closes the program's ends of the pipes, which lets the readers
  // reach the end of their input, and only then can they be joined. Once status_ is set the
  // process has been reaped and its id may belong to another, so it must not be signalled.
  ~Proxy() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    CloseStdin();
    for (auto& t : readers_) t.join();
  }

  // A pipe may take only part of the data, so this loops until all is written; false means that
  // the write failed.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(in_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void CloseStdin() {
    // The exchange makes a second call harmless. Otherwise the destructor could close a descriptor
    // number that has been handed out again since the test closed it.
    if (in_ >= 0) ::close(std::exchange(in_, -1));
  }
  // Returns a copy made under the lock, because a reader thread may be appending at the same time.
  std::string Out() {
    std::lock_guard g(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard g(mu_);
    return err_;
  }
  // Waits until standard output holds text (or is closed, with text "").
  bool WaitOut(const std::string& text, std::chrono::milliseconds within = 10s) {
    // The closed flag is set after the last append, so once WaitOut("") succeeds Out() is
    // complete.
    return WaitFor(within, [&] { return text.empty() ? outClosed_.load() : Out().find(text) != std::string::npos; });
  }
  bool WaitErr(const std::string& text, std::chrono::milliseconds within = 10s) {
    return WaitFor(within, [&] { return Err().find(text) != std::string::npos; });
  }
  bool StdoutClosed() const { return outClosed_; }
  pid_t Pid() const { return pid_; }
  // The exit status, or -1 when it has not ended within the time.
  int Wait(std::chrono::milliseconds within = 20s) {
    // A process can be reaped only once, so the first result is kept for later calls.
    if (status_) return *status_;
    WaitFor(within, [&] {
      int st = 0;
      // A death by signal becomes 128 + its number, as in a shell. That leaves -1 for "still
      // running", which several tests expect on purpose after a short wait.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_.has_value();
    });
    return status_.value_or(-1);
  }

  // Asks done() before looking at the clock, so a condition that already holds succeeds even with
  // no time left. It sleeps 10 ms between tries.
  static bool WaitFor(std::chrono::milliseconds within, const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  void Drain(int fd, std::string& into, std::atomic<bool>& closed) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // read gives 0 once every writing end is closed; an error ends the loop in the same way.
      if (n <= 0) break;
      // Locked for the append only. Held across the read, the lock would block Out() and Err()
      // until the program wrote something.
      std::lock_guard g(mu_);
      into.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    closed = true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  // Empty until waitpid has reaped the process; the destructor relies on this to decide whether to
  // kill.
  std::optional<int> status_;
  std::mutex mu_;
  std::string out_, err_;
  // Atomic because the tests read them without taking mu_.
  std::atomic<bool> outClosed_{false}, errClosed_{false};
  std::vector<std::thread> readers_;
};

// A TCP service on 127.0.0.1 that serves each connection with serve on a
// thread of its own, until the object goes.
class Service {
 public:
  explicit Service(std::function<void(int fd)> serve) {
    fd_ = vek::testutil::ListenLoopback(port_);
    // The port is filled in and listening before the thread starts, so Port() is valid as soon as
    // the constructor returns.
    accepter_ = std::thread([this, serve] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          // accept4 also fails when the destructor shuts the socket down; stop_ tells that apart
          // from a passing error, after which the loop goes on.
          if (stop_) return;
          continue;
        }
        // Counted before the connection is served. Tests expect 0 here to show that a failed
        // set-up never got as far as the service.
        ++accepted_;
        // The thread is detached and may outlive the Service, so it captures its own copy of serve
        // and the descriptor, but not this.
        std::thread([serve, c] {
          serve(c);
          ::close(c);
        }).detach();
      }
    });
  }
  ~Service() {
    // stop_ has to be set before the shutdown, which wakes the blocked accept4. The descriptor is
    // closed only after the join, so the accepter can't use a number that has been given to
    // something else.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accepter_;
};

// Reads until the end of the input, then answers "echo:" and what it read.
void EchoAfterEnd(int fd) {
  // The answer comes only after the client's side has ended. Receiving it therefore shows that the
  // end of input was passed on while the other direction stayed open.
  std::string got = vek::testutil::ReadFor(fd, 20s);
  vek::testutil::SendAll(fd, "echo:" + got);
}

// Answers each line at once; ends when the input does.
void EchoLines(int fd) {
  // Holds an unfinished line between reads: "hi\nag" is answered with "echo:hi\n" and "ag" waits
  // for its newline.
  std::string pending;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      vek::testutil::SendAll(fd, "echo:" + pending.substr(0, nl + 1));
      pending.erase(0, nl + 1);
    }
  }
}

// Gives each test a fresh home directory, while the certificates and the /etc/hosts entry are
// shared by the whole suite. Tests start logged out; those that need a login call InstallLogin.
class VekproxyProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (certs_ != nullptr) return;  // made once for every repeat of the suite
    certs_ = new sandbox::Certs;
    // MakeCerts returns something that tests false on success.
    ASSERT_FALSE(sandbox::MakeCerts(*certs_, kService));
    // Appended, so the entries already there survive. The early return above keeps repeats from
    // adding the line again.
    std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1\t" << kService << "\n";
  }

  void SetUp() override {
    char tmpl[] = "/run/vp-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // The place the program uses when XDG_CONFIG_HOME is empty, as it is in Env().
    configDir_ = home_ + "/.config/korvathvek";
    std::filesystem::create_directories(configDir_);
    ::chmod(configDir_.c_str(), 0755);
    // Only the path is set here. The program creates the directory itself, and tests check that it
    // is absent when nothing should have been logged.
    logDir_ = configDir_ + "/logs/korvath-vek-proxy";
  }

  // Copies the client's key and certificate and the CA to the names the program looks up.
  // copy_file throws when the target exists, so this needs a directory without login files.
  void InstallLogin() {
    std::filesystem::copy_file(certs_->clientKey, configDir_ + "/login-key.pem");
    std::filesystem::copy_file(certs_->clientCert, configDir_ + "/login-cert.pem");
    std::filesystem::copy_file(certs_->ca, configDir_ + "/login-cacert.pem");
  }

  // The empty XDG_CONFIG_HOME overrides one inherited from whoever runs the tests, which would
  // lead the program away from the test's home.
  std::vector<std::string> Env() const { return {"HOME=" + home_, "XDG_CONFIG_HOME="}; }

  // Runs the program to its end, for cases that need no dialogue with it; Proxy is for the others.
  // Entries of env win over those of Env().
  sandbox::CommandResult Run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                             std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {VEKPROXY_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    auto e = MergeEnv(Env(), env);
    auto r = sandbox::Run(argv, {.input = std::move(input), .env = e, .timeout = 30s});
    EXPECT_TRUE(r) << r.error().Message();
    // A failed start is recorded by the EXPECT above, and the empty result lets the test go on
    // without dereferencing an error.
    return r ? *r : sandbox::CommandResult{};
  }

  // Here -1 means that the program was killed by a signal, unlike Proxy::Wait, where it means
  // still running.
  static int Exit(const sandbox::CommandResult& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

  // stunnel asking for a certificate of the test CA, in front of port.
  std::unique_ptr<sandbox::StunnelServer> Front(uint16_t port, const std::string& clientCA = "") {
    auto s = sandbox::StunnelServer::Start(FreePort(), "127.0.0.1:" + std::to_string(port), certs_->serverCert,
                                           certs_->serverKey, clientCA.empty() ? certs_->ca : clientCA);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // The modes on standard input and output write proxy.log; the listening modes write
  // proxy-port-N.log, with N in decimal.
  std::string Log(const std::string& name = "proxy.log") { return ReadText(logDir_ + "/" + name); }

  static sandbox::Certs* certs_;
  std::string home_, configDir_, logDir_;
};

sandbox::Certs* VekproxyProgram::certs_ = nullptr;

// ---- the entry ----

TEST_F(VekproxyProgram, CommandLineOutcomes) {
  std::string usageHead = "\nVEKProxy version: 4.5.0 \n\nUsage:\n\t[SSH proxy] " + std::string(VEKPROXY_PROGRAM);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errHas;  // after the usage, or in front of it
  };
  // Two kinds of outcome: arguments the flag parser rejects end with 2, such as 70000, which is
  // above the 65535 of a 16-bit port. Arguments that parse but fit no mode, or name a bad host or
  // port, print the usage and end with 0. A positional port must be decimal, so "0x16" is refused.
  const std::vector<Case> cases = {
      {{"-l", "70000", "h", "22"}, 2, "value out of range\n"},
      {{"--bogus", "h", "22"}, 2, "unknown flag: --bogus\n"},
      {{"-h"}, 0, ""},
      {{"--help", "h", "22"}, 0, ""},
      {{"-c", "b", "22"}, 0, ""},
      {{"-c", "-d", "-l", "8080", "b", "22"}, 0, ""},
      {{"a", "b", "c"}, 0, ""},
      {{"-l", "8080", "p", "443", "h", "22"}, 0, ""},
      {{"h", "0"}, 0, "invalid port number 0\n"},
      {{"h", "0x16"}, 0, "strconv.ParseUint: parsing \"0x16\": invalid syntax\n"},
      {{"-d", "-l", "8080", "", "443"}, 0, "empty proxy host\n"},
      {{"-d", "p", "443", "", "22"}, 0, "empty dest host\n"},
  };
  for (const auto& tc : cases) {
    std::string name = ::testing::PrintToString(tc.args);
    auto r = Run(tc.args);
    EXPECT_EQ(Exit(r), tc.status) << name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << name;
    // Searched for anywhere, because a message may stand before the usage.
    EXPECT_NE(r.err.find(usageHead), std::string::npos) << name << "\n" << r.err;
    if (!tc.errHas.empty()) EXPECT_NE(r.err.find(tc.errHas), std::string::npos) << name << "\n" << r.err;
    if (tc.status == 2) {
      EXPECT_TRUE(r.err.ends_with(tc.errHas)) << "the parser's message follows the usage: " << r.err;
    } else if (!tc.errHas.empty()) {
      EXPECT_TRUE(r.err.starts_with(tc.errHas)) << "the message comes before the usage: " << r.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(logDir_)) << "no mode ran, so no log";
}

TEST_F(VekproxyProgram, SetUpFailuresGoToStandardErrorAndExit1) {
  // Nothing but relayed bytes may reach standard output, in the SSH modes
  // above all: each failure here leaves it empty.
  std::filesystem::remove_all(configDir_);
  // The configuration directory is gone. That no log directory appears shows that this check comes
  // before logging is set up.
  auto r = Run({"h", "22"});
  EXPECT_EQ(Exit(r), 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Failed to set file/folder permissions: stat " + configDir_)) << r.err;
  EXPECT_FALSE(std::filesystem::exists(logDir_)) << "no log before the directory check";

  // MergeEnv replaces the empty XDG_CONFIG_HOME of Env() with this one.
  r = Run({"h", "22"}, std::nullopt, {"XDG_CONFIG_HOME=relative/dir"});
  EXPECT_EQ(Exit(r), 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to find userConfigDir: path in $XDG_CONFIG_HOME is relative\n");

  // The configuration directory elsewhere, the log still under the home.
  std::string xdg = home_ + "/xdg";
  // The directory must exist, or the run would stop at the same stat failure as the first one. It
  // holds no login, so this run gets past logging and fails at the certificate check.
  std::filesystem::create_directories(xdg + "/korvathvek");
  r = Run({"-d", "p", "443", "h", "22"}, std::nullopt, {"XDG_CONFIG_HOME=" + xdg});
  EXPECT_EQ(Exit(r), 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Try again once you have logged into the VEK App successfully\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("User is not logged in: "), std::string::npos) << r.err;
  struct stat st{};
  ASSERT_EQ(::stat((xdg + "/korvathvek").c_str(), &st), 0);
  // The mask drops the file type and keeps all permission bits. The directory was created here
  // with default permissions, so the program has to narrow it to 0700 itself.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(logDir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((logDir_ + "/proxy.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string log = Log();
  EXPECT_NE(log.find("] [INFO] ("), std::string::npos) << log;
  EXPECT_NE(log.find("Mode is: SSH CONNECT Proxy Daisy Chain\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] [EROR] ("), std::string::npos) << log;
  EXPECT_NE(log.find("CheckCert returned: "), std::string::npos) << log;
  EXPECT_NE(log.find(xdg + "/korvathvek/login-cacert.pem"), std::string::npos) << "the CA is looked up first";

  // A file where the log directory belongs.
  std::filesystem::remove_all(home_ + "/.config");
  std::filesystem::create_directories(configDir_);
  // A plain file named "logs" makes it impossible to create the log directory beneath it.
  std::ofstream(configDir_ + "/logs") << "x";
  r = Run({"h", "22"});
  EXPECT_EQ(Exit(r), 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Failed to set up logging: ")) << r.err;
}

TEST_F(VekproxyProgram, ListeningModesLogTheirModeAndFailWithTheirListener) {
  // An invalid include expression ends mode 4 before it listens.
  auto r = Run({"-d", "-l", "8443", "-i", "good\\.test,bad(", "p", "443"});
  EXPECT_EQ(Exit(r), 1);
  EXPECT_EQ(r.out, "");
  std::string log = Log("proxy-port-8443.log");
  EXPECT_NE(log.find("Mode is: HTTP CONNECT Proxy Daisy Chain"), std::string::npos) << log;
  EXPECT_NE(log.find("] [EROR] ("), std::string::npos) << log;
  EXPECT_NE(log.find("invalid domain regexp: bad(, error: missing ): bad("), std::string::npos) << log;

  // Mode 1 on a port that is taken: its name prints as "Illegal", and the
  // listener's failure is status 1.
  uint16_t busy = 0;
  // ListenLoopback stores the port it got in busy. The socket stays open while the program runs,
  // so the program's own bind must fail.
  int l = vek::testutil::ListenLoopback(busy);
  ASSERT_GE(l, 0);
  r = Run({"-c", "-l", std::to_string(busy), "b", "22"});
  ::close(l);
  EXPECT_EQ(Exit(r), 1);
  log = Log("proxy-port-" + std::to_string(busy) + ".log");
  EXPECT_NE(log.find("Mode is: Illegal"), std::string::npos) << log;
}

// ---- the SSH relay ----

TEST_F(VekproxyProgram, SshRelayClientEndsFirstAndTheServicesAnswerStillArrives) {
  InstallLogin();
  Service svc(EchoAfterEnd);
  auto front = Front(svc.Port());
  ASSERT_TRUE(front);
  // Standard input ends right after "hello\n". The relay must pass that end on, since EchoAfterEnd
  // answers only then, and still carry the answer back.
  auto r = Run({kService, std::to_string(front->Port())}, "hello\n");
  EXPECT_EQ(Exit(r), 0) << r.err;
  EXPECT_EQ(r.out, "echo:hello\n") << r.err;
  EXPECT_EQ(r.err.find("Connection setup failed"), std::string::npos) << r.err;
  std::string log = Log();
  EXPECT_NE(log.find("Mode is: SSH Proxy"), std::string::npos) << log;
  EXPECT_NE(log.find("PROXY Closed frontend read: stream conn closed read side"), std::string::npos) << log;
  EXPECT_NE(log.find("PROXY Closed backend write: CloseWrite TLS connection: Local: "), std::string::npos) << log;
  EXPECT_NE(log.find("PROXY Closed frontend write: CloseWrite stream connection"), std::string::npos) << log;
  // The count covers both directions: 6 bytes of "hello\n" and 11 of "echo:hello\n" make 17.
  EXPECT_NE(log.find("PROXY Closed frontend and backend: written=17"), std::string::npos) << log;
  EXPECT_NE(log.find("Finished proxying the session"), std::string::npos) << log;
}

TEST_F(VekproxyProgram, SshRelayServiceEndsFirstClosesStandardOutputAtOnce) {
  InstallLogin();
  // Sends without reading and returns, whereupon Service closes the connection; the service's side
  // is thus the first to end.
  Service svc([](int fd) { vek::testutil::SendAll(fd, "bye\n"); });
  auto front = Front(svc.Port());
  ASSERT_TRUE(front);
  Proxy p({kService, std::to_string(front->Port())}, Env());
  ASSERT_TRUE(p.WaitOut("", 10s)) << "standard output is closed once the service ends: " << p.Err();
  EXPECT_EQ(p.Out(), "bye\n");
  // Only standard output is closed at this point. The relay is still alive until the test closes
  // standard input below.
  EXPECT_EQ(p.Wait(300ms), -1) << "the relay waits for standard input to end";
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0) << p.Err();
}

TEST_F(VekproxyProgram, SshRelayOutlivesAClientThatStoppedReading) {
  // The ssh client has gone from standard output: the service's bytes fail
  // to reach it, and the relay still ends in order when standard input does.
  InstallLogin();
  Service svc([](int fd) { vek::testutil::SendAll(fd, std::string(256 * 1024, 'x')); });
  auto front = Front(svc.Port());
  ASSERT_TRUE(front);
  Proxy p({kService, std::to_string(front->Port())}, Env(), /*readStdout=*/false);
  // Nobody reads standard output here, so the log is the only place where the failed write can be
  // seen.
  EXPECT_TRUE(Proxy::WaitFor(10s, [&] { return Log().find("PROXY Closed frontend write: ") != std::string::npos; }))
      << Log();
  p.CloseStdin();
  // Had the broken pipe killed the program, Wait would give 128 + 13 = 141. Status 0 shows that it
  // handles the failed write itself.
  EXPECT_EQ(p.Wait(), 0) << p.Err();
  std::string log = Log();
  EXPECT_NE(log.find("] [WARN] ("), std::string::npos) << log;
  EXPECT_NE(log.find("Broken pipe"), std::string::npos) << log;
  EXPECT_NE(log.find("Finished proxying the session"), std::string::npos) << log;
}

TEST_F(VekproxyProgram, SshRelayFailedHandshakeIsASetUpFailure) {
  InstallLogin();
  Service svc(EchoAfterEnd);
  auto front = Front(svc.Port());
  ASSERT_TRUE(front);
  // The service's certificate names svc.test, not 127.0.0.1.
  auto r = Run({"127.0.0.1", std::to_string(front->Port())}, "hello\n");
  EXPECT_EQ(Exit(r), 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Connection setup failed: "), std::string::npos) << r.err;
  std::string log = Log();
  EXPECT_NE(log.find("] [EROR] ("), std::string::npos) << log;
  EXPECT_EQ(log.find("Finished proxying the session"), std::string::npos) << log;
  // Counts the connections that stunnel made to the service behind it.
  EXPECT_EQ(svc.Accepted(), 0) << "nothing reached the service";
}

TEST_F(VekproxyProgram, SshRelayDialFailures) {
  InstallLogin();
  // Nothing listens on either port: the first case dials the service directly, the second the
  // chaining proxy.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {kService, std::to_string(FreePort())},
           {"-d", kService, std::to_string(FreePort()), "127.0.0.1", "22"},
       }) {
    auto r = Run(args, "data that must go nowhere\n");
    EXPECT_EQ(Exit(r), 1) << ::testing::PrintToString(args) << r.err;
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("Connection setup failed: "), std::string::npos) << r.err;
  }
}

// Run as a user (nobody) whose configuration directory holds login files of
// someone else: readable to the user, but never taken for the user's login.
TEST_F(VekproxyProgram, LoginFilesOfAnotherOwnerAreRefused) {
  // kOther is a third user, neither root nor the one who runs the program, so the messages can
  // tell all three apart.
  constexpr uid_t kNobody = 65534, kOther = 1000;
  Service svc(EchoAfterEnd);
  auto front = Front(svc.Port());
  ASSERT_TRUE(front);
  const std::string key = configDir_ + "/login-key.pem", cert = configDir_ + "/login-cert.pem",
                    ca = configDir_ + "/login-cacert.pem";
  // root's copy of the certificate, readable to all, beside the home.
  const std::string rootCert = home_ + "/root-cert.pem";
  std::filesystem::copy_file(certs_->clientCert, rootCert);
  // Files are made readable to all, here and in ownLogin, so that a refusal can only come from the
  // owner and not from a failed open.
  ASSERT_EQ(::chmod(rootCert.c_str(), 0644), 0);
  // mkdtemp creates the home with mode 0700, which nobody could not enter.
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);

  auto give = [](const std::string& p, uid_t uid) {
    // lchown changes a symbolic link itself and not what it points to; the link cases depend on
    // that.
    ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
  };
  // The user's own login, as the desktop application leaves it.
  auto ownLogin = [&] {
    // Starts from nothing for every case, because the previous one changed owners or left links,
    // and InstallLogin can't copy over existing files.
    std::filesystem::remove_all(home_ + "/.config");
    std::filesystem::create_directories(configDir_);
    InstallLogin();
    // The directories are given away too, as the program runs as nobody and has to set modes and
    // create its log there.
    for (const auto& p : {home_ + "/.config", configDir_, key, cert, ca}) give(p, kNobody);
    for (const auto& p : {key, cert, ca}) ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  };
  auto relink = [&](const std::string& target, const std::string& link, uid_t uid) {
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
    give(link, uid);
  };
  const std::string tryAgain = "Try again once you have logged into the VEK App successfully\n";
  const std::string cannotUse = "Cannot use the login certificate: ";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want;  // empty: relayed; else the line with the reason
  };
  // The rule behind the messages: the file that is finally opened must belong to the user, and a
  // link on the way to it to the user or root. The first case is the control that shows the setup
  // works when all owners are right.
  const Case cases[] = {
      {"the user's own files", [] {}, ""},
      {"a certificate of root", [&] { give(cert, 0); },
       cannotUse + "open " + cert + ": owned by uid 0, not by uid 65534\n"},
      {"the user's link to root's certificate", [&] { relink(rootCert, cert, kNobody); },
       cannotUse + "open " + cert + ": owned by uid 0, not by uid 65534\n"},
      {"another user's link to the user's own certificate",
       [&] {
         // The certificate keeps its rightful owner under the new name, so the link's owner is the
         // only thing wrong in this case.
         std::filesystem::rename(cert, cert + ".mine");
         relink(cert + ".mine", cert, kOther);
       },
       cannotUse + "open " + cert + ": symbolic link " + cert +
           " is owned by uid 1000, not by root or uid 65534\n"},
      {"a key of another user", [&] { give(key, kOther); },
       "Connection setup failed: open " + key + ": owned by uid 1000, not by uid 65534\n"},
      {"a CA file of root", [&] { give(ca, 0); },
       "Connection setup failed: open " + ca + ": owned by uid 0, not by uid 65534\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ownLogin();
    c.prepare();
    // Drops the supplementary groups along with the user and group, so no right of the test's own
    // process remains. The fixture's Run can't be used, as it puts the program first on the
    // command line.
    auto r = sandbox::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", VEKPROXY_PROGRAM,
                           kService, std::to_string(front->Port())},
                          {.input = "hello\n", .env = Env(), .timeout = 30s});
    ASSERT_TRUE(r) << r.error().Message();
    if (c.want.empty()) {
      EXPECT_EQ(Exit(*r), 0) << r->err;
      EXPECT_EQ(r->out, "echo:hello\n") << r->err;
      continue;
    }
    EXPECT_EQ(Exit(*r), 1) << r->err;
    EXPECT_EQ(r->out, "") << "nothing was relayed with another's login";
    const size_t reason = r->err.find(c.want);
    EXPECT_NE(reason, std::string::npos) << r->err;
    // A refused certificate counts as not being logged in and brings the request to log in. A
    // refused key or CA file shows up later, as a failed connection set-up, so the order is
    // checked for the certificate only.
    if (c.want.starts_with(cannotUse)) {
      const size_t at = r->err.find(tryAgain);
      EXPECT_NE(at, std::string::npos) << r->err;
      EXPECT_LT(at, reason) << "the reason follows the request to log in: " << r->err;
    }
  }
}

// ---- the daisy-chained SSH relay ----

TEST_F(VekproxyProgram, SshConnectRelayThroughTheChainingProxy) {
  InstallLogin();
  // Answers line by line, because in this mode the end of standard input is not passed on;
  // EchoAfterEnd would wait for an end that doesn't come.
  Service svc(EchoLines);
  auto tiny = sandbox::TinyProxy::Start(FreePort());
  ASSERT_TRUE(tiny) << tiny.error().Message();
  auto chain = Front((*tiny)->Port());
  ASSERT_TRUE(chain);
  // The bytes go over TLS to stunnel, from there to tinyproxy, and through its CONNECT tunnel to
  // the service; it is tinyproxy that dials the last two arguments.
  Proxy p({"-d", kService, std::to_string(chain->Port()), "127.0.0.1", std::to_string(svc.Port())}, Env());
  ASSERT_TRUE(p.Send("hi\n"));
  // Waiting for the first answer makes sure that the tunnel stands before standard input is
  // closed.
  ASSERT_TRUE(p.WaitOut("echo:hi\n")) << p.Err();
  // The end of standard input leaves the tunnel open: the service still
  // answers.
  ASSERT_TRUE(p.Send("again\n"));
  p.CloseStdin();
  ASSERT_TRUE(p.WaitOut("echo:again\n")) << p.Err();
  EXPECT_FALSE(p.StdoutClosed());
  // The newline straight after the colon means that this side closed without an error to report.
  EXPECT_TRUE(p.WaitFor(5s, [&] { return Log().find("PROXY Closed backend write: \n") != std::string::npos; }))
      << Log();
  // The chaining proxy goes: standard output closes and the relay is over.
  tiny->reset();
  EXPECT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_EQ(p.Out(), "echo:hi\necho:again\n");
  EXPECT_NE(Log().find("Mode is: SSH CONNECT Proxy Daisy Chain"), std::string::npos);
}

// ---- the TCP forwarder ----

TEST_F(VekproxyProgram, TcpForwarderRelaysEachConnection) {
  InstallLogin();
  Service svc(EchoAfterEnd);
  auto front = Front(svc.Port());
  ASSERT_TRUE(front);
  // The flag takes hexadecimal: 0x1f90 is 4096 + 3840 + 144 = 8080, the port the clients use and
  // the one in the log's name.
  Proxy p({"-l", "0x1f90", kService, std::to_string(front->Port())}, Env());
  // Clients connect only after this line, since before it the port may not be open.
  ASSERT_TRUE(p.WaitOut("Ready. Listening for connections.\n")) << p.Err();
  EXPECT_EQ(p.Out(), "Ready. Listening for connections.\n");
  std::vector<std::thread> clients;
  // Sized before the threads start, and each writes only its own element, so no lock is needed.
  std::vector<std::string> got(3);
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&, i] {
      int c = vek::testutil::ConnectLoopback(8080);
      if (c < 0) return;
      // The half-close that follows is what makes EchoAfterEnd answer; the read side stays open
      // for it.
      vek::testutil::SendAll(c, "client " + std::to_string(i));
      ::shutdown(c, SHUT_WR);
      got[i] = vek::testutil::ReadFor(c, 10s);
      ::close(c);
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], "echo:client " + std::to_string(i));
  std::string log = Log("proxy-port-8080.log");
  EXPECT_NE(log.find("Mode is: TCP Proxy"), std::string::npos) << log;
  EXPECT_NE(log.find("Listening on 127.0.0.1:8080"), std::string::npos) << log;
  // The client's port is chosen by the system, so the match stops in front of it.
  EXPECT_NE(log.find("PROXY Closed frontend read: TCP: Local: 127.0.0.1:8080 Remote: 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(p.Wait(100ms), -1) << "the forwarder goes on";

  // A second forwarder on the same port cannot listen.
  auto r = Run({"-l", "8080", kService, std::to_string(front->Port())});
  // The first forwarder still holds the port while this one runs.
  EXPECT_EQ(Exit(r), 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Failed to open listener: listen tcp 127.0.0.1:8080: bind: Address already in use\n"),
            std::string::npos)
      << r.err;

  // A login certificate that goes away: new connections are closed after a
  // login prompt, the forwarder itself goes on.
  std::filesystem::remove(configDir_ + "/login-cert.pem");
  // The running forwarder notices the missing file, which shows that the login is looked up for
  // each connection and not just at the start.
  int c = vek::testutil::ConnectLoopback(8080);
  ASSERT_GE(c, 0);
  EXPECT_EQ(vek::testutil::ReadFor(c, 10s), "");
  ::close(c);
  EXPECT_TRUE(p.WaitErr("User is not logged in: ")) << p.Err();
  EXPECT_EQ(p.Wait(100ms), -1);
}

TEST_F(VekproxyProgram, TcpForwarderClosesConnectionsWhoseSetUpFails) {
  InstallLogin();
  Service svc(EchoAfterEnd);
  auto front = Front(svc.Port());
  ASSERT_TRUE(front);
  // Nothing listens at the first destination; the second one's certificate
  // names svc.test, not 127.0.0.1, so its handshake fails.
  for (const auto& [host, destPort] : std::vector<std::pair<std::string, uint16_t>>{
           {kService, FreePort()}, {"127.0.0.1", front->Port()}}) {
    uint16_t port = FreePort();
    Proxy p({"-l", std::to_string(port), host, std::to_string(destPort)}, Env());
    ASSERT_TRUE(p.WaitOut("Ready. Listening for connections.\n")) << p.Err();
    // The second client shows that the first failure did not stop the forwarder from accepting.
    for (int i = 0; i < 2; ++i) {
      int c = vek::testutil::ConnectLoopback(port);
      ASSERT_GE(c, 0);
      vek::testutil::SendAll(c, "never relayed");
      // An empty read means that the connection was closed without a byte being sent back.
      EXPECT_EQ(vek::testutil::ReadFor(c, 10s), "") << host << ": the connection is closed";
      ::close(c);
    }
    EXPECT_TRUE(p.WaitErr("Connection setup failed: ")) << host << ": " << p.Err();
    EXPECT_EQ(p.Wait(100ms), -1) << host << ": the forwarder goes on";
    EXPECT_EQ(p.Out(), "Ready. Listening for connections.\n");
  }
  // Checked after both destinations: the bytes sent above never opened a connection to the
  // service.
  EXPECT_EQ(svc.Accepted(), 0);
}

TEST_F(VekproxyProgram, TcpForwarderOutOfDescriptorsRecovers) {
  InstallLogin();
  Service svc(EchoAfterEnd);
  auto front = Front(svc.Port());
  ASSERT_TRUE(front);
  uint16_t port = FreePort();
  Proxy p({"-l", std::to_string(port), kService, std::to_string(front->Port())}, Env());
  ASSERT_TRUE(p.WaitOut("Ready. Listening for connections.\n")) << p.Err();
  // The limit is lowered only after the program is listening, so its start is not affected. 40:40
  // sets the soft and the hard limit of that process alone; the test keeps its own.
  ASSERT_TRUE(sandbox::Check({"prlimit", "--pid", std::to_string(p.Pid()), "--nofile=40:40"}));
  // A flood of clients that hold their connections open.
  std::vector<int> held;
  // 60 clients are more than 40 descriptors can serve. Their connects can succeed all the same, as
  // the kernel completes them in the listen queue before the program accepts them.
  for (int i = 0; i < 60; ++i) {
    int c = vek::testutil::ConnectLoopback(port);
    if (c >= 0) held.push_back(c);
  }
  ASSERT_FALSE(held.empty());
  std::string log;
  // The log is kept outside the lambda so that its last state can be printed on failure.
  EXPECT_TRUE(Proxy::WaitFor(20s, [&] {
    log = Log("proxy-port-" + std::to_string(port) + ".log");
    return log.find("PROXY Accept error: accept tcp 127.0.0.1:" + std::to_string(port) +
                    ": accept4: Too many open files; retrying in 5ms") != std::string::npos;
  })) << log << p.Err();
  for (int c : held) ::close(c);
  // Once the flood has gone, a new client is served again.
  std::string got;
  // Tries with a new connection each time, as early ones may get no answer while the program is
  // still working through the closed clients. Only the full "echo:after" counts, so the whole path
  // to the service has to work again.
  EXPECT_TRUE(Proxy::WaitFor(60s, [&] {
    int c = vek::testutil::ConnectLoopback(port);
    if (c < 0) return false;
    vek::testutil::SendAll(c, "after");
    ::shutdown(c, SHUT_WR);
    got = vek::testutil::ReadFor(c, 5s);
    ::close(c);
    return got == "echo:after";
  })) << got << "\n" << p.Err();
  EXPECT_EQ(p.Wait(100ms), -1) << "the forwarder goes on";
  EXPECT_EQ(p.Out(), "Ready. Listening for connections.\n");
}

}  // namespace
