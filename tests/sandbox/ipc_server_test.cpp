// The IPC server on its real socket, with the compiled stand-in desktop
// application as its peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/fileutil/fileutil.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/api/api.h"
#include "cmd/vek-admind/cmd/cmd.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/pac_config.h"
#include "cmd/vek-admind/ctxutil/ctxutil.h"
#include "cmd/vek-admind/ipc/server.h"
#include "cmd/vek-admind/logger/logger.h"
#include "cmd/vek-admind/state/ping_state.h"
#include "tests/unit/eventually.h"
#include "tests/sandbox/harness/command.h"
#include "tests/unit/login_callback.h"
#include "tests/unit/test_util.h"

namespace {

constexpr char kSocket[] = "/etc/korvathvek/tmp/vek.vekadmind";
constexpr char kAppDir[] = "/run/desktop-app";

// Waits (up to a generous bound, for slow machines) until the process has
// printed want; fails the test otherwise.
bool WaitForOutput(const sandbox::Process& p, const std::string& want) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (p.Output().find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "no \"" << want << "\" in:\n" << p.Output();
  return false;
}

// How often needle occurs in text.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The number of threads of process pid (0 once it has gone).
int ThreadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// The connection id of a stand-in's first instance, from its reply to
// "whoami".
std::string InstanceID(const sandbox::Process& p) {
  const std::string mark = "instance1: {\"type\":\"whoami\",\"data\":{\"data\":{\"client\":\"";
  if (!WaitForOutput(p, mark)) return "";
  std::string out = p.Output();
  return out.substr(out.find(mark) + mark.size(), 36);
}

class IPCServer : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(kAppDir);
    std::filesystem::permissions(kAppDir, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    // A file left by an earlier run sits where the socket goes.
    std::filesystem::create_directories("/etc/korvathvek/tmp");
    std::ofstream(kSocket) << "stale";

    ping_ = vek::state::NewPingState(std::chrono::hours(1));
    vek::ipc::ServerOptions opts = Options();
    opts.desktop_app_path = VEK_DESKTOP_STANDIN;
    server_ =
        vek::ipc::NewServer({std::string(vek::ipc::kServerID), std::string(vek::ipc::kAppSpace), "/etc/korvathvek/tmp"},
                            ping_, vek::system::NewService(), opts);
    server_->RegisterHandler(
        "ping", [](const context::Context&, const vek::ipc::Request&) { return vek::ipc::SuccessResponse("pong"); });
    server_->RegisterHandler("whoami", [](const context::Context& ctx, const vek::ipc::Request&) {
      auto uid = vek::ipc::PeerUID(ctx);
      return vek::ipc::SuccessResponse(json::Value{{"client", vek::ctxutil::GetIPCClientID(ctx)},
                                                   {"uid", uid ? int64_t{*uid} : -1},
                                                   {"reqIdLen", vek::ctxutil::GetRequestID(ctx).size()}});
    });
    server_->RegisterHandler("boom",
                             [](const context::Context&, const vek::ipc::Request&) -> vek::ipc::HandlerResponse {
                               throw std::runtime_error("handler failed");
                             });
    auto [ctx, cancel] = context::WithCancel(context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] { startErr_ = server_->Start(ctx_); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat st {};
    while (!(::stat(kSocket, &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0666) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(S_ISSOCK(st.st_mode)) << "the server did not replace the stale file with its socket";
    EXPECT_EQ(st.st_mode & 0777, 0666u);
  }

  void TearDown() override {
    cancel_();
    thread_.join();
    EXPECT_FALSE(startErr_) << startErr_.Message();
  }

  // True once the server no longer knows the instance connection id (after
  // a generous bound for slow machines: false).
  bool WaitGone(const std::string& id) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_->Send(ctx_, id, "user.change", nullptr).Message() != "client not found") {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The server's options for the fixture's tests (the desktop application's
  // path is set over them).
  virtual vek::ipc::ServerOptions Options() { return {}; }

  Result<sandbox::Process> StandIn(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{VEK_DESKTOP_STANDIN, "--admin", kSocket, "--listen",
                                  std::string(kAppDir) + "/" + name};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return sandbox::Process::Start(argv);
  }

  std::shared_ptr<vek::state::PingState> ping_;
  std::shared_ptr<vek::ipc::Server> server_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::thread thread_;
  errors::Error startErr_;
};

TEST_F(IPCServer, StandInConnectsIsDialledBackAndServed) {
  ASSERT_TRUE(ping_->Expired());
  auto app = StandIn(
      "app.sock", {"--request", "{\"type\":\"ping\",\"data\":{\"proxy\":\"\"}}", "--request", "{\"type\":\"whoami\"}"});
  ASSERT_TRUE(app) << app.error().Message();
  ASSERT_TRUE(WaitForOutput(*app, "admin: {\"type\":\"admin.connect\",\"data\":\"ok\"}\n"));
  ASSERT_TRUE(WaitForOutput(*app, "instance1: {\"type\":\"appInstance.connect\",\"data\":\"ok\"}\n"));
  ASSERT_TRUE(WaitForOutput(*app, "instance1: {\"type\":\"ping\",\"data\":{\"data\":\"pong\"}}\n"));
  EXPECT_FALSE(ping_->Expired()) << "the dial-back marks the application present";

  // The request's context names the instance connection and the peer's user.
  ASSERT_TRUE(WaitForOutput(*app, "instance1: {\"type\":\"whoami\",\"data\":{\"data\":{\"client\":\""));
  std::string out = app->Output();
  auto at = out.find("\"client\":\"") + 10;
  std::string id = out.substr(at, 36);
  EXPECT_NE(out.find("\"uid\":0,\"reqIdLen\":24}}}\n"), std::string::npos) << out;

  ASSERT_FALSE(server_->Send(ctx_, id, "authentication.response", json::Value{{"data", "code-1"}}));
  EXPECT_TRUE(
      WaitForOutput(*app, "instance1: {\"type\":\"authentication.response\",\"data\":{\"data\":\"code-1\"}}\n"));
  EXPECT_EQ(server_->Send(ctx_, "no-such-id", "user.change", nullptr).Message(), "client not found");

  // Once the application has gone, its id is no longer served.
  app->Stop();
  EXPECT_TRUE(WaitGone(id));
}

// Requests without a handler, handlers that throw, and the administration
// handshake on an instance connection all get error envelopes; the
// connection stays open for the next request. On the administration
// connection, a bad instance path or a method name gets no answer at all and
// the connection stays open for the handshake.
TEST_F(IPCServer, ErrorReplies) {
  auto app = StandIn("app.sock", {"--admin-request", "{\"type\":\"admin.connect\",\"data\":\"\"}", "--admin-request",
                                  "{\"type\":\"admin.connect\",\"data\":{\"path\":\"/x\"}}", "--admin-request",
                                  "{\"type\":\"admin.connect\"}", "--admin-request", "{\"type\":\"ping\"}", "--request",
                                  "{\"type\":\"no.such\",\"data\":{}}", "--request", "{\"type\":\"boom\"}", "--request",
                                  "{\"type\":\"admin.connect\",\"data\":\"/x\"}", "--request", "{\"type\":\"ping\"}"});
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_TRUE(
      WaitForOutput(*app, "instance1: {\"type\":\"no.such\",\"data\":{\"error\":\"unsupported event type\"}}\n"));
  EXPECT_TRUE(WaitForOutput(*app, "instance1: {\"type\":\"boom\",\"data\":{\"error\":\"internal server error\"}}\n"));
  EXPECT_TRUE(
      WaitForOutput(*app, "instance1: {\"type\":\"admin.connect\",\"data\":{\"error\":\"unsupported event type\"}}\n"));
  EXPECT_TRUE(WaitForOutput(*app, "instance1: {\"type\":\"ping\",\"data\":{\"data\":\"pong\"}}\n"));
  std::string out = app->Output();
  EXPECT_EQ(out.find("closed"), std::string::npos) << out;
  auto first = out.find("admin: ");
  EXPECT_EQ(out.substr(first, out.find('\n', first) - first + 1),
            "admin: {\"type\":\"admin.connect\",\"data\":\"ok\"}\n");
  EXPECT_EQ(out.find("admin: ", first + 1), std::string::npos) << "answered a bad administration frame:\n" << out;
}

// A handler that waits does not hold up the next request on the same
// connection: "slow" ends only after "release" has run.
TEST_F(IPCServer, RequestsRunConcurrently) {
  auto released = std::make_shared<std::promise<void>>();
  auto waiting = released->get_future().share();
  server_->RegisterHandler("slow", [waiting](const context::Context&, const vek::ipc::Request&) {
    if (waiting.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return vek::ipc::ErrorResponse("not released");
    return vek::ipc::SuccessResponse("slow done");
  });
  server_->RegisterHandler("release", [released](const context::Context&, const vek::ipc::Request&) {
    released->set_value();
    return vek::ipc::SuccessResponse("released");
  });
  auto app = StandIn("app.sock", {"--request", "{\"type\":\"slow\"}", "--request", "{\"type\":\"release\"}"});
  ASSERT_TRUE(app) << app.error().Message();
  // "slow" answers "slow done" only once "release" has been handled, so the
  // second request ran while the first was still waiting. The two replies may
  // then be written in either order.
  ASSERT_TRUE(WaitForOutput(*app, "instance1: {\"type\":\"slow\",\"data\":{\"data\":\"slow done\"}}\n"));
  ASSERT_TRUE(WaitForOutput(*app, "instance1: {\"type\":\"release\",\"data\":{\"data\":\"released\"}}\n"));
}

// A process that is not the desktop application (here the test program) is
// closed on before any frame is read, so no dial-back happens.
TEST_F(IPCServer, OtherExecutableIsRefused) {
  std::string own = std::string(kAppDir) + "/test.sock";
  auto ln = vek::ipc::ListenIPC(own);
  ASSERT_TRUE(ln) << ln.error().Message();
  auto conn = vek::ipc::DialIPC(kSocket, std::chrono::seconds(5));
  ASSERT_TRUE(conn) << conn.error().Message();
  std::string frame = "{\"type\":\"admin.connect\",\"data\":\"" + own + "\"}\f";
  (void)::send(conn->get(), frame.data(), frame.size(), MSG_NOSIGNAL);
  // The unread frame makes the close a reset; either way nothing came back.
  char buf[256];
  ssize_t n = ::read(conn->get(), buf, sizeof(buf));
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "the server answered a refused peer: " << n;
  pollfd pending{ln->get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the server dialled back a refused peer";
}

TEST_F(IPCServer, BroadcastReachesEveryInstance) {
  auto one = StandIn("one.sock");
  auto two = StandIn("two.sock", {"--connects", "2"});  // two instances over one administration connection
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_TRUE(two) << two.error().Message();
  ASSERT_TRUE(WaitForOutput(*one, "instance1: {\"type\":\"appInstance.connect\",\"data\":\"ok\"}\n"));
  ASSERT_TRUE(WaitForOutput(*two, "instance1: {\"type\":\"appInstance.connect\",\"data\":\"ok\"}\n"));
  ASSERT_TRUE(WaitForOutput(*two, "instance2: {\"type\":\"appInstance.connect\",\"data\":\"ok\"}\n"));

  server_->Broadcast(ctx_, "app.refresh", json::Value{{"data", "features_changed"}});
  server_->Broadcast(ctx_, "user.change", nullptr);
  for (auto [p, name] : {std::pair{&*one, "instance1"}, {&*two, "instance1"}, {&*two, "instance2"}}) {
    EXPECT_TRUE(WaitForOutput(
        *p, std::string(name) + ": {\"type\":\"app.refresh\",\"data\":{\"data\":\"features_changed\"}}\n"));
    EXPECT_TRUE(WaitForOutput(*p, std::string(name) + ": {\"type\":\"user.change\"}\n"));
  }
}

class IPCServerLogged : public IPCServer {
 protected:
  void SetUp() override {
    // Before the server starts, which takes its log then.
    ASSERT_FALSE(vek::logger::SetupLogger(false, kLog, "/run/ipc-log/network.log", "/run/ipc-log/features.log",
                                          "/run/ipc-log/api.log"));
    IPCServer::SetUp();
  }
  static constexpr char kLog[] = "/run/ipc-log/vek-admind.log";
};

// A socket that the test listens on and never accepts from, so that any
// connection the server makes to it stays pending and shows.
struct Target {
  std::string path;
  vek::ipc::Fd fd;
  bool Dialled() const {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }
};

Target ListenAs(const std::string& path, uid_t owner, mode_t mode) {
  ::unlink(path.c_str());
  auto ln = vek::ipc::ListenIPC(path);
  EXPECT_TRUE(ln) << ln.error().Message();
  EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return {path, ln ? std::move(*ln) : vek::ipc::Fd()};
}

// "admin.connect" from a desktop application (the stand-in, run as a plain
// user or as root) naming a socket that is not the application's own: a
// root-only socket, the session utility's and the updater's sockets and the
// utility's pointer, links to them, sockets of other users. Each is refused
// before it is dialled, so none of them ever sees a connection, and the
// user's own socket is still served.
TEST_F(IPCServerLogged, DialBackRefusesSocketsBeforeDialling) {
  constexpr uid_t kUser = 65534, kOther = 1000;
  const std::string rootDir = "/run/dial-root", userDir = "/run/dial-user", own = "/etc/korvathvek/tmp";
  std::filesystem::create_directories(rootDir);
  std::filesystem::create_directories(userDir);
  ASSERT_EQ(::chmod(rootDir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(userDir.c_str(), kUser, kUser), 0);
  std::vector<Target> targets;
  targets.push_back(ListenAs(rootDir + "/root.sock", 0, 0600));
  targets.push_back(ListenAs(rootDir + "/other.sock", kOther, 0666));
  targets.push_back(ListenAs(rootDir + "/nobody.sock", kUser, 0666));
  targets.push_back(ListenAs(own + "/korvath-vek-utilities.4242", 0, 0600));
  // An updater socket handed to the user: still this system's own.
  targets.push_back(ListenAs(own + "/korvath-vek-app-updater.4343", kUser, 0666));
  const std::string utility = targets[3].path, updater = targets[4].path;
  std::filesystem::remove(own + "/korvath-vek-utilities");
  std::filesystem::create_symlink(utility, own + "/korvath-vek-utilities");
  for (auto [name, to] : {std::pair{"to-root", targets[0].path}, {"to-utility", utility}, {"to-nobody", targets[2].path}}) {
    const std::string link = userDir + "/" + name;
    std::filesystem::remove(link);
    std::filesystem::create_symlink(to, link);
    ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
  }

  // The log file is opened by its first entry.
  vek::logger::ServerLogger()->Warn(ctx_, "dial-back cases follow");
  auto refusals = [&] { return Count(testutil::ReadAll(kLog), "\"msg\":\"refused instance socket"); };
  struct Case {
    uid_t uid;
    std::string path;
  };
  const Case cases[] = {
      {kUser, targets[0].path},         // root-only
      {kUser, " " + utility + "\n"},    // trimmed like any path
      {kUser, updater},                 // the user's, but the system's
      {kUser, userDir + "/to-root"},    // a link to a root-only socket
      {kUser, userDir + "/to-utility"},
      {kUser, userDir + "/to-nobody"},  // a link to the user's own socket
      {kUser, targets[1].path},         // another user's
      {0, utility},                     // root's own, but the system's
      {0, own + "/korvath-vek-utilities"},
      {0, updater},
      {0, targets[2].path},  // another user's socket for a root application
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + " " + c.path);
    const size_t before = refusals();
    auto app = sandbox::Process::Start(
        {VEK_DESKTOP_STANDIN, "--uid", std::to_string(c.uid), "--admin", kSocket, "--listen",
         std::string(kAppDir) + "/case" + std::to_string(++n) + ".sock", "--connects", "0", "--admin-request",
         json::Dump(json::Value{{"type", "admin.connect"}, {"data", c.path}})});
    ASSERT_TRUE(app) << app.error().Message();
    ASSERT_TRUE(WaitForOutput(*app, "admin: {\"type\":\"admin.connect\",\"data\":\"ok\"}\n"));
    (void)vek::testutil::Eventually([&] { return refusals() != before; }, std::chrono::seconds(60));
    ASSERT_EQ(refusals(), before + 1) << testutil::ReadAll(kLog);
    for (const auto& t : targets) EXPECT_FALSE(t.Dialled()) << "the server dialled " << t.path;
    EXPECT_EQ(app->Output().find("instance"), std::string::npos) << app->Output();
  }
  EXPECT_TRUE(ping_->Expired());

  // The user's own socket is dialled and served.
  auto app = sandbox::Process::Start({VEK_DESKTOP_STANDIN, "--uid", std::to_string(kUser), "--admin", kSocket,
                                      "--listen", std::string(kAppDir) + "/user.sock", "--request",
                                      "{\"type\":\"whoami\"}"});
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_TRUE(WaitForOutput(*app, "instance1: {\"type\":\"appInstance.connect\",\"data\":\"ok\"}\n"));
  EXPECT_TRUE(WaitForOutput(*app, "\"uid\":65534,"));
}

// The process runs out of descriptors while a connection waits: the accept
// loop pauses with a growing delay and logs one line for the whole episode,
// and accepts again once descriptors are free. Two episodes, two lines.
TEST_F(IPCServerLogged, AcceptBacksOffWhenOutOfDescriptors) {
  const std::string log = kLog;
  // The log file is opened by its first entry, before descriptors run out.
  vek::logger::ServerLogger()->Warn(ctx_, "descriptors run out next");
  // Read through a descriptor taken now: there are none to open later.
  int logFd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(logFd, 0) << std::strerror(errno);
  auto acceptErrors = [&] {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::pread(logFd, buf, sizeof(buf), static_cast<off_t>(text.size()))) > 0;)
      text.append(buf, static_cast<size_t>(n));
    return Count(text, "\"msg\":\"accept error\"");
  };
  // The sanitizer runtime of the test build needs a free descriptor to check
  // a type it has not met before and fails the check without one. So the
  // code that runs while descriptors are out runs once before: the accept
  // loop with a refused peer, and what the loop does on a failed accept.
  auto refused = [&](int conn) {
    timeval tv{20, 0};
    EXPECT_EQ(::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
    char byte;
    ssize_t n = ::read(conn, &byte, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "the connection was not served: " << n;
    ::close(conn);
  };
  auto dial = [&] {
    int conn = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(conn, 0) << std::strerror(errno);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, kSocket);
    EXPECT_EQ(::connect(conn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << std::strerror(errno);
    return conn;
  };
  refused(dial());
  vek::logger::ServerLogger()->Error(ctx_, "warm-up",
                                     {vek::logger::Error(fileutil::SysError("accept", kSocket, EMFILE))});
  (void)ctx_.WaitFor(std::chrono::milliseconds(1));

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  for (size_t episode = 1; episode <= 2; ++episode) {
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    // The one free descriptor becomes a connection that the server cannot
    // take, and the process has none left.
    int conn = dial();

    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (acceptErrors() < episode && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A while of failing accepts adds no further line.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t seen = acceptErrors();
    for (int fd : fillers) ::close(fd);
    // Checked only now: reporting a failure needs descriptors too.
    EXPECT_EQ(seen, episode);
    // Accepting again, the server takes the waiting connection, finds a
    // process that is not the desktop application and closes it.
    refused(conn);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(acceptErrors(), 2u);
  ::close(logFd);
}

// Two instances, one of which stops reading after its reply to "whoami".
class IPCServerStuckInstance : public IPCServer {
 protected:
  vek::ipc::ServerOptions Options() override {
    auto o = IPCServer::Options();
    o.write_timeout = WriteTimeout();
    return o;
  }
  virtual std::chrono::milliseconds WriteTimeout() { return std::chrono::seconds(60); }

  void Connect() {
    auto stuck = StandIn("stuck.sock", {"--request", "{\"type\":\"whoami\"}", "--stall-after", "2"});
    auto good = StandIn("good.sock");
    ASSERT_TRUE(stuck) << stuck.error().Message();
    ASSERT_TRUE(good) << good.error().Message();
    stuck_.emplace(std::move(*stuck));
    good_.emplace(std::move(*good));
    stuckID_ = InstanceID(*stuck_);
    ASSERT_EQ(stuckID_.size(), 36u);
    ASSERT_TRUE(WaitForOutput(*good_, "instance1: {\"type\":\"appInstance.connect\",\"data\":\"ok\"}\n"));
  }

  // Runs fn, which must not wait for the stuck instance; when it does, the
  // test fails and the stuck instance is killed so that fn can end.
  void WithoutWaiting(const std::function<void()>& fn) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "waited for an instance that does not read";
      stuck_->Stop();
    }
    done.get();
  }

  // Far more than the socket buffers for the stuck instance: 40 events of
  // 32 KiB, numbered "0:", "1:", ...
  void BroadcastBig() {
    for (int i = 0; i < kBigEvents; ++i)
      server_->Broadcast(ctx_, "app.refresh", json::Value{{"data", std::to_string(i) + ":" + kBig}});
  }
  static inline const std::string kBig = std::string(32 << 10, 'e');
  static constexpr int kBigEvents = 40;

  void TearDown() override {
    stuck_.reset();
    good_.reset();
    IPCServer::TearDown();
  }

  std::optional<sandbox::Process> stuck_, good_;
  std::string stuckID_;
};

TEST_F(IPCServerStuckInstance, BroadcastsPassAStuckInstance) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  WithoutWaiting([&] { BroadcastBig(); });
  EXPECT_TRUE(WaitForOutput(*good_, "instance1: {\"type\":\"app.refresh\",\"data\":{\"data\":\"" +
                                        std::to_string(kBigEvents - 1) + ":"));
  // Within its time limit the stuck instance is still served.
  EXPECT_FALSE(server_->Send(ctx_, stuckID_, "user.change", nullptr));
  EXPECT_EQ(stuck_->Output().find("closed"), std::string::npos) << stuck_->Output().substr(0, 2000);
}

class IPCServerShortWriteLimit : public IPCServerStuckInstance {
 protected:
  std::chrono::milliseconds WriteTimeout() override { return std::chrono::seconds(1); }
};

// An instance that does not take a frame within the time limit is dropped;
// the other instance is served on.
TEST_F(IPCServerShortWriteLimit, StuckInstanceIsDropped) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  WithoutWaiting([&] { BroadcastBig(); });
  EXPECT_TRUE(WaitForOutput(*stuck_, "instance1: closed\n"));
  EXPECT_TRUE(WaitGone(stuckID_));

  server_->Broadcast(ctx_, "user.change", nullptr);
  EXPECT_TRUE(WaitForOutput(*good_, "instance1: {\"type\":\"user.change\"}\n"));
  EXPECT_EQ(good_->Output().find("closed"), std::string::npos);
}

// The loopback HTTP server with the service's route table, pushing through
// the IPC server the way the service wires the two.
class IPCServerWithRoutes : public IPCServerStuckInstance {
 protected:
  void SetUp() override {
    IPCServerStuckInstance::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories("/run/routes");
    auto settings = vek::config::NewAdminConfigManager("/run/routes/vek-admind.json", nullptr);
    vek::config::AdminConfig cfg;
    cfg.orgName = "Acme";
    ASSERT_FALSE(settings->SetConfig(cfg));
    settings->SetRegistrationTrustProviderURL("https://tp.example.test/login");
    auto mux = vek::api::NewRoutes(vek::config::NewPACConfigManager("/run/routes/proxy.pac"), settings,
                                   vek::cmd::newIPCBroadcaster(server_),
                                   testutil::NewLoginCallback(
                                       settings, vek::config::NewTokenManager("/run/routes/tokens.json", std::string(64, 'a')),
                                       vek::auth::NewIPCSender(server_)));
    auto [ctx, cancel] = context::WithCancel(context::Background());
    httpCancel_ = cancel;
    http_ = vek::api::NewServer({}, std::move(mux));
    httpResult_ = std::async(std::launch::async, [this, ctx] { return http_->Start(ctx); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Get("/health") != "200" && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(Get("/health"), "200");
  }

  void TearDown() override {
    // The instances go first, so that nothing can hold up the HTTP server's
    // handlers when it stops.
    stuck_.reset();
    good_.reset();
    if (httpResult_.valid()) {
      httpCancel_();
      EXPECT_FALSE(httpResult_.get());
    }
    IPCServerStuckInstance::TearDown();
  }

  // The status of a GET on the loopback server, or curl's complaint.
  static std::string Get(const std::string& target) {
    auto r = sandbox::Run(
        {"curl", "-sS", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:8118" + target});
    if (!r) return r.error().Message();
    return r->Ok() ? r->out : r->Describe() + ": " + r->err;
  }

  std::unique_ptr<vek::api::Server> http_;
  context::CancelFunc httpCancel_;
  std::future<errors::Error> httpResult_;
};

TEST_F(IPCServerWithRoutes, CertUpdateReachesConnectedInstance) {
  auto app = StandIn("app.sock");
  ASSERT_TRUE(app) << app.error().Message();
  ASSERT_TRUE(WaitForOutput(*app, "instance1: {\"type\":\"appInstance.connect\",\"data\":\"ok\"}\n"));
  EXPECT_EQ(Get("/cert_update?cert_update_code=c%26d%3Ce"), "302");
  EXPECT_TRUE(WaitForOutput(*app, "instance1: {\"type\":\"certificate.update\",\"data\":{\"certUpdateCode\":"
                                  "\"c\\u0026d\\u003ce\",\"orgName\":\"Acme\"}}\n"));
  // Without a code nothing is pushed.
  EXPECT_EQ(Get("/cert_update"), "200");
  server_->Broadcast(ctx_, "user.change", nullptr);
  ASSERT_TRUE(WaitForOutput(*app, "instance1: {\"type\":\"user.change\"}\n"));
  EXPECT_EQ(Count(app->Output(), "certificate.update"), 1u);
}

// Certificate updates keep being answered while one instance does not read,
// and the instance that reads gets every one.
TEST_F(IPCServerWithRoutes, CertUpdatesPassAStuckInstance) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const int kUpdates = 20;  // 4 handler threads, 640 KiB for the stuck instance
  WithoutWaiting([&] {
    for (int i = 0; i < kUpdates; ++i) {
      std::string status = Get("/cert_update?cert_update_code=" + std::to_string(i) + "-" + kBig);
      if (status != "302") {
        ADD_FAILURE() << "update " << i << ": " << status;
        return;
      }
    }
  });
  EXPECT_TRUE(WaitForOutput(*good_, "\"certUpdateCode\":\"" + std::to_string(kUpdates - 1) + "-"));
  EXPECT_EQ(Count(good_->Output(), "\"type\":\"certificate.update\""), size_t(kUpdates));
}

// A uid of its own for a test that counts the threads of one user, so that
// other processes on the machine do not count against its limit.
uid_t FreshUID() {
  std::random_device rd;
  return 200000 + rd() % 1000000;
}

// A burst of pipelined requests at the server in a process of its own, held
// to a small process limit: the process lives, its threads stay few, and
// every request is answered, the ones beyond the workers and the queue at
// once with "server busy".
TEST(IPCServerLimits, BurstUnderProcessLimit) {
  const uid_t uid = FreshUID();
  const std::string dir = "/run/ipc-host";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
  const int kWorkers = 4, kQueue = 16, kFrames = 2000;
  auto host = sandbox::Process::Start({VEK_IPC_HOST, "--socket-dir", dir, "--desktop-app", VEK_DESKTOP_STANDIN,
                                       "--uid", std::to_string(uid), "--nproc", "24", "--workers",
                                       std::to_string(kWorkers), "--queue", std::to_string(kQueue), "--release",
                                       dir + "/release"});
  ASSERT_TRUE(host) << host.error().Message();
  const std::string socket = dir + "/vek.vekadmind";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(socket)) << host->Output();

  auto app = sandbox::Process::Start({VEK_DESKTOP_STANDIN, "--uid", std::to_string(uid), "--admin", socket,
                                      "--listen", dir + "/app.sock", "--request", "{\"type\":\"hold\"}",
                                      "--repeat", std::to_string(kFrames)});
  ASSERT_TRUE(app) << app.error().Message();
  const std::string busy = "instance1: {\"type\":\"hold\",\"data\":{\"error\":\"server busy\"}}\n";
  const std::string released = "instance1: {\"type\":\"hold\",\"data\":{\"data\":\"released\"}}\n";
  int maxThreads = 0;
  // Waits until done() holds, the server has gone, or a generous bound.
  auto watch = [&](const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && !host->Status() && std::chrono::steady_clock::now() < end) {
      maxThreads = std::max(maxThreads, ThreadsOf(host->Pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  // Every worker holds a request and the queue is full: the rest of the
  // burst is refused at once.
  watch([&] { return Count(app->Output(), busy) >= size_t(kFrames - kWorkers - kQueue); });
  ASSERT_FALSE(host->Status()) << "the server ended under the process limit:\n" << host->Output();
  std::ofstream(dir + "/release") << "go";
  watch([&] { return Count(app->Output(), busy) + Count(app->Output(), released) >= size_t(kFrames); });
  EXPECT_FALSE(host->Status()) << "the server ended under the process limit:\n" << host->Output();

  std::string out = app->Output();
  EXPECT_EQ(Count(out, busy) + Count(out, released), size_t(kFrames)) << "every request gets one reply";
  EXPECT_GE(Count(out, released), 1u);
  EXPECT_LE(Count(out, released), size_t(kWorkers + kQueue));
  EXPECT_EQ(out.find("closed"), std::string::npos) << "the instance was dropped";
  EXPECT_LE(maxThreads, kWorkers + 8);
}

}  // namespace
