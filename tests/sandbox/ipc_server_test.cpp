// The IPC server on its real socket, with the compiled stand-in desktop
// application as its peer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "cmd/common/system/system.h"
#include "cmd/vek-admind/ctxutil/ctxutil.h"
#include "cmd/vek-admind/ipc/server.h"
#include "cmd/vek-admind/state/ping_state.h"
#include "tests/sandbox/harness/command.h"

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

class IPCServer : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(kAppDir);
    std::filesystem::permissions(kAppDir, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    // A file left by an earlier run sits where the socket goes.
    std::filesystem::create_directories("/etc/korvathvek/tmp");
    std::ofstream(kSocket) << "stale";

    ping_ = vek::state::NewPingState(std::chrono::hours(1));
    vek::ipc::ServerOptions opts;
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
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  errors::Error err;
  while ((err = server_->Send(ctx_, id, "user.change", nullptr)).Message() != "client not found" &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(err.Message(), "client not found");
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

// The stand-in announces a socket that it listens on as another user: the
// server dials it, sees the owner on the connected socket and hangs up
// without entering an instance.
TEST_F(IPCServer, DialBackSocketOfAnotherUserIsRefused) {
  auto app = StandIn("nobody.sock", {"--listen-euid", "65534"});
  ASSERT_TRUE(app) << app.error().Message();
  ASSERT_TRUE(WaitForOutput(*app, "admin: {\"type\":\"admin.connect\",\"data\":\"ok\"}\n"));
  ASSERT_TRUE(WaitForOutput(*app, "instance1: closed\n"));
  EXPECT_EQ(app->Output().find("appInstance.connect"), std::string::npos) << app->Output();
  EXPECT_TRUE(ping_->Expired());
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

}  // namespace
