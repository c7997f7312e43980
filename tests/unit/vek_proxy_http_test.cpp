// The retrying transport, URL parsing and the reachability probe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>

#include "gopkg/vek_proxy/http/http.h"
#include "gopkg/vek_proxy/pac/pac.h"
#include "tests/common/net_test_util.h"

namespace {

using namespace vek::vek_proxy;
using namespace std::chrono_literals;

// Answers each exchange with the next scripted status (0: a transport
// failure) and records what it was sent.
class ScriptedTransport : public http::Transport {
 public:
  // Scripted answers are used front to back, one per exchange, so a list of {503, 200} fails once
  // and then succeeds.
  explicit ScriptedTransport(std::deque<int> statuses) : statuses_(std::move(statuses)) {}
  Result<http::Response> RoundTrip(const http::Request& req) override {
    sent.push_back(req);
    // An exhausted script answers 200, so a transport that tries too often shows up as a wrong
    // attempt count instead of reading from an empty deque.
    int s = statuses_.empty() ? 200 : statuses_.front();
    if (!statuses_.empty()) statuses_.pop_front();
    if (s == 0) return Fail(errors::New("dial tcp: connection refused"));
    http::Response r;
    r.status = s;
    // The body names the status, which lets the test tell which attempt's response was handed
    // back.
    r.body = "body " + std::to_string(s);
    return r;
  }
  std::vector<http::Request> sent;

 private:
  std::deque<int> statuses_;
};

TEST(RetryableTransport, RetriesGatewayFailuresWithBackOff) {
  // There is one wait fewer than attempts, and the waits double from 250 ms. Six attempts
  // therefore wait 250, 500, 1000, 2000 and 4000 ms. The two rows that run to the end script a
  // seventh status of 200, which must not be reached: the sixth outcome is the one returned.
  struct Case {
    std::string name;
    std::deque<int> statuses;
    int wantStatus;  // 0: the error comes back
    int wantAttempts;
    std::vector<long> wantWaitsMs;
  } cases[] = {
      {"ok at once", {200}, 200, 1, {}},
      {"not found is final", {404}, 404, 1, {}},
      {"server error is final", {500}, 500, 1, {}},
      {"503 four times then 200", {503, 503, 503, 503, 200}, 200, 5, {250, 500, 1000, 2000}},
      {"refused then up", {0, 0, 200}, 200, 3, {250, 500}},
      {"gateway failures until the end", {502, 503, 504, 502, 503, 504, 200}, 504, 6, {250, 500, 1000, 2000, 4000}},
      {"refused until the end", {0, 0, 0, 0, 0, 0, 200}, 0, 6, {250, 500, 1000, 2000, 4000}},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<ScriptedTransport>(c.statuses);
    std::vector<long> waits;
    http::RetryOptions opts;
    // Recording the wait instead of sleeping keeps the test instant and gives the exact back-off
    // sequence.
    opts.sleep = [&](http::Duration d) {
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    http::retryableTransport t(inner, opts);
    http::Request req;
    req.method = "POST";
    req.url = "http://pac.test/proxy.pac";
    // The length is passed explicitly (7 + 1 + 8 = 16), because a plain literal would end at the
    // NUL and hide a body cut short on a resend.
    req.body = std::string("payload\0with nul", 16);
    auto r = t.RoundTrip(req);
    if (c.wantStatus == 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), "dial tcp: connection refused");
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->status, c.wantStatus) << c.name;
      EXPECT_EQ(r->body, "body " + std::to_string(c.wantStatus)) << c.name;
      // The response that is handed back must not have been drained, unlike those dropped between
      // attempts.
      EXPECT_TRUE(r->bodyOpen);
    }
    EXPECT_EQ(static_cast<int>(inner->sent.size()), c.wantAttempts) << c.name;
    EXPECT_EQ(waits, c.wantWaitsMs) << c.name;
    // A retry has to resend the whole body, so each recorded request is compared with the
    // original, NUL included.
    for (const auto& s : inner->sent) EXPECT_EQ(s.body, req.body) << c.name;
  }
}

TEST(RetryableTransport, DrainBody) {
  // A null response is accepted, and draining twice, as below, leaves the same state as draining
  // once.
  http::drainBody(nullptr);
  http::Response r;
  r.body = "left over";
  http::drainBody(&r);
  EXPECT_FALSE(r.bodyOpen);
  EXPECT_EQ(r.body, "");
  http::drainBody(&r);
  EXPECT_FALSE(r.bodyOpen);
}

TEST(ParseURL, Table) {
  // Rows that must be rejected leave the remaining fields empty, since they are not compared.
  struct Case {
    std::string text;
    bool ok;
    std::string scheme = {}, host = {}, port = {}, target = {}, hostPort = {};
  } cases[] = {
      {"http://a.test/x?y#z", true, "http", "a.test", "", "/x?y", "a.test:80"},
      {"HTTPS://A.test:8443", true, "https", "A.test", "8443", "/", "A.test:8443"},
      {"https://user:pw@h.test:1/p", true, "https", "h.test", "1", "/p", "h.test:1"},
      {"http://[fd00::1]:3128/", true, "http", "fd00::1", "3128", "/", "[fd00::1]:3128"},
      {"http://h.test?q", true, "http", "h.test", "", "/?q", "h.test:80"},
      {"h.test", false},
      {"http://", false},
      {"http:///path", false},
      {"http://h.test:99999/", false},
      {"http://h.test:8x/", false},
      {"http://h .test/", false},
      {"http://h.test/\n", false},
      {"http://[fd00::1/", false},
      {"http://a:b:c/", false},
      {"1http://h.test/", false},
  };
  for (const auto& c : cases) {
    auto u = http::ParseURL(c.text);
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->target, c.target) << c.text;
    EXPECT_EQ(http::HostPort(*u), c.hostPort) << c.text;
  }
}

TEST(IsHostReachable, ListeningAndClosedPorts) {
  uint16_t port = 0;
  int ls = vek::testutil::ListenLoopback(port, 4);
  ASSERT_GE(ls, 0);
  const std::string open = "127.0.0.1:" + std::to_string(port);
  // Five attempts with a 20 ms pause keep the failing cases short, about 100 ms each.
  pac::ProbeOptions fast{5, 20ms};
  auto up = pac::IsHostReachable(open, 1s, fast);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE(*up);
  close(ls);  // now nothing listens there

  // A target without a port goes through the same attempts and ends in the same message as a
  // closed port.
  for (const std::string& target : {open, std::string("127.0.0.1"), std::string("no-port")}) {
    auto start = std::chrono::steady_clock::now();
    auto down = pac::IsHostReachable(target, 1s, fast);
    ASSERT_FALSE(down) << target;
    EXPECT_EQ(down.error().Message(), "host " + target + " is unreachable after 5 attempts");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "five pauses after five failures";
  }
}

}  // namespace
