#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <optional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/json/json.h"
#include "cmd/vek-admind/api/api.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/common/net_test_util.h"
#include "tests/unit/eventually.h"
#include "tests/unit/login_callback.h"
#include "tests/unit/recording_broadcaster.h"
#include "tests/sandbox/harness/command.h"
#include "tests/unit/test_util.h"

namespace {

namespace lg = vek::logger;
using namespace std::chrono_literals;

const std::string kBase = "http://127.0.0.1:8118";
const std::string kFailurePage = "There was an error during authentication, check your app to continue.";

using testutil::RecordingBroadcaster;

struct Reply {
  int curlStatus = -1;  // curl's exit status
  int status = 0;
  std::string contentType, location, body;
};

// One request with curl; the reply's status, content type and Location
// header follow the body on lines of their own.
Reply Curl(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}\n%{content_type}\n%header{location}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  Reply r;
  auto res = sandbox::Run(argv);
  if (!res) {
    ADD_FAILURE() << res.error().Message();
    return r;
  }
  r.curlStatus = WIFEXITED(res->status) ? WEXITSTATUS(res->status) : -1;
  std::string out = res->out;
  std::vector<std::string> tail;
  for (int i = 0; i < 3; ++i) {
    auto nl = out.rfind('\n');
    if (nl == std::string::npos) break;
    tail.insert(tail.begin(), out.substr(nl + 1));
    out.resize(nl);
  }
  if (tail.size() == 3) {
    r.status = std::atoi(tail[0].c_str());
    r.contentType = tail[1];
    r.location = tail[2];
  }
  r.body = out;
  return r;
}

// Polls /health until it answers (the server starts on its own thread).
bool WaitServing(std::chrono::seconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto r = sandbox::Run({"curl", "-s", "-o", "/dev/null", "--max-time", "1", kBase + "/health"});
    if (r && r->Ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A listening socket that holds a port the way another program would.
int HoldPort(uint16_t port) { return vek::testutil::ListenLoopback(port, 4); }

// A client socket connected to the server, reads and writes timing out
// after 10 s.
int Dial() {
  int fd = vek::testutil::ConnectLoopback(8118);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

using vek::testutil::SendAll;

// How a connection ended for its client.
struct Ending {
  std::string reply;     // everything read
  bool closed = false;   // end of stream or a reset, not the 10 s read limit
};

// Reads until the server closes the connection (or 10 s pass).
Ending ReadToEnd(int fd) {
  Ending e;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      e.reply.append(buf, static_cast<size_t>(n));
      continue;
    }
    e.closed = n == 0 || errno == ECONNRESET || errno == EPIPE;
    return e;
  }
}

// Sends the raw request while reading the reply (the server may answer
// before it has read everything).
Ending Exchange(const std::string& request) {
  int fd = Dial();
  if (fd < 0) {
    ADD_FAILURE() << "connect: " << strerror(errno);
    return {};
  }
  std::thread sender([fd, &request] {
    SendAll(fd, request);
    shutdown(fd, SHUT_WR);
  });
  Ending e = ReadToEnd(fd);
  sender.join();
  close(fd);
  return e;
}

// The status code of a raw reply ("HTTP/1.1 431 ..." -> 431), 0 without one.
int StatusOf(const std::string& reply) {
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
  return std::atoi(reply.substr(9, 3).c_str());
}


// The request gets the status with its text as the body, and the
// connection is closed.
void ExpectAnswered(const std::string& request, int status) {
  static const std::map<int, std::string> kText = {
      {400, "Bad Request"}, {413, "Payload Too Large"}, {431, "Request Header Fields Too Large"}};
  Ending e = Exchange(request);
  EXPECT_TRUE(e.closed);
  EXPECT_EQ(StatusOf(e.reply), status) << e.reply.substr(0, 200);
  EXPECT_NE(e.reply.find("\r\nConnection: close\r\n"), std::string::npos) << e.reply.substr(0, 200);
  EXPECT_EQ(vek::testutil::Body(e.reply), std::to_string(status) + " " + kText.at(status));
}

// Lines of `ss` for established TCP connections whose local port is 8118.
size_t EstablishedServerSide() {
  auto r = sandbox::Run({"ss", "-Htn", "state", "established", "( sport = :8118 )"});
  if (!r) return 0;
  return static_cast<size_t>(std::count(r->out.begin(), r->out.end(), '\n'));
}

class HTTPServer : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(lg::SetupLogger(false, Path("log/vek-admind.log"), Path("log/network.log"), Path("log/features.log"),
                                 Path("log/api.log")));
    lg::ServerLogger()->SetLevel(lg::Level::kInfo);
    pac_ = vek::config::NewPACConfigManager(Path("proxy.pac"));
    settings_ = vek::config::NewAdminConfigManager(Path("vek-admind.json"), nullptr);
  }

  void TearDown() override { (void)Stop(); }

  std::string Path(const std::string& name) const { return (tmp_.path() / name).string(); }

  vek::api::ServeMux Routes() {
    auto tokens = vek::config::NewTokenManager(Path("tokens.json"), std::string(64, 'a'));
    return vek::api::NewRoutes(pac_, settings_, ipc_,
                               testutil::NewLoginCallback(settings_, std::move(tokens),
                                                          std::make_shared<testutil::RecordingSender>()));
  }

  void Run(vek::api::ServerOptions opts, vek::api::ServeMux mux) {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    server_ = vek::api::NewServer(std::move(opts), std::move(mux));
    result_ = std::async(std::launch::async, [this, ctx] { return server_->Start(ctx); });
  }

  // Cancels the server's context; the error Start returned.
  errors::Error Stop() {
    if (!result_.valid()) return {};
    cancel_();
    return result_.get();
  }

  std::vector<json::Value> Log(const std::string& msg) {
    std::vector<json::Value> out;
    if (!std::filesystem::exists(Path("log/vek-admind.log"))) return out;
    std::istringstream in(testutil::ReadAll(Path("log/vek-admind.log")));
    for (std::string line; std::getline(in, line);) {
      auto v = json::Parse(line);
      if (v && (*v)["msg"] == msg) out.push_back(*v);
    }
    return out;
  }

  testutil::TempDir tmp_{"http-server"};
  std::shared_ptr<vek::config::PACConfigManager> pac_;
  std::shared_ptr<vek::config::AdminConfigManager> settings_;
  std::shared_ptr<RecordingBroadcaster> ipc_ = std::make_shared<RecordingBroadcaster>();
  std::unique_ptr<vek::api::Server> server_;
  std::function<void()> cancel_;
  std::future<errors::Error> result_;
};

TEST_F(HTTPServer, RoutesAnswerCurl) {
  Run({}, Routes());
  ASSERT_TRUE(WaitServing());

  Reply health = Curl(kBase + "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.contentType, "application/json");
  EXPECT_EQ(health.body, "{\"message\":\"server is running\"}\n");

  Reply direct = Curl(kBase + "/proxy.pac");
  EXPECT_EQ(direct.status, 200);
  EXPECT_EQ(direct.contentType, "application/x-ns-proxy-autoconfig");
  EXPECT_EQ(direct.body, "function FindProxyForURL(url, host) { return \"DIRECT\"; }");
  const std::string script = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:3128\"; }\n";
  ASSERT_FALSE(pac_->Set(script));
  Reply stored = Curl(kBase + "/proxy.pac");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, script);

  // No organisation yet: failure page, nothing broadcast.
  Reply noOrg = Curl(kBase + "/cert_update?cert_update_code=X");
  EXPECT_EQ(noOrg.status, 200);
  EXPECT_EQ(noOrg.contentType, "text/html");
  EXPECT_EQ(noOrg.body, kFailurePage);
  vek::config::AdminConfig cfg;
  cfg.orgName = "Acme";
  ASSERT_FALSE(settings_->SetConfig(cfg));
  Reply noCode = Curl(kBase + "/cert_update");
  EXPECT_EQ(noCode.body, kFailurePage);
  EXPECT_TRUE(ipc_->Events().empty());

  settings_->SetRegistrationTrustProviderURL("https://tp.example.test/login");
  Reply update = Curl(kBase + "/cert_update?cert_update_code=X", {"-X", "POST"});
  EXPECT_EQ(update.status, 302);
  EXPECT_EQ(update.location, "https://tp.example.test/login_success");
  EXPECT_EQ(update.body, "");
  EXPECT_EQ(ipc_->Events(), std::vector<std::string>{R"(certificate.update {"certUpdateCode":"X","orgName":"Acme"})"});

  for (std::string path : {"/health/", "/login_for_proxy"}) {
    Reply r = Curl(kBase + path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.contentType, "text/html") << path;
    EXPECT_EQ(r.body, kFailurePage) << path;
  }

  // HEAD: the headers of the GET reply, no body.
  auto head = sandbox::Run({"curl", "-sS", "--max-time", "10", "-I", kBase + "/health"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head->out;
  EXPECT_NE(head->out.find("Content-Length: 32\r\n"), std::string::npos) << head->out;
  EXPECT_TRUE(head->out.ends_with("\r\n\r\n")) << head->out;

  // Several requests on one kept-alive connection.
  auto twice = sandbox::Run({"curl", "-sS", kBase + "/health", kBase + "/health"});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->out, "{\"message\":\"server is running\"}\n{\"message\":\"server is running\"}\n");

  EXPECT_FALSE(Stop());
  EXPECT_EQ(Log("http request completed").size(), Log("http request started").size());
}

// While another program holds the port, the start is retried with a growing
// delay; once the port is free the server answers.
TEST_F(HTTPServer, BusyPortIsRetriedThenServed) {
  int holder = HoldPort(8118);
  ASSERT_GE(holder, 0) << strerror(errno);
  vek::api::ServerOptions opts;
  opts.firstRetryDelay = 200ms;
  opts.maxRetryDelay = 500ms;
  Run(opts, Routes());

  auto end = std::chrono::steady_clock::now() + 20s;
  while (Log("retrying").size() < 4 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  auto retries = Log("retrying");
  ASSERT_GE(retries.size(), 4u);
  std::vector<double> delays;
  for (size_t i = 0; i < 4; ++i) delays.push_back(retries[i]["delay"].get<double>());
  EXPECT_EQ(delays, (std::vector<double>{0.2, 0.4, 0.5, 0.5}));
  auto failures = Log("error starting HTTP server");
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures[0]["level"], "error");
  EXPECT_EQ(failures[0]["error"], "http server failed: listen tcp 127.0.0.1:8118: bind: Address already in use");
  auto starts = Log("starting HTTP server");
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0]["address"], "127.0.0.1:8118");
  EXPECT_EQ(result_.wait_for(0s), std::future_status::timeout) << "Start gave up";

  close(holder);
  ASSERT_TRUE(WaitServing());
  EXPECT_EQ(Curl(kBase + "/health").body, "{\"message\":\"server is running\"}\n");
  EXPECT_FALSE(Stop());
}

// The context ending between attempts ends Start with its error.
TEST_F(HTTPServer, StopDuringRetryReportsContextError) {
  int holder = HoldPort(8118);
  ASSERT_GE(holder, 0) << strerror(errno);
  Run({}, Routes());  // the real first delay: 5 s
  auto end = std::chrono::steady_clock::now() + 10s;
  while (Log("retrying").empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(Log("retrying").size(), 1u);
  EXPECT_EQ(Log("retrying")[0]["delay"], 5.0);
  auto err = Stop();
  EXPECT_EQ(err.Message(), "server start context error: context canceled");
  EXPECT_TRUE(err.Is(context::Canceled));
  close(holder);
}

// A stop lets a request in progress finish, then frees the port; a request
// that outlives the shutdown time-out is cut off and reported.
TEST_F(HTTPServer, ShutdownWaitsForRequestsInProgress) {
  struct Case {
    std::chrono::milliseconds handlerTime, shutdownTimeout;
    bool answered;
    std::string err;
  } cases[] = {
      {300ms, 5000ms, true, ""},
      // The attempt fails with "http shutdown failed: ...", which Start
      // reports as the context's end.
      {1500ms, 300ms, false, "server start context error: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handlerTime.count());
    std::atomic<bool> entered{false};
    vek::api::ServeMux mux;
    mux.HandleFunc("/health", vek::api::HealthHandler());
    mux.HandleFunc("/slow", [&](const context::Context&, const vek::api::Request&, vek::api::Response& w) {
      entered = true;
      std::this_thread::sleep_for(c.handlerTime);
      vek::api::WritePACResponse(w, "done");
    });
    vek::api::ServerOptions opts;
    opts.shutdownTimeout = c.shutdownTimeout;
    Run(opts, std::move(mux));
    ASSERT_TRUE(WaitServing());

    auto slow = std::async(std::launch::async, [] { return Curl(kBase + "/slow"); });
    while (!entered) std::this_thread::sleep_for(5ms);
    auto err = Stop();
    EXPECT_EQ(err.Message(), c.err);
    Reply r = slow.get();
    if (c.answered) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "done");
    } else {
      EXPECT_NE(r.curlStatus, 0);
    }
    // The port is free again.
    int again = HoldPort(8118);
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
  }
}

// A request whose header does not arrive in time is dropped; one whose
// header is too large is answered 431. The server goes on serving.
TEST_F(HTTPServer, SlowAndOversizedHeadersAreDropped) {
  vek::api::ServerOptions opts;
  opts.readHeaderTimeout = 300ms;
  opts.maxHeaderBytes = 4096;
  Run(opts, Routes());
  ASSERT_TRUE(WaitServing());

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8118);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string partial = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  EXPECT_EQ(n, 0) << "the connection should be closed without a reply";
  close(fd);

  Reply big = Curl(kBase + "/health", {"-H", "X-Big: " + std::string(8000, 'a')});
  EXPECT_EQ(big.curlStatus, 0);
  EXPECT_EQ(big.status, 431);
  EXPECT_EQ(big.body, "431 Request Header Fields Too Large");

  EXPECT_EQ(Curl(kBase + "/health").status, 200);
  EXPECT_FALSE(Stop());
}

const std::string kHealthBody = "{\"message\":\"server is running\"}\n";

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Fields and trailers larger than a header may hold, and bodies beyond the
// limit, are answered with their status and the connection closed; the
// service goes on serving.
TEST_F(HTTPServer, OversizedRequestsAreAnsweredAndServingGoesOn) {
  const std::string kFill = "X-Fill: " + std::string(1000, 'f') + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"field value of 65,535 bytes",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(65535, 'a') + "\r\n\r\n", 431},
      {"field value of 70,000 bytes",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"field name of 70,000 bytes",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(70000, 'n') + ": v\r\n\r\n", 431},
      {"trailer value of 70,000 bytes",
       "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Trailer: " +
           std::string(70000, 't') + "\r\n\r\n",
       431},
      {"header beyond its limit", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Repeat(kFill, 1100) + "\r\n", 431},
      {"trailer beyond the header limit",
       "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n" +
           Repeat(kFill, 1100) + "\r\n",
       431},
      {"declared body beyond its limit",
       "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"chunked body beyond its limit",
       "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Repeat("10000\r\n" + std::string(0x10000, 'b') + "\r\n", 20) + "0\r\n\r\n",
       413},
  };
  Run({}, Routes());
  ASSERT_TRUE(WaitServing());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAnswered(c.request, c.status);
    EXPECT_EQ(Curl(kBase + "/health").body, kHealthBody);
  }
  EXPECT_FALSE(Stop());
}

// A request the server cannot read is answered 400 and the connection
// closed; the service goes on serving.
TEST_F(HTTPServer, MalformedRequestsAreAnswered400) {
  struct Case {
    std::string name;
    std::string request;
  } cases[] = {
      {"no request line", "GARBAGE\r\n\r\n"},
      {"no version", "GET /health\r\n\r\n"},
      {"field without a colon", "GET /health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"},
      {"length not a number", "POST /health HTTP/1.1\r\nContent-Length: ten\r\n\r\n"},
      {"two lengths", "POST /health HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy"},
      {"unknown transfer coding", "POST /health HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"chunked not the last coding", "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
      {"length and chunked", "POST /health HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"bad chunk size", "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"control byte in the target", std::string("GET /hea\x01lth HTTP/1.1\r\n\r\n")},
      {"bare line feeds", "GET /health HTTP/1.1\nHost: 127.0.0.1\n\n"},
  };
  Run({}, Routes());
  ASSERT_TRUE(WaitServing());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAnswered(c.request, 400);
    EXPECT_EQ(Curl(kBase + "/health").body, kHealthBody);
  }
  EXPECT_FALSE(Stop());
}

// Clients that never finish their request, or finish it a byte at a time,
// are closed without a reply when the header or body deadline passes.
TEST_F(HTTPServer, SlowClientsAreClosedAtTheirDeadline) {
  struct Case {
    std::string name;
    std::string start;   // sent at once
    std::string drip;    // then one byte every 50 ms, over and over
  } cases[] = {
      {"header never finished", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""},
      {"header sent byte by byte", "GET /health HTTP/1.1\r\nX-Slow: ", "a"},
      {"body never finished", "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"body sent byte by byte", "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n", "b"},
      {"chunked body never finished",
       "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", ""},
  };
  vek::api::ServerOptions opts;
  opts.readHeaderTimeout = 400ms;
  opts.readBodyTimeout = 400ms;
  Run(opts, Routes());
  ASSERT_TRUE(WaitServing());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Dial();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.start));
    std::atomic<bool> done{false};
    std::thread dripper([&] {
      while (!done && !c.drip.empty() && SendAll(fd, c.drip)) std::this_thread::sleep_for(50ms);
    });
    Ending e = ReadToEnd(fd);
    done = true;
    dripper.join();
    close(fd);
    EXPECT_TRUE(e.closed) << "still open after 10 s";
    EXPECT_EQ(e.reply, "");
    EXPECT_EQ(Curl(kBase + "/health").body, kHealthBody);
  }
  EXPECT_FALSE(Stop());
}

// A client that stops reading its response is cut off at the write
// deadline instead of holding its connection for ever.
TEST_F(HTTPServer, StalledReaderIsClosedAtTheWriteDeadline) {
  ASSERT_FALSE(pac_->Set(std::string(16 << 20, 'p')));
  vek::api::ServerOptions opts;
  opts.writeTimeout = 500ms;
  Run(opts, Routes());
  ASSERT_TRUE(WaitServing());

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8118);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(SendAll(fd, "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Never read: the server's side must leave the established state (a
  // loaded machine may take a while to build the response first).
  auto end = std::chrono::steady_clock::now() + 30s;
  std::this_thread::sleep_for(200ms);
  while (EstablishedServerSide() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(EstablishedServerSide(), 0u);
  close(fd);
  EXPECT_EQ(Curl(kBase + "/health").body, kHealthBody);
  EXPECT_FALSE(Stop());
}

// Beyond the cap, a new connection closes the one that has waited longest
// for its request; when every other connection is being answered, the new
// one is closed instead.
TEST_F(HTTPServer, ConnectionsBeyondTheCap) {
  constexpr size_t kCap = 4;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  vek::api::ServeMux mux = Routes();
  mux.HandleFunc("/hold", [&](const context::Context&, const vek::api::Request&, vek::api::Response& w) {
    ++entered;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    vek::api::WritePACResponse(w, "held");
  });
  vek::api::ServerOptions opts;
  opts.maxConnections = kCap;
  opts.readHeaderTimeout = 30s;
  opts.handlerThreads = static_cast<int>(kCap);
  Run(opts, std::move(mux));
  ASSERT_TRUE(WaitServing());

  // Idle connections: the oldest gives way to /health.
  std::vector<int> idle;
  for (size_t i = 0; i < kCap; ++i) {
    idle.push_back(Dial());
    ASSERT_GE(idle.back(), 0);
    ASSERT_TRUE(SendAll(idle.back(), "GET /health HTTP/1.1\r\n"));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Curl(kBase + "/health").body, kHealthBody);
  Ending first = ReadToEnd(idle[0]);
  EXPECT_TRUE(first.closed);
  EXPECT_EQ(first.reply, "");
  for (size_t i = 1; i < kCap; ++i) {
    pollfd p{idle[i], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "connection " << i << " was closed";
  }
  for (int fd : idle) close(fd);

  // Every connection inside a handler: the new one is refused.
  std::vector<int> busy;
  for (size_t i = 0; i < kCap; ++i) {
    busy.push_back(Dial());
    ASSERT_GE(busy.back(), 0);
    ASSERT_TRUE(SendAll(busy.back(), "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  auto end = std::chrono::steady_clock::now() + 10s;
  while (entered < static_cast<int>(kCap) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(entered, static_cast<int>(kCap));
  int extra = Dial();
  ASSERT_GE(extra, 0);
  SendAll(extra, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Ending refused = ReadToEnd(extra);
  close(extra);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.reply, "");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (int fd : busy) {
    shutdown(fd, SHUT_WR);
    Ending e = ReadToEnd(fd);
    close(fd);
    EXPECT_EQ(StatusOf(e.reply), 200);
    EXPECT_EQ(vek::testutil::Body(e.reply), "held");
  }
  EXPECT_EQ(Curl(kBase + "/health").body, kHealthBody);
  EXPECT_FALSE(Stop());
}

// A chunked request whose end arrives in pieces, however it is cut, is
// served.
TEST_F(HTTPServer, ChunkedEndInPiecesIsServed) {
  const std::string head = "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"last chunk, then a trailer byte by byte", {head + "0\r\n", "T", ": 1\r\n", "\r\n"}},
      {"last chunk, then the blank line", {head + "0\r\n", "\r", "\n"}},
      {"data, then the last chunk in pieces", {head + "3\r\nabc\r\n", "0", "\r\nT", ": 1\r\n\r\n"}},
  };
  Run({}, Routes());
  ASSERT_TRUE(WaitServing());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Dial();
    ASSERT_GE(fd, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (const auto& piece : c.pieces) {
      ASSERT_TRUE(SendAll(fd, piece));
      std::this_thread::sleep_for(100ms);
    }
    shutdown(fd, SHUT_WR);
    Ending e = ReadToEnd(fd);
    close(fd);
    EXPECT_EQ(StatusOf(e.reply), 200) << e.reply;
    EXPECT_EQ(vek::testutil::Body(e.reply), kHealthBody);
  }
  EXPECT_EQ(Curl(kBase + "/health").body, kHealthBody);
  EXPECT_FALSE(Stop());
}

// The real `vek-admind start` under floods of idle connections, with its
// descriptor limit set by prlimit: the service lives, /health answers, and
// running out of descriptors is logged once an episode.
namespace fs = std::filesystem;

const std::string kLog = "/etc/korvathvek/vek-admind.log";
const std::string kHealth = kBase + "/health";
const std::string kAcceptError = "http: accept error; retrying";

size_t CountLines(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

// Descriptors, threads and resident memory of a process.
struct Figures {
  size_t fds = 0, threads = 0, rssKiB = 0;
};

Figures FiguresOf(pid_t pid) {
  Figures f;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++f.fds;
  }
  std::istringstream status(testutil::ReadAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) f.threads = std::stoul(line.substr(8));
    if (line.starts_with("VmRSS:")) f.rssKiB = std::stoul(line.substr(6));
  }
  return f;
}

std::ostream& operator<<(std::ostream& o, const Figures& f) {
  return o << f.fds << " descriptors, " << f.threads << " threads, " << f.rssKiB << " KiB resident";
}

// Opens n connections that each send the opening of a request and then
// nothing more.
std::vector<int> Flood(size_t n, const std::string& opening) {
  std::vector<int> fds;
  for (size_t i = 0; i < n; ++i) {
    int fd = Dial();
    if (fd < 0) {
      ADD_FAILURE() << "connection " << i << ": " << strerror(errno);
      break;
    }
    (void)send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

// The body of /health, or what went wrong. The time limit is generous: the
// server may still be taking the flood's connections.
std::string Health() {
  auto r = sandbox::Run({"curl", "-sS", "--max-time", "30", kHealth}, {.timeout = std::chrono::seconds(40)});
  if (!r) return r.error().Message();
  return r->out + r->err;
}

class AdmindHTTPFlood : public testing::Test {
 protected:
  void SetUp() override {
    // The flood's own sockets.
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }

  void TearDown() override {
    if (program_) program_->Stop();
  }

  // Starts the program (behind the given launcher) and waits for /health.
  void Start(std::vector<std::string> argv) {
    argv.push_back(VEK_ADMIND_PROGRAM);
    argv.push_back("start");
    auto p = sandbox::Process::Start(argv, {"IS_DEV=0", "HOME=/root"});
    ASSERT_TRUE(p) << p.error().Message();
    program_.emplace(std::move(*p));
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until && !program_->Status()) {
      auto r = sandbox::Run({"curl", "-s", "--max-time", "1", kHealth});
      if (r && r->Ok() && r->out == kHealthBody) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "not serving: " << program_->Output();
  }

  void ExpectRunning() {
    ASSERT_TRUE(program_);
    auto st = program_->Status();
    EXPECT_FALSE(st) << "ended with wait status " << *st << ": " << program_->Output();
  }

  // Waits until the program holds at most `fds` descriptors; false when it
  // still holds more after a minute.
  bool WaitDescriptorsDown(size_t fds) {
    return vek::testutil::Eventually([&] { return FiguresOf(program_->Pid()).fds <= fds; }, 60s);
  }

  void Stop() {
    const int status = program_->Stop(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << ": " << program_->Output();
    program_.reset();
  }

  std::optional<sandbox::Process> program_;
};

// 1,100 POSTs that never send their body, against a limit of 256
// descriptors: the connection cap keeps the server within its share, the
// service answers /health, nothing runs out of descriptors.
TEST_F(AdmindHTTPFlood, IdlePostsBeyondTheCapUnderADescriptorLimit) {
  ASSERT_NO_FATAL_FAILURE(Start({"prlimit", "--nofile=256:256"}));
  const pid_t pid = program_->Pid();
  const Figures before = FiguresOf(pid);

  // One request that used to end the process first.
  auto big = sandbox::Run({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                           "X-Big: " + std::string(70000, 'a'), kHealth});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out, "431");

  std::vector<int> flood =
      Flood(1100, "POST /cert_update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65536\r\n\r\nabc");
  EXPECT_EQ(flood.size(), 1100u);
  EXPECT_EQ(Health(), kHealthBody);
  ExpectRunning();
  const Figures during = FiguresOf(pid);
  EXPECT_LT(during.fds, 256u);

  CloseAll(flood);
  EXPECT_TRUE(WaitDescriptorsDown(before.fds));
  EXPECT_EQ(Health(), kHealthBody);
  // The server closes its side of that request's connection a moment after
  // curl has its answer.
  EXPECT_TRUE(WaitDescriptorsDown(before.fds));
  const Figures after = FiguresOf(pid);
  std::cout << "before the flood: " << before << "\nduring the flood: " << during << "\nafter the flood: " << after
            << std::endl;
  EXPECT_LE(after.fds, before.fds);

  const std::string log = testutil::ReadAll(kLog);
  EXPECT_EQ(CountLines(log, "Too many open files"), 0u) << log.substr(0, 4000);
  ExpectRunning();
  Stop();
}

// With its limit lowered below what the connection cap allows, the server
// runs out of descriptors: it keeps serving by closing the connections that
// wait longest, and logs one line for each episode.
TEST_F(AdmindHTTPFlood, DescriptorShortageIsLoggedOnceAnEpisode) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  const pid_t pid = program_->Pid();
  const size_t base = FiguresOf(pid).fds;
  // A limit that leaves fewer free descriptors than a quarter of it.
  const size_t spare = std::max<size_t>(1, base >= 4 ? (base - 1) / 3 - 1 : 0);
  const size_t limit = base + spare;
  ASSERT_LT(spare, limit / 4) << "base " << base;
  const std::string pidArg = std::to_string(pid);
  ASSERT_TRUE(sandbox::Check({"prlimit", "--pid", pidArg, "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit)}));

  const std::string opening = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (size_t episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE(episode);
    std::vector<int> flood = Flood(200, opening);
    EXPECT_EQ(Health(), kHealthBody);
    ExpectRunning();
    // The episode's line reaches the log file after the failed accept.
    std::string log;
    EXPECT_TRUE(vek::testutil::Eventually(
        [&] {
          log = testutil::ReadAll(kLog);
          return CountLines(log, kAcceptError) >= episode;
        },
        60s));
    EXPECT_EQ(CountLines(log, kAcceptError), episode) << log.substr(0, 4000);
    EXPECT_EQ(CountLines(log, "Too many open files"), episode);
    CloseAll(flood);
    ASSERT_TRUE(WaitDescriptorsDown(base)) << "the flood's connections are still open";
    // Longer than the gap that separates two episodes.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(Health(), kHealthBody);
  }
  Stop();
}

}  // namespace
