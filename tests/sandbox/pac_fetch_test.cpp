// Fetching an upstream PAC over HTTP from a server on another host, with the
// retries of the fetch and real reachability probes of its proxy entries.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "gopkg/vek_proxy/pac/pac.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/unit/test_util.h"

namespace {

using namespace vek::vek_proxy;
using namespace std::chrono_literals;
using sandbox::RemoteHost;

const char* kPython = "/usr/bin/python3";

// Answers 503 to the first `failures` requests, then the PAC file of the
// directory (404 for anything else).
const char* kFlakyServer = R"PY(
import http.server, sys, os
failures = int(sys.argv[2])
count = [0]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        count[0] += 1
        if count[0] <= failures:
            body = b"<html>busy</html>"
            self.send_response(503)
        else:
            path = os.path.join(sys.argv[3], self.path.lstrip("/"))
            if not os.path.isfile(path):
                body = b"<html><body>404 Not Found</body></html>"
                self.send_response(404)
            else:
                body = open(path, "rb").read()
                self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.HTTPServer((sys.argv[1], 8000), H).serve_forever()
)PY";

class PacFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = RemoteHost::Create("pacsrv", "198.18.40.1/30", "198.18.40.2/30");
    ASSERT_TRUE(h) << h.error().Message();
    host_ = std::move(*h);
    std::ofstream(dir_.path() / "proxy.pac")
        << "function FindProxyForURL(url, host) {\n"
           "  if (dnsDomainIs(host, '.corp.test')) return 'PROXY 198.18.40.2:9; PROXY 198.18.40.2:8000';\n"
           "  return 'DIRECT';\n}\n";
  }

  sandbox::Process Serve(int failures) {
    auto p = sandbox::Process::Start(
        host_->Command({kPython, "-c", kFlakyServer, "198.18.40.2", std::to_string(failures), dir_.path().string()}));
    EXPECT_TRUE(p) << p.error().Message();
    return std::move(*p);
  }

  // Waits until the server answers.
  void WaitServing() {
    for (int i = 0; i < 200; i++) {
      if (pac::IsHostReachable("198.18.40.2:8000", 100ms, {1, 0ms}).value_or(false)) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "server never came up";
  }

  pac::ParserOptions Options() {
    pac::ParserOptions o;
    o.isHostReachable = [](const std::string& hp, pac::Duration t) { return pac::IsHostReachable(hp, t, {5, 20ms}); };
    return o;
  }

  const std::string url_ = "http://198.18.40.2:8000/proxy.pac";
  testutil::TempDir dir_{"pac-fetch"};
  std::unique_ptr<RemoteHost> host_;
  textlog::Logger log_;
};

TEST_F(PacFetch, LoadsAndEvaluatesTheServedScript) {
  auto server = Serve(0);
  WaitServing();
  auto parser = pac::NewDefaultPacParser(url_, log_, Options());
  ASSERT_TRUE(parser) << parser.error().Message();
  auto text = (*parser)->GetPac();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("dnsDomainIs(host, '.corp.test')"), std::string::npos);
  // Port 9 refuses; the server's own port is the reachable proxy.
  auto proxy = (*parser)->FindProxyForURL("https://wiki.corp.test/page");
  ASSERT_TRUE(proxy) << proxy.error().Message();
  EXPECT_EQ(*proxy, "https://198.18.40.2:8000");
  EXPECT_EQ((*parser)->FindProxyForURL("http://elsewhere.test/").value(), std::nullopt);
}

TEST_F(PacFetch, RetriesUntilTheServerIsUp) {
  auto start = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [&] { return pac::NewDefaultPacParser(url_, log_, Options()); });
  std::this_thread::sleep_for(600ms);
  auto server = Serve(0);
  auto parser = pending.get();
  ASSERT_TRUE(parser) << parser.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_NE((*parser)->GetPac().value().find("FindProxyForURL"), std::string::npos);
}

TEST_F(PacFetch, RetriesServiceUnavailable) {
  auto server = Serve(4);
  WaitServing();  // its probe connects but sends no request
  auto start = std::chrono::steady_clock::now();
  auto parser = pac::NewDefaultPacParser(url_, log_, Options());
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(parser) << parser.error().Message();
  // 250 + 500 + 1000 + 2000 ms between the five attempts.
  EXPECT_GE(waited, 3750ms);
  EXPECT_LT(waited, 7s);
}

TEST_F(PacFetch, FailureReplyIsLoadedAndRefusedAsAScript) {
  auto server = Serve(0);
  WaitServing();
  auto parser = pac::NewDefaultPacParser("http://198.18.40.2:8000/missing.pac", log_, Options());
  ASSERT_FALSE(parser);
  EXPECT_NE(parser.error().Message().find("SyntaxError"), std::string::npos) << parser.error().Message();
}

TEST_F(PacFetch, NoServerAtAllFailsAfterTheRetries) {
  pac::ParserOptions o = Options();
  o.retry.baseDelay = 10ms;
  auto parser = pac::NewDefaultPacParser("http://198.18.40.2:8001/proxy.pac", log_, o);
  ASSERT_FALSE(parser);
  EXPECT_NE(parser.error().Message().find("connect"), std::string::npos) << parser.error().Message();
}

}  // namespace
