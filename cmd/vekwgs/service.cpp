#include "cmd/vekwgs/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/filepath/filepath.h"
#include "base/fileutil/fileutil.h"
#include "base/textlog/textlog.h"
#include "cmd/common/buildinfo/buildinfo.h"
#include "cmd/common/keyfile/keyfile.h"
#include "cmd/vekwgs/logging.h"
#include "cmd/vekwgs/netcmd.h"
#include "cmd/vekwgs/panic_crash.h"
#include "cmd/vekwgs/server.h"
#include "cmd/vekwgs/wg_device.h"

namespace vek::wgs {

const char* const VEKWGSVersion = vek::buildinfo::Version.data();

std::string serviceLogPath(uint16_t port) { return fmt::format("/etc/korvathvek/vekwgs/vekwgs-port-{}.log", port); }

std::string usage(const std::string& prog) {
  return fmt::format("\nVEK Wireguard Service version: {} \n\n", VEKWGSVersion) +
         fmt::format("Usage:\n\t[wireguard service] {} -l listen_port [interface_name|stop-Service]\n", prog);
}

namespace {

// The port option's value: a decimal number 0..65535, or the parser's line.
std::optional<std::string> setPort(const std::string& text, uint16_t& port) {
  unsigned long v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto [p, ec] = std::from_chars(b, e, v);
  std::string why;
  if (text.empty() || ec == std::errc::invalid_argument || p != e) {
    why = "invalid syntax";
  } else if (ec == std::errc::result_out_of_range || v > 65535) {
    why = "value out of range";
  }
  if (!why.empty()) {
    return fmt::format("invalid argument \"{}\" for \"-l, --listenport\" flag: strconv.ParseUint: parsing \"{}\": {}",
                       text, text, why);
  }
  port = static_cast<uint16_t>(v);
  return std::nullopt;
}

}  // namespace

ParsedArgs parseArgs(const std::vector<std::string>& args) {
  ParsedArgs out;
  std::vector<std::string> positional;
  auto fail = [&](std::string line) {
    out.exitNow = 2;
    out.errText = std::move(line);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() >= 2 && a.starts_with("--")) {
      std::string name = a.substr(2), value;
      bool hasValue = false;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        hasValue = true;
      }
      if (name == "help") {
        out.exitNow = 0;
        return out;
      }
      if (name != "listenport") return fail("unknown flag: --" + name);
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: --listenport");
        value = args[++i];
      }
      if (auto err = setPort(value, out.cmd.port)) return fail(*err);
      continue;
    }
    if (a.size() >= 2 && a[0] == '-') {
      char c = a[1];
      if (c == 'h') {
        out.exitNow = 0;
        return out;
      }
      if (c != 'l') return fail(fmt::format("unknown shorthand flag: '{}' in {}", c, a));
      std::string value = a.substr(2);
      if (value.starts_with("=")) value = value.substr(1);
      else if (value.empty()) {
        if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: 'l' in {}", a));
        value = args[++i];
      }
      if (auto err = setPort(value, out.cmd.port)) return fail(*err);
      continue;
    }
    positional.push_back(a);
  }
  if (positional.size() > 1 || out.cmd.port == 0) {
    out.exitNow = 0;
    return out;
  }
  if (positional.size() == 1) {
    if (positional[0] == kStopServiceArg) {
      out.cmd.stopMode = true;
      out.cmd.device = kDefaultDeviceName;
    } else {
      out.cmd.device = positional[0];
    }
  }
  return out;
}

Result<int> lockInstance(const std::string& path) {
  auto dir = filepath::Dir(path);
  if (auto err = fileutil::MkdirAll(dir, 0755)) return Fail(errors::Wrap("the instance lock", err));
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(errors::Wrap("the instance lock", fileutil::SysError("open", path, errno)));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return Fail(errors::New(fmt::format("the instance lock {} is not a regular file of this user", path)));
  }
  // A run killed a moment ago can leave the lock held a little longer by a
  // child it had just started, until that child runs its program: while the
  // pid in the file no longer runs, the lock is waited for.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    std::string holder;
    char buf[32] = {};
    pid_t pid = 0;
    if (e == EWOULDBLOCK && pread(fd, buf, sizeof buf - 1, 0) > 0) {
      std::string_view t(buf);
      while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
      if (!t.empty()) holder = fmt::format(" (pid {})", t);
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
      if (ec != std::errc() || p != t.data() + t.size()) pid = 0;
    }
    if (pid > 0 && !ProcessStartTime(pid) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    close(fd);
    if (e == EWOULDBLOCK) {
      return Fail(errors::New(fmt::format(
          "another vekwgs is running{}: it holds {}; this one does not start", holder, path)));
    }
    return Fail(errors::Wrap("the instance lock", fileutil::SysError("lock", path, e)));
  }
  // The holder's pid, for the message of the next one.
  std::string pid = fmt::format("{}\n", getpid());
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the message of a second start is poorer.
  }
  return fd;
}

namespace {

// The main wait: each event source writes one byte into this pipe; the
// signal handler too (write is async-signal-safe).
int gEventPipe[2] = {-1, -1};
std::atomic<int> gSignal{0};

enum : char { kEvDevice = 'd', kEvServer = 'e', kEvSignal = 's' };

void postEvent(char ev) {
  int saved = errno;
  ssize_t r = write(gEventPipe[1], &ev, 1);
  (void)r;
  errno = saved;
}

void onSignal(int sig) {
  int expected = 0;
  gSignal.compare_exchange_strong(expected, sig);
  postEvent(kEvSignal);
}

// Joins a thread when the scope ends.
struct Joined {
  std::thread t;
  ~Joined() {
    if (t.joinable()) t.join();
  }
};

}  // namespace

// Entries that requests nobody signed cause closer together than this are one
// episode: one entry and a count (PerEpisode in logging.h).
constexpr auto kLogEpisodeGap = std::chrono::minutes(1);

errors::Error StartTunnel(const std::string& device, uint16_t port, const ServiceOptions& opts) {
  textlog::Info("VEKWGS version:%s, StartTunnel interface:%s port:%d", VEKWGSVersion, device, port);
  // From here on, a flood of unsigned requests leaves the earlier entries in
  // the log; the counts of the episodes in progress are written at the end.
  SetLogEpisodeGap(kLogEpisodeGap);
  struct episodesAtEnd {
    ~episodesAtEnd() { SetLogEpisodeGap(std::chrono::nanoseconds::zero()); }
  } episodesAtEnd;

  auto dnsChange = std::make_shared<DnsChangeQueue>(1);
  auto gwChange = std::make_shared<GWChangeQueue>(1);
  auto built = NewProvider(device, dnsChange, gwChange, opts.parts);
  if (!built) {
    textlog::Error("%s", built.error().Message());
    return built.error();
  }
  std::shared_ptr<Provider> p = *built;
  struct ProviderCloser {
    Provider& p;
    ~ProviderCloser() { (void)p.Close(); }
  } closeProvider{*p};

  auto [runCtx, cancelRun] = context::WithCancel(context::Background());
  auto dev = p->CreateWg(runCtx);
  if (!dev) {
    textlog::Error("Creation of tunnel interface: %s failed, err: %s", device, dev.error().Message());
    cancelRun();
    return dev.error();
  }
  std::shared_ptr<WgDevice> wg = *dev;
  struct DeviceStopper {
    WgDevice& d;
    ~DeviceStopper() { d.Stop(); }
  } stopDevice{*wg};

  (void)osSpecificInit(wg->Name());

  if (auto err = p->RestoreBaseConfigFromFile()) {
    textlog::Error("Failed to restore base configuration from file, err:%s", err.Message());
  }

  ServerSettings settings;
  auto key = opts.keyPath.empty() ? keyfile::LoadControlAPIKey() : keyfile::LoadControlAPIKey(opts.keyPath);
  if (!key) {
    textlog::Error("Unable to start the server: %s", key.error().Message());
    cancelRun();
    return key.error();
  }
  settings.signatureKey = *key;
  if (!opts.certificatePath.empty()) settings.certificatePath = opts.certificatePath;
  auto srv = NewServer(p, std::to_string(port), settings);
  if (!srv) {
    textlog::Error("Unable to start the server: %s", srv.error().Message());
    cancelRun();
    return srv.error();
  }
  server controlAPI = std::move(*srv);

  if (pipe2(gEventPipe, O_CLOEXEC) != 0) {
    auto err = fileutil::SysError("pipe", "event pipe", errno);
    textlog::Error("%s", err.Message());
    cancelRun();
    return err;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // The exit signal of the background loops: the run context's end.
  auto [exitCtx, closeExit] = context::WithCancel(context::Background());
  std::atomic<bool> serverFailed{false};
  errors::Error serverErr;
  Joined dnsLoop{std::thread([&, exitCtx = exitCtx] {
    while (auto ev = dnsChange->Recv(exitCtx)) panicCrash([&] { p->ProcessDnsChangeEvent(*ev); });
  })};
  Joined gwLoop{std::thread([&, exitCtx = exitCtx] {
    while (auto ev = gwChange->Recv(exitCtx)) panicCrash([&] { p->ProcessGWChangeEvent(*ev); });
  })};
  Joined serverTask{std::thread([&] {
    auto err = serverStart(controlAPI);
    if (err && !err.Is(ErrServerClosed)) {
      textlog::Error("Server listen returned an error, err:%s", err.Message());
      serverErr = err;
      serverFailed = true;
    }
    postEvent(kEvServer);
  })};
  Joined cacheCleanup{std::thread([&, exitCtx = exitCtx] { p->BgDnsCacheCleanup(exitCtx); })};
  Joined deviceWatch{std::thread([&, runCtx = runCtx] {
    if (wg->WaitClosed(runCtx)) postEvent(kEvDevice);
  })};

  errors::Error result;
  char ev = 0;
  while (read(gEventPipe[0], &ev, 1) < 0 && errno == EINTR) {
  }
  switch (ev) {
    case kEvDevice:
      textlog::Info("Device related errors: %s", "{}");
      result = errors::Errorf("the WireGuard device {} closed: wait status {}", wg->Name(), wg->ExitStatus());
      break;
    case kEvServer:
      textlog::Info("Triggered by exit channel");
      serverTask.t.join();
      if (serverFailed) result = serverErr;
      else result = errors::New("the control API server ended");
      break;
    default:
      textlog::Info("Signal to stop: %s", strsignal(gSignal.load()));
      break;
  }

  // Nothing new may reach the provider while it is taken down: first the
  // control API stops taking requests and its handlers end, then the change
  // loops end, and only then does the clean-up run.
  controlAPI.StopAccepting();
  if (serverTask.t.joinable()) serverTask.t.join();
  EndLogEpisodes();
  textlog::Info("Control API stopped taking requests");
  closeExit();
  dnsChange->Close();
  gwChange->Close();
  dnsLoop.t.join();
  gwLoop.t.join();
  p->CleanupConfigs();
  cancelRun();
  wg->Stop();
  controlAPI.Shutdown();
  // The threads still running are joined on the way out.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  return result;
}

namespace {

// A failure that ends the service: in the log (when there is one) and on
// standard error, which the service manager keeps even when the log cannot
// be written (a full disk, say).
void reportFailure(const std::string& text) {
  fmt::print(stderr, "vekwgs: {}\n", text);
  std::fflush(stderr);
}

int runService(const std::string& prog, const std::vector<std::string>& args) {
  auto parsed = parseArgs(args);
  if (parsed.exitNow) {
    if (!parsed.errText.empty()) fmt::print(stderr, "{}\n", parsed.errText);
    fmt::print(stderr, "{}", usage(prog));
    return *parsed.exitNow;
  }
  const auto& cmd = parsed.cmd;
  // One service at a time: a second one (another port or device too) ends
  // here, before it has touched the log, the saved configuration's routes,
  // the device or its socket.
  std::optional<int> lock;
  if (!cmd.stopMode) {
    auto held = lockInstance();
    if (!held) {
      reportFailure(held.error().Message());
      return 1;
    }
    lock = *held;
  }
  if (auto err = setupLogging(serviceLogPath(cmd.port))) {
    fmt::print("Failed to set up logging: {}\n", err.Message());
    std::fflush(stdout);
    reportFailure("Failed to set up logging: " + err.Message());
    return 1;
  }
  DelTunnelsFromSavedConfig();
  errors::Error err;
  if (cmd.stopMode) {
    err = deleteInterfaceAPISock(kDefaultDeviceName);
  } else {
    err = StartTunnel(cmd.device, cmd.port);
  }
  if (err) {
    textlog::Error("%s", err.Message());
    reportFailure(err.Message());
  }
  textlog::Global().Close();
  return err ? 1 : 0;
}

}  // namespace

int serviceMain(const std::string& prog, const std::vector<std::string>& args) {
  // A peer that closes its end while we write to it (a TLS connection of a
  // local proxy to the gateway agent, say) must cost that connection only:
  // the write fails with EPIPE instead of the signal ending the service.
  // Children get the default back (exec resets every signal it starts).
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return runService(prog, args);
  } catch (const std::exception& e) {
    reportFailure(fmt::format("unexpected failure: {}", e.what()));
  } catch (...) {
    reportFailure("unexpected failure");
  }
  return 1;
}

}  // namespace vek::wgs
