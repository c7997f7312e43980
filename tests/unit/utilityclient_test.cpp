// The session utility's client against a line server of the test on a unix
// socket behind a pointer symlink, as the utility publishes its own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "base/io/fd.h"
#include "base/json/json.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/internal/utilityclient/utilityclient.h"
#include "tests/unit/eventually.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vek::testutil::Eventually;
using vek::utilityclient::Options;

// The tunnel service: counts deletions; with a gate, each deletion waits
// until the gate opens (or its context ends) and then gives err.
struct FakeTunnel : vek::tunnel::Service {
  errors::Error DeleteConfig(const context::Context& ctx) override {
    std::unique_lock lk(mu);
    ++calls;
    cv.notify_all();
    while (gated && !ctx.Done()) {
      cv.wait_for(lk, 5ms);
    }
    return err;
  }
  void Open() {
    std::lock_guard lk(mu);
    gated = false;
    cv.notify_all();
  }
  int Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool gated = false;
  int calls = 0;
  errors::Error err;
};

// The IPC server as far as the client uses it: the broadcasts.
struct FakeIPCServer : vek::ipc::Server {
  void Broadcast(const context::Context&, const std::string& event, const json::Value& message) override {
    std::lock_guard lk(mu);
    events.push_back(event + " " + json::Dump(message));
  }
  void RegisterHandler(const vek::ipc::InstanceEvent&, vek::ipc::Handler) override {}
  errors::Error Send(const context::Context&, const std::string&, const std::string&, const json::Value&) override {
    return {};
  }
  errors::Error Start(const context::Context&) override { return {}; }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
};

// A listening unix stream socket at path.
class LineServer {
 public:
  explicit LineServer(std::string path) : path_(std::move(path)) {
    fd_ = io::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    EXPECT_LT(path_.size(), sizeof sa.sun_path);
    std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path_;
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
  }
  ~LineServer() { ::unlink(path_.c_str()); }

  // The next connection, or an empty Fd after a while.
  io::Fd Accept() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return {};
    return io::Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  std::string path_;
  io::Fd fd_;
};

// One line from fd without its line feed; empty after a while.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return line;
    if (::read(fd, &c, 1) != 1) return line;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

void Write(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// True once the peer has read everything written on fd.
bool Drained(int fd) {
  return Eventually([fd] {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
  });
}

// HMAC-SHA-256 in base64, computed here apart from the client's code.
std::string Mac(const std::string& key, const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out, &len);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');  // with room for the NUL it writes
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), out, static_cast<int>(len));
  b64.resize(static_cast<size_t>(n));
  return b64;
}

class UtilityClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(hardwareID_->Load());
  }

  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  std::unique_ptr<vek::utilityclient::service> NewClient(int maxRetries = 1, Options o = {.retryInterval = 10ms}) {
    return std::make_unique<vek::utilityclient::service>(maxRetries, tunnel_, hardwareID_, ipc_, pointer_,
                                                         Path("korvath-vek-utilities.current"), o);
  }

  // A client connected to a fresh server behind the pointer; peer_ is the
  // server's end.
  std::unique_ptr<vek::utilityclient::service> Connected() {
    server_ = std::make_unique<LineServer>(Path("sock." + std::to_string(++servers_)));
    fs::remove(pointer_);
    fs::create_symlink(Path("sock." + std::to_string(servers_)), pointer_);
    auto c = NewClient();
    auto err = c->ConnectWithRetry(ctx_);
    EXPECT_FALSE(err) << err.Message();
    peer_ = server_->Accept();
    EXPECT_TRUE(peer_);
    return c;
  }

  std::vector<std::string> Received() {
    std::vector<std::string> out;
    for (auto& e : log_.With("VEK Utility: Received message from utility")) out.push_back(e.value("method", ""));
    return out;
  }

  testutil::TempDir dir_{"utilityclient"};
  vek::testutil::LogCapture log_;
  context::Context ctx_;
  std::string pointer_ = Path("korvath-vek-utilities");
  std::shared_ptr<vek::config::HardwareIDConfigManager> hardwareID_ =
      vek::config::NewHardwareIDConfigManager(Path("hardware-id"));
  std::shared_ptr<FakeTunnel> tunnel_ = std::make_shared<FakeTunnel>();
  std::shared_ptr<FakeIPCServer> ipc_ = std::make_shared<FakeIPCServer>();
  std::unique_ptr<LineServer> server_;
  io::Fd peer_;
  int servers_ = 0;
};

// The pointer names the socket: absolute and relative targets, the pointer
// itself when it is no link; a dangling link is a failed attempt.
TEST_F(UtilityClient, FindsTheSocketThroughThePointer) {
  fs::create_directories(Path("sub"));
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;  // the socket dialled, a server listens there
    bool listening;
  };
  const std::string sock = Path("sub/korvath-vek-utilities.42");
  std::vector<Case> cases{
      {"no pointer", [] {}, pointer_, true},
      {"absolute target", [&] { fs::create_symlink(sock, pointer_); }, sock, true},
      {"relative target", [&] { fs::create_symlink("sub/korvath-vek-utilities.42", pointer_); }, sock, true},
      {"dotted relative target", [&] { fs::create_symlink("./sub/../sub/korvath-vek-utilities.42", pointer_); }, sock,
       true},
      {"dangling pointer", [&] { fs::create_symlink(Path("sub/gone"), pointer_); }, Path("sub/gone"), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pointer_);
    c.setup();
    auto client = NewClient();
    EXPECT_EQ(client->resolveIPCPath(ctx_), c.want);
    std::unique_ptr<LineServer> server;
    if (c.listening) server = std::make_unique<LineServer>(c.want);
    auto err = client->ConnectWithRetry(ctx_);
    if (c.listening) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(server->Accept());
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message().rfind("failed to connect to utility after maximum retries: failed to create connection "
                                    "to " + c.want + ": failed to dial unix socket: ",
                                    0),
                0u)
          << err.Message();
    }
    client.reset();
    fs::remove(pointer_);
  }
  EXPECT_TRUE(log_.Has("VEK Utility: Failed to read Unix socket symlink, falling back to default socket path"));
}

// Every attempt fails and is logged; after the last one the error names the
// last failure. A server that appears between attempts is reached.
TEST_F(UtilityClient, RetriesUpToTheLimit) {
  auto client = NewClient(3);
  auto err = client->ConnectWithRetry(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to connect to utility after maximum retries: failed to create connection to " +
                                    pointer_ + ": failed to dial unix socket: ",
                                0),
            0u)
      << err.Message();
  auto failures = log_.With("failed to connect to utility, retrying in 5s");
  ASSERT_EQ(failures.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(failures[i]["level"], "error");
    EXPECT_EQ(failures[i]["attempt"], i + 1);
    EXPECT_EQ(failures[i]["max_retries"], 3);
    EXPECT_NE(failures[i].value("error", "").find("failed to dial unix socket"), std::string::npos);
  }

  // Late publication: the socket appears after the first failure.
  auto late = NewClient(5, {.retryInterval = 20ms});
  std::unique_ptr<LineServer> server;
  std::thread publisher([&] {
    ASSERT_TRUE(Eventually([&] { return log_.With("failed to connect to utility, retrying in 5s").size() >= 4; }));
    server = std::make_unique<LineServer>(Path("late.sock"));
    fs::create_symlink(Path("late.sock"), pointer_);
  });
  auto lateErr = late->ConnectWithRetry(ctx_);
  publisher.join();
  EXPECT_FALSE(lateErr) << lateErr.Message();
  EXPECT_TRUE(log_.Has("VEK Utility: Connected"));
  EXPECT_TRUE(log_.Has("Connected to utility"));
  // Connected: no further attempt.
  EXPECT_FALSE(late->ConnectWithRetry(ctx_));
}

// A cancelled context ends the pause between attempts.
TEST_F(UtilityClient, CancellationEndsTheWait) {
  auto client = NewClient(5, {.retryInterval = std::chrono::hours(1)});
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(Eventually([&] { return log_.Has("failed to connect to utility, retrying in 5s"); }));
    cancel();
  });
  auto err = client->ConnectWithRetry(ctx);
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "retry aborted due to context cancellation: context canceled");
  EXPECT_TRUE(err.Is(context::Canceled));
}

TEST_F(UtilityClient, SendNeedsAConnection) {
  auto client = NewClient();
  auto err = client->Send(ctx_, "servicetunnel.connected", json::Value{{"tunnelName", "t1"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unable send command, not connected to utility");
  err = client->StartUserDetection(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "error while sending detectuser.start command error: unable send command, not connected to utility");
}

// The lines as the utility checks them: keys in order, "parameters" only
// when there are some, the code over ts and method keyed with the base64
// decoding of the file's utility id.
TEST_F(UtilityClient, SendsSignedLines) {
  auto client = Connected();
  ASSERT_TRUE(peer_);
  ASSERT_FALSE(client->Send(ctx_, "servicetunnel.connected", json::Value{{"tunnelName", "t<1>"}}));
  ASSERT_FALSE(client->StartUserDetection(ctx_));
  ASSERT_FALSE(client->Send(ctx_, "servicetunnel.disconnected", json::Value::object()));

  auto file = json::Parse(testutil::ReadAll(Path("hardware-id")));
  ASSERT_TRUE(file);
  auto key = encoding::DecodeBase64((*file)["utilityId"].get<std::string>());
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 36u);  // the UUID text

  struct Want {
    std::string method;
    std::vector<std::string> keys;
    std::string parameters;
  };
  for (const Want& w : std::vector<Want>{
           {"servicetunnel.connected", {"method", "ts", "mac", "parameters"}, R"({"tunnelName":"t\u003c1\u003e"})"},
           {"detectuser.start", {"method", "ts", "mac"}, ""},
           {"servicetunnel.disconnected", {"method", "ts", "mac"}, ""}}) {
    SCOPED_TRACE(w.method);
    const std::string line = ReadLine(peer_.get());
    auto v = json::Parse(line);
    ASSERT_TRUE(v) << line;
    std::vector<std::string> keys;
    for (auto& [k, _] : v->items()) keys.push_back(k);
    EXPECT_EQ(keys, w.keys);
    EXPECT_EQ((*v)["method"], w.method);
    ASSERT_TRUE((*v)["ts"].is_number_integer());
    const int64_t ts = (*v)["ts"].get<int64_t>();
    EXPECT_NEAR(static_cast<double>(ts), static_cast<double>(::time(nullptr)), 3600);
    EXPECT_EQ((*v)["mac"], Mac(*key, std::to_string(ts) + "\n" + w.method));
    if (!w.parameters.empty()) EXPECT_NE(line.find(w.parameters), std::string::npos) << line;
  }
  auto sent = log_.With("VEK Utility: Sent command");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["has_parameters"], true);
  EXPECT_EQ(sent[1]["method"], "detectuser.start");
  EXPECT_EQ(sent[1]["has_parameters"], false);

  // Parameters that are not an object cannot be encoded as a map.
  auto err = client->Send(ctx_, "servicetunnel.connected", json::Value::array({1}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("VEK Utility: Failed to marshal request: ", 0), 0u) << err.Message();
}

// The key: the decoding of an id that is base64, else the id's own bytes.
TEST_F(UtilityClient, CodeKeyIsTheDecodedIdWhenItDecodes) {
  struct Case {
    std::string id, key;
  };
  for (const Case& c : std::vector<Case>{{"a2V5", "key"},
                                         {"0b0f6a84-4d5e-4c1e-9a43-2b7e8d0c1f55", "0b0f6a84-4d5e-4c1e-9a43-2b7e8d0c1f55"},
                                         {"a2V5=", "a2V5="},
                                         {"", ""}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(vek::utilityclient::hmacFor(1700000000, "detectuser.start", c.id),
              Mac(c.key, "1700000000\ndetectuser.start"));
  }
}

// Lines in one read, a line over two reads, blank lines; replies warn; what
// is not a message with a method is dropped without a word.
TEST_F(UtilityClient, SplitsAndHandlesLines) {
  auto client = Connected();
  ASSERT_TRUE(peer_);
  Write(peer_.get(), "{\"method\":\"A\"}\n  {\"method\":\"B\"}\r\n\n \t\n");
  ASSERT_TRUE(Drained(peer_.get()));
  Write(peer_.get(), "{\"meth");
  ASSERT_TRUE(Drained(peer_.get()));
  Write(peer_.get(), "od\":\"User Logoff Monitor Started\"}\n");
  Write(peer_.get(),
        "not json\n[1]\n{}\n{\"method\":5}\n{\"method\":\"\"}\n\"user.logout\"\n{\"method\":\"Event Logged\",\"x\":1}\n");
  // Each message's warning follows its "Received" line.
  ASSERT_TRUE(Eventually([&] { return log_.With("method not found").size() >= 4; }));
  EXPECT_EQ(Received(), (std::vector<std::string>{"A", "B", "User Logoff Monitor Started", "Event Logged"}));
  auto warnings = log_.With("method not found");
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[2]["level"], "warn");
  EXPECT_EQ(warnings[2]["method"], "User Logoff Monitor Started");
  EXPECT_EQ(tunnel_->Calls(), 0);
}

// "user.logout": the broadcast goes out at once, while the deletion is still
// running, and the deletion's failure is logged. Logouts during a deletion
// are folded into one more deletion.
TEST_F(UtilityClient, UserLogoutDeletesAndBroadcasts) {
  tunnel_->gated = true;
  tunnel_->err = errors::New("error while deleting config: boom");
  auto client = Connected();
  ASSERT_TRUE(peer_);
  Write(peer_.get(), "{\"method\":\"user.logout\"}\n");
  ASSERT_TRUE(Eventually([&] { return ipc_->Events().size() == 1; }));
  EXPECT_EQ(ipc_->Events()[0], "user.change null");
  ASSERT_TRUE(Eventually([&] { return tunnel_->Calls() == 1; }));
  EXPECT_TRUE(log_.Has("VEK Utility: User change detected, cleaning up tunnels"));

  std::string burst;
  for (int i = 0; i < 50; ++i) burst += "{\"method\":\"user.logout\"}\n";
  Write(peer_.get(), burst);
  ASSERT_TRUE(Eventually([&] { return ipc_->Events().size() == 51; }));
  EXPECT_EQ(tunnel_->Calls(), 1);
  tunnel_->Open();
  ASSERT_TRUE(Eventually([&] { return log_.With("VEK Utility: Failed to delete tunnel config on user change").size() == 2; }));
  EXPECT_EQ(tunnel_->Calls(), 2);
  EXPECT_EQ(log_.With("VEK Utility: Failed to delete tunnel config on user change")[0]["error"],
            "error while deleting config: boom");
}

// A deletion still waiting when the client goes is cancelled, and the
// client's destruction waits for it and for the read loop.
TEST_F(UtilityClient, DestructionEndsTheTasks) {
  tunnel_->gated = true;
  auto client = Connected();
  ASSERT_TRUE(peer_);
  Write(peer_.get(), "{\"method\":\"user.logout\"}\n");
  ASSERT_TRUE(Eventually([&] { return tunnel_->Calls() == 1; }));
  client.reset();
  EXPECT_TRUE(log_.Has("VEK Utility: Disconnected"));
  char c;
  EXPECT_EQ(::read(peer_.get(), &c, 1), 0) << "the connection is closed";
}

// The peer closes: the client is disconnected and says so; a half line of
// the old connection does not join the first line of the next one.
TEST_F(UtilityClient, PeerCloseDisconnects) {
  auto client = Connected();
  ASSERT_TRUE(peer_);
  Write(peer_.get(), "{\"method\":\"half");
  ASSERT_TRUE(Drained(peer_.get()));
  peer_.reset();
  ASSERT_TRUE(Eventually([&] { return log_.Has("VEK Utility: Disconnected"); }));
  EXPECT_TRUE(log_.Has("VEK Utility: connection closed by peer"));
  auto err = client->Send(ctx_, "servicetunnel.connected", json::Value{{"tunnelName", "t1"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unable send command, not connected to utility");

  LineServer next(Path("next.sock"));
  fs::remove(pointer_);
  fs::create_symlink(Path("next.sock"), pointer_);
  ASSERT_FALSE(client->ConnectWithRetry(ctx_));
  io::Fd peer = next.Accept();
  ASSERT_TRUE(peer);
  Write(peer.get(), "x\"}\n{\"method\":\"fresh\"}\n");
  ASSERT_TRUE(Eventually([&] { return !Received().empty(); }));
  EXPECT_EQ(Received(), std::vector<std::string>{"fresh"});
  EXPECT_FALSE(client->Send(ctx_, "servicetunnel.connected", json::Value{{"tunnelName", "t1"}}));
  EXPECT_NE(ReadLine(peer.get()).find("\"servicetunnel.connected\""), std::string::npos);
}

// A flood of lines is read through; the link still carries requests.
TEST_F(UtilityClient, FloodOfLines) {
  auto client = Connected();
  ASSERT_TRUE(peer_);
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += "{\"method\":\"Event Logged\"}\n";
  flood += "{\"method\":\"last\"}\n";
  std::thread writer([&] { Write(peer_.get(), flood); });
  ASSERT_FALSE(client->Send(ctx_, "servicetunnel.connected", json::Value{{"tunnelName", "t1"}}));
  writer.join();
  ASSERT_TRUE(Eventually([&] { return log_.Has("VEK Utility: Received message from utility") &&
                                      log_.With("method not found").size() == 1001; }, 20s));
  EXPECT_EQ(Received().back(), "last");
  EXPECT_NE(ReadLine(peer_.get()).find("\"servicetunnel.connected\""), std::string::npos);
}

// Bytes without a line feed are not kept without bound: past the line limit
// the connection ends with a read error.
TEST_F(UtilityClient, EndlessLineEndsTheConnection) {
  auto client = Connected();
  ASSERT_TRUE(peer_);
  std::thread writer([fd = peer_.get()] {
    const std::string chunk(64 << 10, 'x');
    for (size_t sent = 0; sent < (10u << 20);) {
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the client has closed its end
      sent += static_cast<size_t>(n);
    }
  });
  ASSERT_TRUE(Eventually([&] { return log_.Has("VEK Utility: Disconnected"); }, 20s));
  writer.join();
  auto errs = log_.With("VEK Utility: read error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["error"], "line too long");
  EXPECT_TRUE(client->Send(ctx_, "detectuser.start", nullptr));
}

// A utility that stops reading while a request line is on its way (one line
// far larger than the socket buffers, so it cannot go out whole).
class UtilityClientStalled : public UtilityClient {
 protected:
  std::unique_ptr<vek::utilityclient::service> ConnectedWith(Options o) {
    server_ = std::make_unique<LineServer>(Path("stalled.sock"));
    fs::remove(pointer_);
    fs::create_symlink(Path("stalled.sock"), pointer_);
    auto c = NewClient(1, o);
    EXPECT_FALSE(c->ConnectWithRetry(ctx_));
    peer_ = server_->Accept();
    EXPECT_TRUE(peer_);
    return c;
  }

  // Starts a Send of the big line; its result comes through the future.
  std::future<errors::Error> SendBig(vek::utilityclient::service& c) {
    return std::async(std::launch::async, [this, &c] {
      return c.Send(ctx_, "servicetunnel.connected", json::Value{{"tunnelName", std::string(4 << 20, 't')}});
    });
  }

  // True when the send ended within a generous bound; otherwise the test
  // fails and the peer is closed, which ends the send.
  bool Ends(std::future<errors::Error>& sent) {
    if (sent.wait_for(30s) == std::future_status::ready) return true;
    ADD_FAILURE() << "the send waits for a utility that does not read";
    peer_.reset();
    return false;
  }

  // Bytes that have arrived at the utility and wait to be read.
  size_t Arrived() {
    int n = 0;
    return ::ioctl(peer_.get(), FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
  }
};

// The line does not go out within the write time-out: the send fails, the
// connection (which now holds part of a line) is dropped, and later sends
// say the client is not connected instead of waiting.
TEST_F(UtilityClientStalled, SendGivesUpAndDropsTheConnection) {
  auto client = ConnectedWith({.retryInterval = 10ms, .writeTimeout = 300ms});
  ASSERT_TRUE(peer_);
  auto sent = SendBig(*client);
  ASSERT_TRUE(Ends(sent));
  auto err = sent.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "VEK Utility: Error sending command: write: i/o timeout");
  EXPECT_TRUE(Eventually([&] { return log_.Has("VEK Utility: Disconnected"); }, 20s));
  auto next = std::async(std::launch::async, [&] { return client->Send(ctx_, "detectuser.start", nullptr); });
  ASSERT_TRUE(Ends(next));
  EXPECT_EQ(next.get().Message(), "unable send command, not connected to utility");
  // The peer sees the end of the connection.
  char buf[65536];
  ssize_t n;
  while ((n = ::read(peer_.get(), buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, 0);
}

// The utility ends its side while a send waits for it: the read loop's
// clean-up is not held up by the waiting send, and ends it.
TEST_F(UtilityClientStalled, PeerEndEndsAWaitingSend) {
  auto client = ConnectedWith({.retryInterval = 10ms, .writeTimeout = 600s});
  ASSERT_TRUE(peer_);
  auto sent = SendBig(*client);
  // Part of the line has arrived: the send is under way and cannot finish.
  ASSERT_TRUE(Eventually([&] { return Arrived() > 0; }, 20s));
  ASSERT_EQ(::shutdown(peer_.get(), SHUT_WR), 0);
  EXPECT_TRUE(Eventually([&] { return log_.Has("VEK Utility: Disconnected"); }, 20s));
  ASSERT_TRUE(Ends(sent));
  auto err = sent.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("VEK Utility: Error sending command: write: ")) << err.Message();
}

}  // namespace
