// Upstream queries against a real unbound in the sandbox: UDP, TCP and DNS
// over TLS, the pooled TLS connections and their redial.
#include <gtest/gtest.h>

#include <condition_variable>
#include <iostream>
#include <mutex>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/dns/exchange_loops.h"
#include "common/dns/upstream.h"
#include "tests/sandbox/harness/test_certs.h"
#include "tests/sandbox/harness/unbound.h"

namespace {

using namespace std::chrono_literals;
namespace dns = vek::dns;

// Sends real DNS queries to an unbound process that the fixture starts for the running test, over
// UDP, TCP and TLS. A test calls start() first, because client("tcp-tls") reads the CA file that
// start() creates. The tests then query through three routes: one-off exchanges, the process-wide
// connection pool and an upstream loop. Connection reuse is judged by reading counters before and
// after, from the system's count of opened TCP connections and from unbound's own statistics, so
// the absolute values don't matter.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The function-local static is built on first use and lives until the process exits, so the
// reference stays valid across tests.
textlog::Logger& quietLog() {
  static textlog::Logger l;
  return l;
}

class DnsUpstreamUnbound : public ::testing::Test {
 protected:
  // Returns void because gtest's ASSERT_ macros need it. The idle time decides whether a
  // connection left unused outlives the test's pauses: 30s keeps it open, while the redial test
  // passes 1000ms to have it closed.
  void start(std::chrono::milliseconds idle) {
    // The certificate is made for the same name that client() expects, so the default TLS settings
    // match this server.
    ASSERT_FALSE(sandbox::MakeCerts(certs_, "dns.corp.test"));
    sandbox::UnboundOptions o;
    o.tlsCert = certs_.serverCert;
    o.tlsKey = certs_.serverKey;
    o.tcpIdleTimeout = idle;
    // The name a.corp.test has both an A and an AAAA record, so a test that asks for A and gets
    // exactly one record also shows that the types are kept apart.
    o.localData = {"a.corp.test. 60 IN A 192.0.2.10", "a.corp.test. 60 IN AAAA 2001:db8::10",
                   "alias.corp.test. 60 IN CNAME a.corp.test."};
    auto u = sandbox::Unbound::Start(o);
    ASSERT_TRUE(u) << u.error().Message();
    unbound_.emplace(std::move(*u));
  }
  dns::Client client(const std::string& net) {
    dns::Client c;
    c.Net = net;
    // Only UDP needs a datagram size: over TCP and TLS, a two-byte length precedes each DNS
    // message.
    c.UDPSize = net == "udp" ? 1232 : 0;
    c.DialTimeout = c.ReadTimeout = c.WriteTimeout = 5s;
    // The config takes the text of the CA certificate, not its path.
    if (net == "tcp-tls") c.TLSConfig = dns::TlsConfig{"dns.corp.test", readFile(certs_.ca)};
    return c;
  }
  static std::string server(const std::string& net) { return net == "tcp-tls" ? "127.0.0.1:853" : "127.0.0.1:53"; }
  // Meant for differences, not for its absolute value. If both readings failed, -1 - (-1) would
  // give 0, which also misses the one new connection the tests expect. EXPECT is used because
  // ASSERT cannot return from a function with a result.
  long opens() {
    auto n = sandbox::TcpActiveOpens();
    EXPECT_TRUE(n) << n.error().Message();
    return n.value_or(-1);
  }

  sandbox::Certs certs_;
  // Empty until start() succeeds. It is declared after certs_ and so destroyed first, which ends
  // the server before the certificates' holder goes.
  std::optional<sandbox::Unbound> unbound_;
};

TEST_F(DnsUpstreamUnbound, AnswersOverEveryNetwork) {
  start(30s);
  for (std::string net : {"udp", "tcp", "tcp-tls"}) {
    SCOPED_TRACE(net);
    auto c = client(net);
    dns::Message q = dns::Message::NewQuery("a.corp.test", dns::TypeA);
    q.SetEdnsUdpSize(1232);
    auto r = dns::QueryUpstreamInParallel(quietLog(), q, {server(net)}, c, false);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    ASSERT_TRUE(r.Reply);
    EXPECT_EQ(r.Reply->Rcode(), dns::RcodeSuccess);
    EXPECT_EQ(r.Reply->Id(), q.Id());
    auto ans = r.Reply->Answer();
    ASSERT_EQ(ans.size(), 1u);
    EXPECT_EQ(dns::FindIP(ans[0].String()).value_or(""), "192.0.2.10");

    // A name that doesn't exist is still a valid reply: Err stays empty and the rcode carries the
    // outcome.
    dns::Message nx = dns::Message::NewQuery("missing.corp.test", dns::TypeA);
    r = dns::QueryUpstreamInParallel(quietLog(), nx, {server(net)}, c, false);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(r.Reply->Rcode(), dns::RcodeNameError);
  }
}

TEST_F(DnsUpstreamUnbound, TlsRefusesAnUntrustedOrMisnamedServer) {
  start(30s);
  // The first two cases each change one half of the working pair of server name and CA, so a
  // refusal points at that half.
  struct Case {
    const char* what;
    dns::TlsConfig tls;
  } cases[] = {
      {"other CA", {"dns.corp.test", readFile(certs_.otherCA)}},
      {"other name", {"evil.corp.test", readFile(certs_.ca)}},
      {"system roots", {"dns.corp.test", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cl = client("tcp-tls");
    cl.TLSConfig = c.tls;
    // This call dials its own connection rather than taking a pooled one, so each case goes
    // through a handshake with its own settings.
    auto r = cl.ExchangeContext(context::Background(), dns::Message::NewQuery("a.corp.test", dns::TypeA),
                                "127.0.0.1:853");
    EXPECT_TRUE(r.Err);
    EXPECT_FALSE(r.Reply);
  }
}

// Thirty queries over DNS over TLS, one after the other, ride on one TCP
// connection and so one TLS handshake.
TEST_F(DnsUpstreamUnbound, TlsQueriesShareOneHandshake) {
  start(30s);
  auto c = client("tcp-tls");
  auto stats0 = unbound_->Stats();
  ASSERT_TRUE(stats0) << stats0.error().Message();
  // Read after the first Stats() call and compared before the second, so nothing those calls open
  // is counted.
  long before = opens();
  for (int i = 0; i < 30; ++i) {
    auto r = dns::ExchangeWithConn(context::Background(), c,
                                   dns::Message::NewQuery(i % 2 ? "a.corp.test" : "alias.corp.test", dns::TypeA),
                                   "127.0.0.1:853");
    ASSERT_FALSE(r.Err) << i << ": " << r.Err.Message();
  }
  EXPECT_EQ(opens() - before, 1);
  EXPECT_EQ(dns::defaultConnPool().IdleCount("127.0.0.1:853", "tcp-tls"), 1u);
  auto stats = unbound_->Stats();
  ASSERT_TRUE(stats) << stats.error().Message();
  // The TLS query counter rises by 30 while just one connection was opened, so the queries did
  // reach unbound over TLS.
  EXPECT_EQ(std::stol((*stats)["num.query.tls"]) - std::stol((*stats0)["num.query.tls"]), 30);

  // Figures (printed, not checked): time of 30 pooled queries against 30 on
  // fresh connections, and descriptors held.
  auto fds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
  // Listing the directory takes a descriptor itself, but it does so in both counts.
  auto fdsBefore = fds();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i)
    (void)dns::ExchangeWithConn(context::Background(), c, dns::Message::NewQuery("a.corp.test", dns::TypeA),
                                "127.0.0.1:853");
  auto pooled = std::chrono::steady_clock::now() - t0;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i)
    (void)c.ExchangeContext(context::Background(), dns::Message::NewQuery("a.corp.test", dns::TypeA), "127.0.0.1:853");
  auto fresh = std::chrono::steady_clock::now() - t0;
  std::cout << "30 DoT queries: pooled " << std::chrono::duration_cast<std::chrono::milliseconds>(pooled).count()
            << " ms, fresh connections " << std::chrono::duration_cast<std::chrono::milliseconds>(fresh).count()
            << " ms; descriptors " << fdsBefore << " -> " << fds() << "\n";
}

// The resolver closes an idle connection; the next query must not pay for
// the dead pooled one: with a single attempt it still succeeds, on one new
// connection.
TEST_F(DnsUpstreamUnbound, ConnectionClosedByResolverIsRedialledAtOnce) {
  // Long enough for a TLS handshake on a loaded machine under the sanitizers.
  start(1000ms);
  auto c = client("tcp-tls");
  auto q = dns::Message::NewQuery("a.corp.test", dns::TypeA);
  auto r = dns::QueryUpstreamInParallel(quietLog(), q, {"127.0.0.1:853"}, c, true);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // Makes sure there is a pooled connection to go stale; otherwise the redial below would prove
  // nothing.
  ASSERT_EQ(dns::defaultConnPool().IdleCount("127.0.0.1:853", "tcp-tls"), 1u);
  std::this_thread::sleep_for(2500ms);  // past unbound's idle time
  // The second round repeats the check on the connection that the first round dialled, which has
  // gone idle in its turn.
  for (int round = 0; round < 2; ++round) {
    long before = opens();
    r = dns::QueryUpstreamInParallel(quietLog(), dns::Message::NewQuery("a.corp.test", dns::TypeA),
                                     {"127.0.0.1:853"}, c, true);
    ASSERT_FALSE(r.Err) << round << ": " << r.Err.Message();
    EXPECT_EQ(r.Reply->Rcode(), dns::RcodeSuccess);
    EXPECT_EQ(opens() - before, 1);
    std::this_thread::sleep_for(2500ms);
  }
}

// Queries over DNS over TLS on an upstream loop: fifty at once ride one
// connection and one handshake; a server whose certificate does not fit is
// refused there as on a connection of its own.
TEST_F(DnsUpstreamUnbound, TlsOnTheLoopsSharesOneConnection) {
  start(30s);
  dns::UpstreamLoop loop;
  auto stats0 = unbound_->Stats();
  ASSERT_TRUE(stats0) << stats0.error().Message();
  const long before = opens();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<dns::ExchangeReply> got;
  // Collects replies under mu, since they may arrive on another thread.
  auto record = [&](dns::ExchangeReply r) {
    std::lock_guard l(mu);
    got.push_back(std::move(r));
    cv.notify_all();
  };
  const int n = 50;
  for (int i = 0; i < n; ++i)
    dns::QueryUpstreamInParallelAsync(loop, quietLog(),
                                      dns::Message::NewQuery(i % 2 ? "a.corp.test" : "alias.corp.test", dns::TypeA),
                                      {"127.0.0.1:853"}, client("tcp-tls"), true, record);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return got.size() == n; }));
    for (auto& r : got) {
      ASSERT_FALSE(r.Err) << r.Err.Message();
      EXPECT_EQ(r.Reply->Rcode(), dns::RcodeSuccess);
    }
  }
  EXPECT_EQ(opens() - before, 1);
  EXPECT_EQ(loop.OpenStreams(), 1u);
  auto stats = unbound_->Stats();
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(std::stol((*stats)["num.query.tls"]) - std::stol((*stats0)["num.query.tls"]), n);

  // The loop still holds a working stream to this address. A query with other TLS settings must
  // not ride on it, or it would be answered instead of refused.
  struct Case {
    const char* what;
    dns::TlsConfig tls;
  } cases[] = {
      {"other CA", {"dns.corp.test", readFile(certs_.otherCA)}},
      {"other name", {"evil.corp.test", readFile(certs_.ca)}},
      {"system roots", {"dns.corp.test", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cl = client("tcp-tls");
    cl.TLSConfig = c.tls;
    std::unique_lock l(mu);
    // Drops the replies of the previous step (fifty at first, then one), as the wait below looks
    // for a size of exactly 1. The lock is released before the query because record takes mu
    // itself.
    got.clear();
    l.unlock();
    dns::QueryUpstreamInParallelAsync(loop, quietLog(), dns::Message::NewQuery("a.corp.test", dns::TypeA),
                                      {"127.0.0.1:853"}, cl, true, record);
    l.lock();
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return got.size() == 1; }));
    ASSERT_TRUE(got[0].Err);
    EXPECT_FALSE(got[0].Reply);
    // Compares the start of the message only, as the reason after it may differ by case. The
    // prefix shows that the handshake failed, not a time-out of the query.
    EXPECT_EQ(got[0].Err.Message().rfind(
                  "name server:127.0.0.1:853 err:reached max retries (2) with error: tls handshake 127.0.0.1:853: ", 0),
              0u)
        << got[0].Err.Message();
  }
}

}  // namespace
