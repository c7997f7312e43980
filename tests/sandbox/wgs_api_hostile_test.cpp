// The control API under hostile input and load, as a local user without the
// signature key meets it: oversized and malformed requests, connections that
// never finish their handshake or head, floods beyond the connection cap and
// the descriptor limit, and large bodies that nobody signed. Some cases run
// the server in this process with short deadlines, the others the vekwgs
// program itself.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "base/httpdate/httpdate.h"
#include "base/json/json.h"
#include "cmd/vekwgs/server.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/vekwgs_service.h"
#include "tests/unit/wgs_null_provider.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace vek::wgs;

const std::string kKey = "Mn4bVc7xZl1kJh3gFd";  // 18 characters

// A client that writes whatever bytes it is given, over TLS or plain TCP,
// every step bounded in time.
class RawClient {
 public:
  explicit RawClient(bool handshake = true) : stream_(io_, ctx_) {
    beast_ec ec;
    stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), 8119}, ec);
    connected_ = !ec;
    if (connected_ && handshake) {
      handshook_ = Run([&](auto done) { stream_.async_handshake(ssl::stream_base::client, done); }, 10s);
    }
  }

  bool connected() const { return connected_; }
  bool handshook() const { return handshook_; }

  // False when the server ended the connection (or the time ran out).
  bool Send(const std::string& bytes, std::chrono::milliseconds limit = 10s) {
    return Run([&](auto done) { asio::async_write(stream_, asio::buffer(bytes), done); }, limit);
  }
  // What arrives until the server closes, or until limit.
  struct Read {
    std::string data;
    bool closed = false;  // the server ended the connection
  };
  Read ReadUntilClosed(std::chrono::milliseconds limit, bool plain = false) {
    Read r;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = ReadSome(until, plain);
      if (!got) return r;
      r.data += got->data;
      if (got->closed) {
        r.closed = true;
        return r;
      }
    }
  }

  // The first reply: its head and a body of the announced length.
  std::string ReadReply(std::chrono::milliseconds limit = 10s) {
    std::string data;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = data.find("Content-Length: ");
        size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(data.substr(cl + 16));
        if (data.size() >= end + 4 + len) return data.substr(0, end + 4 + len);
      }
      auto got = ReadSome(until, false);
      if (!got) return data;
      data += got->data;
      if (got->closed) return data;
    }
  }

 private:
  using beast_ec = boost::system::error_code;
  template <class Start>
  bool Run(Start start, std::chrono::milliseconds limit) {
    return Run(start, std::chrono::steady_clock::now() + limit);
  }
  template <class Start>
  bool Run(Start start, std::chrono::steady_clock::time_point until) {
    bool done = false;
    beast_ec err;
    start([&](beast_ec ec, auto&&...) {
      err = ec;
      done = true;
    });
    io_.restart();
    io_.run_until(until);
    if (!done) {
      stream_.next_layer().cancel();
      io_.restart();
      io_.run();
      return false;
    }
    return !err;
  }

  // One read (of the TLS stream, or of the socket beneath it) that ends by
  // until; nullopt when the time ran out.
  std::optional<Read> ReadSome(std::chrono::steady_clock::time_point until, bool plain) {
    char buf[16384];
    Read r;
    size_t got = 0;
    auto onRead = [&](auto done) {
      return [&, done](beast_ec ec, size_t n) mutable {
        r.closed = static_cast<bool>(ec);  // end of stream, or the connection failed
        got = n;
        done(beast_ec{});
      };
    };
    bool ok = Run(
        [&](auto done) {
          if (plain) stream_.next_layer().async_read_some(asio::buffer(buf), onRead(done));
          else stream_.async_read_some(asio::buffer(buf), onRead(done));
        },
        until);
    if (!ok) return std::nullopt;
    r.data.assign(buf, got);
    return r;
  }

  asio::io_context io_;
  ssl::context ctx_{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream_;
  bool connected_ = false, handshook_ = false;
};

std::string SignedHead(const std::string& key, const std::string& method, const std::string& path,
                       const std::string& extra = "") {
  const std::string date = httpdate::Format();
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8119\r\nDate: " + date +
         "\r\nAuthorization: Signature keyId=\"KeyId\",algorithm=\"hmac-sha256\",headers=\"date\",signature=\"" +
         sandbox::HmacSHA256Base64(key, "date: " + date) + "\"\r\n" + extra + "\r\n";
}

int StatusOf(const std::string& reply) {
  if (!reply.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(reply.c_str() + 9);
}

std::string BodyOf(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

bool Listening() {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), 8119}, ec);
  return !ec;
}

// The server in this process, with the settings a test gives it.
class Running {
 public:
  explicit Running(ServerSettings settings) {
    settings.signatureKey = kKey;
    auto s = NewServer(std::make_shared<testutil::NullProvider>(), "8119", std::move(settings));
    if (!s) throw std::runtime_error(s.error().Message());
    srv_.emplace(std::move(*s));
    thread_ = std::thread([this] { result_ = serverStart(*srv_); });
    for (int i = 0; i < 500 && !Listening(); ++i) std::this_thread::sleep_for(20ms);
  }
  ~Running() {
    srv_->Shutdown();
    thread_.join();
  }
  server& get() { return *srv_; }
  std::thread& thread() { return thread_; }
  errors::Error result() const { return result_; }

 private:
  std::optional<server> srv_;
  std::thread thread_;
  errors::Error result_;
};

int ThreadsOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(WgsAPIHostile, SilentConnectionsAreClosedAtTheirDeadline) {
  ServerSettings s;
  s.handshakeTimeout = 300ms;
  s.headerTimeout = 300ms;
  Running server(s);
  const int threadsBefore = ThreadsOf("self");

  // No handshake at all; a handshake and no head; a head that trickles in,
  // one byte at a time, never finished.
  RawClient noHandshake(false);
  ASSERT_TRUE(noHandshake.connected());
  RawClient noHead;
  ASSERT_TRUE(noHead.handshook());
  RawClient trickle;
  ASSERT_TRUE(trickle.handshook());
  std::vector<std::unique_ptr<RawClient>> many;
  for (int i = 0; i < 50; ++i) many.push_back(std::make_unique<RawClient>(false));
  // Silent connections cost no thread each.
  EXPECT_LE(ThreadsOf("self"), threadsBefore + 2);

  EXPECT_TRUE(noHandshake.ReadUntilClosed(10s, true).closed);
  EXPECT_TRUE(noHead.ReadUntilClosed(10s).closed);
  const std::string head = "GET /tun/testme HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  bool ended = !trickle.Send(head);
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = !trickle.Send("a", 2s);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended || trickle.ReadUntilClosed(10s).closed);
  for (auto& c : many) EXPECT_TRUE(c->ReadUntilClosed(10s, true).closed);

  // A kept-alive connection gets its reply and is closed when it then stays
  // silent.
  RawClient keep;
  ASSERT_TRUE(keep.Send(SignedHead(kKey, "GET", "/tun/testme")));
  std::string reply = keep.ReadReply();
  EXPECT_EQ(StatusOf(reply), 200) << reply;
  EXPECT_EQ(BodyOf(reply), "korvath-vek-wgs v1.0.0");
  EXPECT_TRUE(keep.ReadUntilClosed(10s).closed);
}

TEST(WgsAPIHostile, ConnectionsBeyondTheCapMakeRoomForSignedRequests) {
  ServerSettings s;
  s.maxConnections = 16;
  Running server(s);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(std::make_unique<RawClient>(i % 2 == 0));
    if (i == 50) {
      // Also one in the middle of the flood.
      RawClient c;
      ASSERT_TRUE(c.Send(SignedHead(kKey, "GET", "/tun/tunnelstatus")));
      EXPECT_EQ(StatusOf(c.ReadReply()), 200);
    }
  }
  RawClient c;
  ASSERT_TRUE(c.Send(SignedHead(kKey, "GET", "/tun/testme")));
  EXPECT_EQ(StatusOf(c.ReadReply()), 200);
  // The oldest silent ones were closed to make room; at most the cap stays.
  int open = 0;
  for (auto& sc : silent) open += sc->ReadUntilClosed(50ms, true).closed ? 0 : 1;
  EXPECT_LE(open, 16);
}

// Unsigned requests that announce a large body get their refusal before they
// have sent any of it; signed ones that do not fit the budget get 503.
TEST(WgsAPIHostile, BodiesAreReadOnlyAfterTheSignature) {
  ServerSettings s;
  s.maxBodyBytesInFlight = size_t{4} << 20;
  Running server(s);
  const std::string big = "Content-Length: 15728640\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name, head;
    int status;
    int64_t code;  // 0: not a JsonErrResponse
  };
  const std::string date = httpdate::Format();
  const std::vector<Case> cases = {
      {"no signature", "POST /tun/baseconfig HTTP/1.1\r\nHost: x\r\nDate: " + date + "\r\n" + big + "\r\n", 400, 1002},
      {"wrong key", SignedHead("Xn4bVc7xZl1kJh3gFd", "POST", "/tun/baseconfig", big), 403, 1002},
      {"wrong key, expecting 100", SignedHead("Xn4bVc7xZl1kJh3gFd", "POST", "/tun/config", big + "Expect: 100-continue\r\n"),
       403, 1002},
      {"unknown path", SignedHead(kKey, "POST", "/tun/nothing", big), 404, 0},
      {"signed, over the budget", SignedHead(kKey, "POST", "/tun/baseconfig", big), 503, 0},
      {"signed, chunked, over the budget",
       SignedHead(kKey, "POST", "/tun/baseconfig", "Transfer-Encoding: chunked\r\n"), 503, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client;
    ASSERT_TRUE(client.Send(c.head));
    if (c.name.find("chunked") != std::string::npos) {
      // One chunk more than the budget holds; the body never ends.
      const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
      for (int i = 0; i < 5; ++i) client.Send(chunk, 10s);
    }
    std::string reply = client.ReadReply();
    EXPECT_EQ(StatusOf(reply), c.status) << reply;
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
    if (c.code != 0) {
      auto v = json::Parse(BodyOf(reply));
      ASSERT_TRUE(v) << reply;
      EXPECT_EQ((*v)["error_code"], c.code);
    }
    EXPECT_TRUE(client.ReadUntilClosed(10s).closed);
  }
  // Within the budget a signed body is read and served.
  RawClient ok;
  ASSERT_TRUE(ok.Send(SignedHead(kKey, "POST", "/tun/webtunnel", "Content-Length: 16\r\n") + "{\"enable\":false}"));
  EXPECT_EQ(StatusOf(ok.ReadReply()), 200);
}

TEST(WgsAPIHostile, StopAcceptingEndsConnectionsAndServerStart) {
  ServerSettings s;
  Running server(s);
  RawClient idle;
  ASSERT_TRUE(idle.handshook());
  RawClient silent(false);
  server.get().StopAccepting();
  server.get().StopAccepting();  // idempotent
  EXPECT_TRUE(idle.ReadUntilClosed(10s).closed);
  EXPECT_TRUE(silent.ReadUntilClosed(10s, true).closed);
  for (int i = 0; i < 500 && Listening(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Listening());
}

// ---- The vekwgs program ----

class WgsAPIProgram : public testing::Test {
 protected:
  void SetUp() override {
    auto s = sandbox::VekwgsService::Start(VEKWGS_PROGRAM);
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = std::move(*s);
  }
  void TearDown() override {
    if (svc_) EXPECT_EQ(svc_->Stop(), 0) << svc_->Log();
  }
  std::string Key() const {
    std::ifstream in(sandbox::VekwgsService::kKey);
    std::string k;
    std::getline(in, k);
    return k;
  }
  std::unique_ptr<sandbox::VekwgsService> svc_;
};

TEST_F(WgsAPIProgram, OversizedAndMalformedRequestsAreRefusedWithoutAPanic) {
  const std::string date = httpdate::Format();
  // The body of a request is read only once its head is signed.
  const std::string signedChunked = SignedHead(Key(), "POST", "/tun/baseconfig", "Transfer-Encoding: chunked\r\n");
  struct Case {
    std::string name, request;
    int status;
  };
  const std::vector<Case> cases = {
      {"header value of 65,535 bytes", "GET /tun/testme HTTP/1.1\r\nX-Big: " + std::string(65535, 'v') + "\r\n\r\n",
       431},
      {"header value of 100,000 bytes", "GET /tun/testme HTTP/1.1\r\nX-Big: " + std::string(100000, 'v') + "\r\n\r\n",
       431},
      {"header name of 70,000 bytes", "GET /tun/testme HTTP/1.1\r\n" + std::string(70000, 'n') + ": v\r\n\r\n", 431},
      {"trailer value of 70,000 bytes",
       signedChunked + "1\r\na\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n", 431},
      {"head over 1 MiB", "GET /tun/testme HTTP/1.1\r\nX-A: " + std::string(1100000, 'a') + "\r\n\r\n", 431},
      {"request line", "NOT-HTTP\r\n\r\n", 400},
      {"version", "GET /tun/testme HTTP/7\r\n\r\n", 400},
      {"field without a colon", "GET /tun/testme HTTP/1.1\r\nbroken\r\n\r\n", 400},
      {"content length", "POST /tun/baseconfig HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"chunk size", signedChunked + "xyz\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client;
    ASSERT_TRUE(client.handshook());
    client.Send(c.request);
    auto got = client.ReadUntilClosed(10s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(StatusOf(got.data), c.status) << got.data.substr(0, 200);
  }
  // The service still answers, and logged no failure of its own.
  auto r = svc_->Call("GET", "/tun/testme");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::string log = svc_->Log();
  EXPECT_EQ(log.find("panic detected"), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find("stack trace"), std::string::npos);
}

TEST_F(WgsAPIProgram, SixteenBitValuesOutOfRangeAreRefusedNotCut) {
  struct Case {
    std::string path, body, description;
  };
  const std::string vantor = R"({"cname":"vnt.example","site_name":"s","udp_port_number":51820,)"
                             R"("wireguard_public_key":"x","tunnel_ip_address":"100.64.0.1",)";
  const std::vector<Case> cases = {
      {"/tun/config", R"({"vantors":[)" + vantor + R"("keepalive":4294967301}]})",
       "json: cannot unmarshal number 4294967301 into field vantors.keepalive of type uint16"},
      {"/tun/config", R"({"vantors":[)" + vantor + R"("keepalive":65536}]})",
       "json: cannot unmarshal number 65536 into field vantors.keepalive of type uint16"},
      {"/tun/config", R"({"mtu":4294968496,"vantors":[)" + vantor + R"("keepalive":25}]})",
       "json: cannot unmarshal number 4294968496 into field mtu of type uint16"},
      {"/tun/baseconfig", R"({"vek_proxy_cfg":{"proxy_listen_port":65979,"hosted_web_sites":["a.example"]}})",
       "json: cannot unmarshal number 65979 into field vek_proxy_cfg.proxy_listen_port of type uint16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = svc_->Call("POST", c.path, c.body);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 400);
    auto v = json::Parse(r->body);
    ASSERT_TRUE(v) << r->body;
    EXPECT_EQ((*v)["error_code"], 1002);
    EXPECT_EQ((*v)["error_description"], c.description);
  }
  // Nothing was applied.
  auto st = svc_->Call("GET", "/tun/tunnelstatus");
  ASSERT_TRUE(st);
  EXPECT_NE(st->body.find("NotConfigured"), std::string::npos) << st->body;
  auto wg = sandbox::Run({"wg", "show", "wg0", "peers"});
  ASSERT_TRUE(wg);
  EXPECT_EQ(wg->out, "");
}

TEST_F(WgsAPIProgram, FloodUnderADescriptorLimitLeavesSignedRequestsAnswered) {
  const pid_t pid = svc_->process().Pid();
  int openNow = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++openNow;
  auto lim = sandbox::Run({"prlimit", "--pid", std::to_string(pid), "--nofile=" + std::to_string(openNow + 96)});
  ASSERT_TRUE(lim && lim->Ok()) << (lim ? lim->err : lim.error().Message());

  // Several times more silent connections than the service has descriptors
  // left, and some that finished the handshake.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 256; ++i) silent.push_back(std::make_unique<RawClient>(i % 16 == 0));
  const std::string key = Key();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    RawClient c;
    ASSERT_TRUE(c.Send(SignedHead(key, "GET", "/tun/tunnelstatus"))) << svc_->process().Output();
    std::string reply = c.ReadReply(20s);
    EXPECT_EQ(StatusOf(reply), 200) << reply;
    if (StatusOf(reply) != 200) {
      auto g = sandbox::Run({"gdb", "-p", std::to_string(pid), "-batch", "-ex", "thread apply all bt 12"}, {.timeout = 60s});
      if (g) fprintf(stderr, "GDB %s %s\n", g->out.c_str(), g->err.c_str());
    }
    EXPECT_NE(reply.find("NotConfigured"), std::string::npos);
  }
  auto r = svc_->Call("GET", "/tun/baseconfig");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(svc_->process().Status());
  silent.clear();
}

TEST_F(WgsAPIProgram, SilentConnectionsHoldNoThreadAndUnsignedBodiesAreNotRead) {
  const std::string pid = std::to_string(svc_->process().Pid());
  const int before = ThreadsOf(pid);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<RawClient>(i % 2 == 0));
  // A signed request still passes, and the silent ones cost no thread each.
  auto r = svc_->Call("GET", "/tun/testme");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(ThreadsOf(pid), before + 10);

  // 15 MiB announced, none sent: the refusal comes at once.
  const std::string date = httpdate::Format();
  RawClient unsignedBody;
  ASSERT_TRUE(unsignedBody.Send("POST /tun/baseconfig HTTP/1.1\r\nHost: x\r\nDate: " + date +
                                "\r\nContent-Length: 15728640\r\n\r\n"));
  std::string reply = unsignedBody.ReadReply();
  EXPECT_EQ(StatusOf(reply), 400) << reply;
  EXPECT_NE(reply.find("No Signature header found in request"), std::string::npos) << reply;
  RawClient wrongKey;
  ASSERT_TRUE(wrongKey.Send(SignedHead("Xn4bVc7xZl1kJh3gFd", "POST", "/tun/config", "Content-Length: 15728640\r\n")));
  EXPECT_EQ(StatusOf(wrongKey.ReadReply()), 403);
}

// The lines of a log that end with text.
size_t LinesEndingWith(const std::string& log, const std::string& text) {
  size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) n += line.ends_with(text) ? 1 : 0;
  return n;
}

// 12,000 requests that nobody signed or that carry another key's signature,
// pipelined on a few connections, leave the log with its start-up entries and
// no rotation: each route's arrival and each refusal is one entry for the
// run, and its count is written when the service stops. Signed requests in
// the middle are answered and logged every time.
TEST_F(WgsAPIProgram, AFloodOfUnsignedRequestsIsOneEntryAndItsCount) {
  constexpr int kBatch = 200, kUnsignedBatches = 50, kWrongKeyBatches = 10;
  auto batch = [](const std::string& one) {
    std::string out;
    for (int i = 0; i < kBatch; ++i) out += one;
    // The last one ends the connection once it is answered.
    out.insert(out.size() - 2, "Connection: close\r\n");
    return out;
  };
  const std::string date = httpdate::Format();
  const std::string unsignedBatch =
      batch("GET /tun/testme HTTP/1.1\r\nHost: 127.0.0.1:8119\r\nDate: " + date + "\r\n\r\n");
  const std::string wrongKeyBatch = batch(SignedHead("Xn4bVc7xZl1kJh3gFd", "GET", "/tun/config"));

  std::atomic<int> next{0}, refused400{0}, refused403{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t) {
    flood.emplace_back([&] {
      for (int b; (b = next++) < kUnsignedBatches + kWrongKeyBatches;) {
        RawClient c;
        if (!c.Send(b < kUnsignedBatches ? unsignedBatch : wrongKeyBatch, 60s)) return;
        const std::string got = c.ReadUntilClosed(60s).data;
        for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) {
          if (got.compare(at + 9, 3, "400") == 0) ++refused400;
          if (got.compare(at + 9, 3, "403") == 0) ++refused403;
        }
      }
    });
  }
  // Signed requests are served meanwhile.
  for (int i = 0; i < 2; ++i) {
    auto r = svc_->Call("GET", "/tun/testme");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
  }
  for (auto& t : flood) t.join();
  ASSERT_EQ(refused400, kUnsignedBatches * kBatch);
  ASSERT_EQ(refused403, kWrongKeyBatches * kBatch);
  auto r = svc_->Call("GET", "/tun/testme");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  std::string log = svc_->Log();
  EXPECT_NE(log.find("StartTunnel interface:wg0 port:8119"), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("Web server: listening for connections"), std::string::npos) << log.substr(0, 4000);
  for (const auto& e : std::filesystem::directory_iterator("/etc/korvathvek/vekwgs"))
    EXPECT_FALSE(e.path().filename().string().starts_with("vekwgs-port-8119-")) << "rotated: " << e.path();
  // Every signed request is one arrival and one reply entry (the service's
  // readiness probes too); the unsigned ones add one arrival.
  const size_t signedServed = LinesEndingWith(log, ") Responding to alive check request");
  EXPECT_GE(signedServed, 3u);
  EXPECT_EQ(LinesEndingWith(log, ") Keepalive endpoint called"), signedServed + 1) << log.substr(0, 4000);
  EXPECT_EQ(LinesEndingWith(log, ") Signature retrieval failed, err:No Signature header found in request"), 1u);
  EXPECT_EQ(LinesEndingWith(log, ") Starting Tunnel Configuration Handler"), 1u);
  EXPECT_EQ(LinesEndingWith(log, ") Signature verification failed, err:signature mismatch"), 1u);

  // The counts follow when the service stops.
  EXPECT_EQ(svc_->Stop(), 0);
  log = svc_->Log();
  svc_.reset();
  for (const char* text :
       {"Keepalive endpoint called; the last episode repeated 9999 more times",
        "Signature retrieval failed, err:No Signature header found in request; the last episode repeated 9999 more "
        "times",
        "Starting Tunnel Configuration Handler; the last episode repeated 1999 more times",
        "Signature verification failed, err:signature mismatch; the last episode repeated 1999 more times"})
    EXPECT_EQ(LinesEndingWith(log, std::string(") ") + text), 1u)
        << text << "\n" << log.substr(log.size() - std::min<size_t>(log.size(), 4000));
  EXPECT_LT(log.find("episode repeated"), log.find("Control API stopped taking requests"));
}

}  // namespace
