#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/dns/exchange_loops.h"
#include "common/dns/taskpool.h"
#include "common/dns/upstream.h"

namespace vek::dns {
namespace {

using namespace std::chrono_literals;

// A DNS server on a loopback UDP port that answers as the test says: the
// handler gets the query and the number of queries so far and returns the
// reply (or nothing, to stay silent) and a delay.
class UdpServer {
 public:
  struct Answer {
    std::optional<Message> reply;
    std::chrono::milliseconds delay{0};
  };
  using Handler = std::function<Answer(const Message&, int)>;
  // Told of each query's socket and sender before the handler runs.
  using Seen = std::function<void(int fd, const sockaddr_in& from)>;

  explicit UdpServer(Handler h, Seen seen = {}) : handler_(std::move(h)), seen_(std::move(seen)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { run(); });
  }
  ~UdpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const std::string& addr() const { return addr_; }
  int queries() const { return count_; }
  // The source ports of the queries so far.
  std::vector<uint16_t> ports() const {
    std::lock_guard l(mu_);
    return ports_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[4096];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      auto q = Message::Parse(std::span<const uint8_t>(buf, size_t(n)));
      if (!q) continue;
      {
        std::lock_guard l(mu_);
        ports_.push_back(ntohs(from.sin_port));
      }
      if (seen_) seen_(fd_, from);
      Answer a = handler_(*q, ++count_);
      if (a.delay.count()) std::this_thread::sleep_for(a.delay);
      if (!a.reply) continue;
      auto wire = a.reply->Pack();
      ::sendto(fd_, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  Handler handler_;
  Seen seen_;
  int fd_ = -1;
  std::string addr_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  mutable std::mutex mu_;
  std::vector<uint16_t> ports_;
  std::thread thread_;
};

UdpServer::Answer reply(const Message& q, int rcode, std::chrono::milliseconds delay = 0ms) {
  Message r = NewReply(q, rcode);
  if (rcode == RcodeSuccess) r.AddRecord(Section::Answer, *Record::FromString(q.FirstQuestion()->Name + " 60 IN A 192.0.2.9"));
  return {r, delay};
}

Client udpClient() {
  Client c;
  c.Net = "udp";
  c.UDPSize = 1232;
  c.DialTimeout = c.ReadTimeout = c.WriteTimeout = 300ms;
  return c;
}

textlog::Logger& quietLog() {
  static textlog::Logger l;
  return l;
}

TEST(DnsUpstream, NoErrorBeatsEarlierServFail) {
  UdpServer servfail([](const Message& q, int) { return reply(q, RcodeServerFailure); });
  UdpServer slowOk([](const Message& q, int) { return reply(q, RcodeSuccess, 200ms); });
  Message q = Message::NewQuery("ok.example", TypeA);
  auto r = QueryUpstreamInParallel(quietLog(), q, {servfail.addr(), slowOk.addr()}, udpClient(), false);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  ASSERT_TRUE(r.Reply);
  EXPECT_EQ(r.Reply->Rcode(), RcodeSuccess);
  EXPECT_EQ(r.Reply->Id(), q.Id());
  EXPECT_EQ(r.Reply->Count(Section::Answer), 1u);
}

TEST(DnsUpstream, ServFailWinsOverAServerThatFails) {
  UdpServer servfail([](const Message& q, int) { return reply(q, RcodeServerFailure); });
  UdpServer silent([](const Message&, int) { return UdpServer::Answer{}; });
  Message q = Message::NewQuery("sf.example", TypeA);
  auto r = QueryUpstreamInParallel(quietLog(), q, {silent.addr(), servfail.addr()}, udpClient(), false);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  ASSERT_TRUE(r.Reply);
  EXPECT_EQ(r.Reply->Rcode(), RcodeServerFailure);
  EXPECT_EQ(silent.queries(), 2);  // both attempts were made
}

// A UDP address where nothing listens, so a query is refused at once. No
// test binds this loopback address: a test running in parallel cannot take
// the port, as it could a freed port of 127.0.0.1.
std::string RefusedAddress() {
  UdpServer gone([](const Message&, int) { return UdpServer::Answer{}; });
  return "127.86.0.1" + gone.addr().substr(gone.addr().rfind(':'));
}

TEST(DnsUpstream, AllFailingJoinsTheFailures) {
  UdpServer a([](const Message&, int) { return UdpServer::Answer{}; });
  // The second server's address has nothing listening: refused at once.
  const std::string closed = RefusedAddress();
  Message q = Message::NewQuery("dead.example", TypeA);
  auto r = QueryUpstreamInParallel(quietLog(), q, {a.addr(), closed}, udpClient(), true);
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(r.Reply);
  const std::string& m = r.Err.Message();
  // The refused server fails first, the silent one after its time-out.
  std::string first = "name server:" + closed + " err:reached max retries (2) with error: ";
  std::string second = ", name server:" + a.addr() + " err:reached max retries (2) with error: ";
  EXPECT_EQ(m.rfind(first, 0), 0u) << m;
  EXPECT_NE(m.find(second), std::string::npos) << m;
  EXPECT_NE(m.find("timeout error"), std::string::npos) << m;
  EXPECT_EQ(a.queries(), 1);  // try-once: one attempt, no pause
}

TEST(DnsUpstream, NxDomainIsNotRetriedAndEmptyListIsRefused) {
  UdpServer nx([](const Message& q, int) { return reply(q, RcodeNameError); });
  Message q = Message::NewQuery("nx.example", TypeA);
  auto r = QueryUpstreamInParallel(quietLog(), q, {nx.addr()}, udpClient(), false);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Reply->Rcode(), RcodeNameError);
  EXPECT_EQ(nx.queries(), 1);

  auto e = QueryUpstreamInParallel(quietLog(), q, {}, udpClient(), false);
  ASSERT_TRUE(e.Err);
  EXPECT_EQ(e.Err.Message(), "skip query to upstream, nameservers are empty");
}

TEST(DnsUpstream, ReplyWithWrongIdIsIgnored) {
  UdpServer spoof([](const Message& q, int) {
    auto a = reply(q, RcodeSuccess);
    a.reply->SetId(q.Id() ^ 0xffff);
    return a;
  });
  Message q = Message::NewQuery("spoof.example", TypeA);
  auto r = udpClient().ExchangeContext(context::Background(), q, spoof.addr());
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err.Is(ErrTimeout)) << r.Err.Message();
}

TEST(DnsUpstream, ExchangeEndsWhenContextIsCancelled) {
  UdpServer silent([](const Message&, int) { return UdpServer::Answer{}; });
  Client c = udpClient();
  c.ReadTimeout = 60s;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto r = c.ExchangeContext(ctx, Message::NewQuery("c.example", TypeA), silent.addr());
  t.join();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err.Is(context::Canceled)) << r.Err.Message();
}

// The errors of a UDP exchange name the operation and the server, keep their
// cause for Is, and come no later than the earliest of the read time-out and
// the context's deadline.
TEST(DnsUpstream, UdpExchangeErrors) {
  UdpServer silent([](const Message&, int) { return UdpServer::Answer{}; });
  const std::string closed = RefusedAddress();
  struct Case {
    const char* name;
    std::string server;
    Duration readTimeout;
    Duration deadline;  // zero: none
    std::string text;
    errors::Error cause;  // empty: none to check
  };
  const Case cases[] = {
      {"timed out", silent.addr(), 100ms, Duration::zero(), "read " + silent.addr() + ": timeout error", ErrTimeout},
      {"refused", closed, 5s, Duration::zero(), "read " + closed + ": Connection refused", {}},
      {"deadline", silent.addr(), 60s, 100ms, "", context::DeadlineExceeded},
  };
  for (const auto& tc : cases) {
    Client c = udpClient();
    c.ReadTimeout = tc.readTimeout;
    auto [ctx, cancel] = tc.deadline == Duration::zero()
                             ? context::WithCancel(context::Background())
                             : context::WithDeadline(context::Background(), std::chrono::steady_clock::now() + tc.deadline);
    auto start = std::chrono::steady_clock::now();
    auto r = c.ExchangeContext(ctx, Message::NewQuery("err.example", TypeA), tc.server);
    auto took = std::chrono::steady_clock::now() - start;
    cancel();
    ASSERT_TRUE(r.Err) << tc.name;
    EXPECT_FALSE(r.Reply) << tc.name;
    if (!tc.text.empty()) EXPECT_EQ(r.Err.Message(), tc.text) << tc.name;
    if (tc.cause) EXPECT_TRUE(r.Err.Is(tc.cause)) << tc.name << ": " << r.Err.Message();
    EXPECT_LT(took, 3s) << tc.name;
  }
}

// Exchanges on fresh connections share the calling thread's I/O context: one
// that was cut short (cancelled, timed out, refused) must leave nothing behind
// for the next, and each exchange still has a socket of its own.
TEST(DnsUpstream, ExchangeAfterAnAbortedOneOnTheSameThread) {
  UdpServer silent([](const Message&, int) { return UdpServer::Answer{}; });
  UdpServer ok([](const Message& q, int) { return reply(q, RcodeSuccess); });
  const std::string closed = RefusedAddress();
  struct Case {
    const char* name;
    std::string server;
    bool cancel;
  };
  const Case cases[] = {
      {"cancelled", silent.addr(), true},
      {"timed out", silent.addr(), false},
      {"refused", closed, false},
  };
  for (const auto& tc : cases) {
    Client c = udpClient();
    c.ReadTimeout = tc.cancel ? 60s : 100ms;
    auto [ctx, cancel] = context::WithCancel(context::Background());
    std::thread t;
    if (tc.cancel)
      t = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
      });
    auto bad = c.ExchangeContext(ctx, Message::NewQuery("bad.example", TypeA), tc.server);
    if (t.joinable()) t.join();
    EXPECT_TRUE(bad.Err) << tc.name;
    for (int i = 0; i < 3; ++i) {
      Message q = Message::NewQuery("next.example", TypeA);
      auto r = udpClient().ExchangeContext(context::Background(), q, ok.addr());
      ASSERT_FALSE(r.Err) << tc.name << ": " << r.Err.Message();
      EXPECT_EQ(r.Reply->Id(), q.Id()) << tc.name;
      EXPECT_EQ(r.Reply->Count(Section::Answer), 1u) << tc.name;
    }
  }
  auto ports = ok.ports();
  ASSERT_EQ(ports.size(), 9u);
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(std::unique(ports.begin(), ports.end()), ports.end()) << "a source port was used twice";
}

// One server: the exchange runs on the calling thread; several: on the
// shared pool's threads, which the next query reuses.
TEST(DnsUpstream, ParallelQueriesReuseThreads) {
  UdpServer a([](const Message& q, int) { return reply(q, RcodeSuccess); });
  UdpServer b([](const Message& q, int) { return reply(q, RcodeSuccess); });
  auto& pool = SharedTaskPool();
  size_t before = pool.Started();
  for (int i = 0; i < 5; ++i) {
    auto r = QueryUpstreamInParallel(quietLog(), Message::NewQuery("one.example", TypeA), {a.addr()}, udpClient(), true);
    ASSERT_FALSE(r.Err) << r.Err.Message();
  }
  EXPECT_EQ(pool.Started(), before);
  for (int i = 0; i < 10; ++i) {
    auto r = QueryUpstreamInParallel(quietLog(), Message::NewQuery("two.example", TypeA), {a.addr(), b.addr()},
                                     udpClient(), true);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(r.Reply->Rcode(), RcodeSuccess);
    // The losing server's task ends soon after the winner's reply.
    std::this_thread::sleep_for(50ms);
  }
  // Two tasks a query, on a few threads, not twenty.
  EXPECT_LE(pool.Started() - before, 6u);
  // Every query reached a server; the loser of a race may be cancelled
  // before it sends.
  const int total = a.queries() + b.queries();
  EXPECT_TRUE(a.queries() >= 5 && total >= 15 && total <= 25) << a.queries() << " " << b.queries();
}

// ---- upstream loops ----

// A server that answers each query four times: first with another id, then
// with the query's id for another name (a forged address), then from a second
// socket with the right id and question (a forged address again), and last
// with the true answer. Only the last one answers the query.
TEST(DnsUpstream, StrayAndForgedRepliesAreDropped) {
  int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in oa{};
  oa.sin_family = AF_INET;
  oa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&oa), sizeof oa), 0);
  struct Forger {
    int fd;
    void send(const Message& m, const sockaddr_in& to) const {
      auto w = m.Pack();
      ::sendto(fd, w->data(), w->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  };
  std::mutex mu;
  std::optional<sockaddr_in> client;
  // The server answers through its handler; the forged copies go first, sent
  // by the handler itself to the address it saw.
  std::unique_ptr<UdpServer> server;
  int serverFd = -1;
  server = std::make_unique<UdpServer>([&](const Message& q, int) {
    sockaddr_in to;
    {
      std::lock_guard l(mu);
      to = *client;
    }
    Message stray = NewReply(q, RcodeSuccess);
    stray.SetId(q.Id() ^ 0x5a5a);
    stray.AddRecord(Section::Answer, *Record::FromString(q.FirstQuestion()->Name + " 60 IN A 198.51.100.1"));
    Message wrongName = Message::NewQuery("evil.example", TypeA);
    wrongName = NewReply(wrongName, RcodeSuccess);
    wrongName.SetId(q.Id());
    wrongName.AddRecord(Section::Answer, *Record::FromString("evil.example. 60 IN A 198.51.100.2"));
    Message otherSource = NewReply(q, RcodeSuccess);
    otherSource.AddRecord(Section::Answer, *Record::FromString(q.FirstQuestion()->Name + " 60 IN A 198.51.100.3"));
    Forger{serverFd}.send(stray, to);
    Forger{serverFd}.send(wrongName, to);
    Forger{other}.send(otherSource, to);
    return reply(q, RcodeSuccess);
  }, [&](int fd, const sockaddr_in& from) {
    serverFd = fd;
    std::lock_guard l(mu);
    client = from;
  });
  for (int i = 0; i < 5; ++i) {
    Message q = Message::NewQuery("true.example", TypeA);
    auto r = QueryUpstreamInParallel(quietLog(), q, {server->addr()}, udpClient(), true);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    ASSERT_TRUE(r.Reply);
    EXPECT_EQ(r.Reply->Id(), q.Id());
    ASSERT_EQ(r.Reply->Count(Section::Answer), 1u);
    EXPECT_NE(r.Reply->Answer()[0].String().find("192.0.2.9"), std::string::npos) << r.Reply->Answer()[0].String();
  }
  server.reset();
  ::close(other);
}

// Waits on the results of queries started with the asynchronous form.
struct Results {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, ExchangeReply>> got;
  std::function<void(ExchangeReply)> For(std::string name) {
    return [this, name](ExchangeReply r) {
      std::lock_guard l(mu);
      got.emplace_back(name, std::move(r));
      cv.notify_all();
    };
  }
  bool Wait(size_t n, std::chrono::seconds limit = 60s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return got.size() >= n; });
  }
};

long threadsNow() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return 0;
}

// Queries that all carry the same id share one socket, a hundred in flight at
// any time, thousands in all, so that ids drawn at random meet ids still in
// flight: each reply reaches its own query, with the query's own id.
TEST(DnsUpstream, QueriesWithOneIdOnOneSocketEachGetTheirOwnReply) {
  UdpServer server([&](const Message& q, int) {
    Message r = NewReply(q, RcodeSuccess);
    // The answer names the question, so a reply given to the wrong query shows.
    r.AddRecord(Section::Answer,
                *Record::FromString(q.FirstQuestion()->Name + " 60 IN TXT \"" + q.FirstQuestion()->Name + "\""));
    return UdpServer::Answer{r, 0ms};
  });
  UpstreamLoop::Options o;
  o.socketsPerServer = 1;
  o.queriesPerSocket = 1 << 30;
  UpstreamLoop loop(o);
  Client c = udpClient();
  c.ReadTimeout = 20s;
  const int n = 5000, inFlight = 100;
  Results res;
  int started = 0;  // on the loop's thread only
  std::function<void()> next = [&] {
    Message q = Message::NewQuery("n" + std::to_string(started++) + ".same.example", TypeA);
    q.SetId(7);
    auto record = res.For(q.FirstQuestion()->Name);
    QueryUpstreamInParallelAsync(loop, quietLog(), q, {server.addr()}, c, true, [&, record](ExchangeReply r) {
      // The next query first: once the last result is recorded the test
      // may end.
      if (started < n) next();
      record(std::move(r));
    });
  };
  loop.Post([&] {
    for (int i = 0; i < inFlight; ++i) next();
  });
  ASSERT_TRUE(res.Wait(n));
  std::lock_guard l(res.mu);
  for (auto& [name, r] : res.got) {
    ASSERT_FALSE(r.Err) << name << ": " << r.Err.Message();
    EXPECT_EQ(r.Reply->Id(), 7);
    ASSERT_EQ(r.Reply->Count(Section::Answer), 1u);
    EXPECT_NE(r.Reply->Answer()[0].String().find("\"" + name + "\""), std::string::npos) << name;
  }
  EXPECT_EQ(loop.OpenSockets(), 1u);
}

// A server that holds its replies until it has every query, then sends them
// in one burst while the loop is busy elsewhere, so that the socket holds them
// all when the loop comes back to it: the loop takes every one of them.
TEST(DnsUpstream, RepliesArrivingInOneBurstAreAllTaken) {
  const int n = 200;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  UpstreamLoop::Options o;
  o.socketsPerServer = 1;
  UpstreamLoop loop(o);
  std::atomic<bool> busy{false}, sent{false};
  std::thread server([&] {
    std::vector<std::pair<std::vector<uint8_t>, sockaddr_in>> replies;
    while (static_cast<int>(replies.size()) < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (got <= 0) continue;
      auto q = Message::Parse(std::span<const uint8_t>(buf, size_t(got)));
      if (!q) continue;
      replies.emplace_back(*reply(*q, RcodeSuccess).reply->Pack(), from);
    }
    // The loop waits here until the whole burst has been sent.
    loop.Post([&] {
      busy = true;
      while (!sent) std::this_thread::yield();
    });
    while (!busy) std::this_thread::yield();
    for (auto& [wire, to] : replies)
      ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    sent = true;
  });
  Client c = udpClient();
  c.ReadTimeout = 20s;
  Results res;
  for (int i = 0; i < n; ++i)
    QueryUpstreamInParallelAsync(loop, quietLog(), Message::NewQuery("b" + std::to_string(i) + ".example", TypeA),
                                 {addr}, c, true, res.For("b"));
  ASSERT_TRUE(res.Wait(n));
  server.join();
  ::close(fd);
  int failed = 0;
  for (auto& [name, r] : res.got) failed += r.Err ? 1 : 0;
  EXPECT_EQ(failed, 0) << "replies left unread on the socket timed out";
}

// Queries started in one turn of the loop leave together once the turn is
// done, spread over the loop's sockets to the server: each gets its own
// reply with its own id, and one cancelled in that same turn is never sent.
TEST(DnsUpstream, QueriesOfOneTurnLeaveTogetherAndACancelledOneNotAtAll) {
  UdpServer server([&](const Message& q, int) {
    Message r = NewReply(q, RcodeSuccess);
    r.AddRecord(Section::Answer,
                *Record::FromString(q.FirstQuestion()->Name + " 60 IN TXT \"" + q.FirstQuestion()->Name + "\""));
    return UdpServer::Answer{r, 0ms};
  });
  UpstreamLoop loop;
  Client c = udpClient();
  c.ReadTimeout = 20s;
  // As many as the proxy starts in one turn at most: more at once than a
  // small server's receive buffer holds would be lost whichever way they
  // were sent.
  const int n = 100;
  Results res;
  loop.Post([&] {
    for (int i = 0; i < n; ++i) {
      Message q = Message::NewQuery("t" + std::to_string(i) + ".turn.example", TypeA);
      q.SetId(static_cast<uint16_t>(i));
      loop.ExchangeUdp(c, q, server.addr(), res.For(q.FirstQuestion()->Name));
      if (i == n / 2) {
        Message gone = Message::NewQuery("cancelled.turn.example", TypeA);
        loop.CancelExchange(loop.ExchangeUdp(c, gone, server.addr(), res.For("cancelled")));
      }
    }
  });
  ASSERT_TRUE(res.Wait(n));
  {
    std::lock_guard l(res.mu);
    std::set<std::string> names;
    for (auto& [name, r] : res.got) {
      ASSERT_FALSE(r.Err) << name << ": " << r.Err.Message();
      names.insert(name);
      ASSERT_EQ(r.Reply->Count(Section::Answer), 1u) << name;
      EXPECT_NE(r.Reply->Answer()[0].String().find("\"" + name + "\""), std::string::npos) << name;
      EXPECT_EQ(Message::NewQuery("t" + std::to_string(r.Reply->Id()) + ".turn.example", TypeA).FirstQuestion()->Name,
                name);
    }
    EXPECT_EQ(names.size(), size_t(n));
    EXPECT_EQ(names.count("cancelled"), 0u);
  }
  // One more query in a later turn: once it is answered, the server has read
  // everything sent before it.
  Results last;
  loop.Post([&] {
    loop.ExchangeUdp(c, Message::NewQuery("last.turn.example", TypeA), server.addr(), last.For("last"));
  });
  ASSERT_TRUE(last.Wait(1));
  EXPECT_EQ(server.queries(), n + 1) << "the cancelled query was sent";
  EXPECT_EQ(loop.InFlight(), 0u);
}

// The loop keeps one timer for its UDP deadlines: a query with a short
// time-out, asked after one with a long time-out, still times out at its own
// time, and the long one stays in flight until it is cancelled.
TEST(DnsUpstream, ShortTimeOutAfterALongOneEndsFirst) {
  UdpServer silent([](const Message&, int) { return UdpServer::Answer{}; });
  UpstreamLoop loop;
  Client patient = udpClient(), hasty = udpClient();
  patient.ReadTimeout = 1h;
  hasty.ReadTimeout = 100ms;
  Results res;
  std::atomic<uint64_t> longOne{0};
  loop.Post([&] {
    longOne = loop.ExchangeUdp(patient, Message::NewQuery("long.example", TypeA), silent.addr(), res.For("long"));
    loop.ExchangeUdp(hasty, Message::NewQuery("short.example", TypeA), silent.addr(), res.For("short"));
  });
  ASSERT_TRUE(res.Wait(1));
  {
    std::lock_guard l(res.mu);
    ASSERT_EQ(res.got.size(), 1u);
    EXPECT_EQ(res.got[0].first, "short");
    ASSERT_TRUE(res.got[0].second.Err);
    EXPECT_EQ(res.got[0].second.Err.Message(), "read " + silent.addr() + ": timeout error");
  }
  EXPECT_EQ(loop.InFlight(), 1u);
  std::promise<void> cancelled;
  loop.Post([&] {
    loop.CancelExchange(longOne);
    cancelled.set_value();
  });
  cancelled.get_future().wait();
  EXPECT_EQ(loop.InFlight(), 0u);
  std::lock_guard l(res.mu);
  EXPECT_EQ(res.got.size(), 1u);
}

// Time-outs are timers of the loop: hundreds of queries to a silent server
// time out without a thread each, and leave nothing in flight.
TEST(DnsUpstream, TimeOutsOnTheLoopNeedNoThreadPerQuery) {
  UdpServer silent([](const Message&, int) { return UdpServer::Answer{}; });
  UpstreamLoop loop;
  Client c = udpClient();
  c.ReadTimeout = 200ms;
  const long before = threadsNow();
  const int n = 300;
  Results res;
  for (int i = 0; i < n; ++i)
    QueryUpstreamInParallelAsync(loop, quietLog(), Message::NewQuery("t" + std::to_string(i) + ".example", TypeA),
                                 {silent.addr()}, c, true, res.For("t"));
  EXPECT_LE(threadsNow(), before + 4);
  ASSERT_TRUE(res.Wait(n));
  EXPECT_LE(threadsNow(), before + 4);
  for (auto& [name, r] : res.got) {
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err.Message(), "name server:" + silent.addr() +
                                   " err:reached max retries (2) with error: read " + silent.addr() + ": timeout error");
  }
  EXPECT_EQ(loop.InFlight(), 0u);
  EXPECT_EQ(loop.Timers(), 0u);
}

// The first NOERROR reply ends the race: the exchanges still in flight and
// the pauses before second attempts are cancelled with it.
TEST(DnsUpstream, AnswerCancelsTheRestOfTheRace) {
  UdpServer silent([](const Message&, int) { return UdpServer::Answer{}; });
  UdpServer slowOk([](const Message& q, int) { return reply(q, RcodeSuccess, 100ms); });
  const std::string refused = RefusedAddress();
  UpstreamLoop loop;
  Client c = udpClient();
  c.ReadTimeout = 30s;
  struct Case {
    const char* name;
    std::vector<std::string> servers;
  };
  const Case cases[] = {
      {"silent server in flight", {silent.addr(), slowOk.addr()}},
      {"refused server pausing", {refused, slowOk.addr()}},
  };
  for (const auto& tc : cases) {
    Results res;
    QueryUpstreamInParallelAsync(loop, quietLog(), Message::NewQuery("race.example", TypeA), tc.servers, c, false,
                                 res.For(tc.name));
    ASSERT_TRUE(res.Wait(1)) << tc.name;
    ASSERT_FALSE(res.got[0].second.Err) << tc.name << ": " << res.got[0].second.Err.Message();
    EXPECT_EQ(res.got[0].second.Reply->Rcode(), RcodeSuccess) << tc.name;
    // The counters are updated on the loop before the result is handed over.
    EXPECT_EQ(loop.InFlight(), 0u) << tc.name;
    EXPECT_EQ(loop.Timers(), 0u) << tc.name;
  }
}

// ---- TCP on the loops ----

// A DNS server on a loopback TCP port. For each query of a connection the
// handler says what to do (with the query and its number on the connection,
// from 1): answer, stay silent, or reset the connection. With batch > 1 the
// server answers once that many queries have come on the connection, in
// the reverse order, and notes a query whose id another unanswered one on
// the connection already has.
class TcpServer {
 public:
  enum class Act { Answer, Silent, Reset, AnswerAndClose };
  using Handler = std::function<Act(const Message&, int n)>;

  // closeAtOnce: every connection is closed as soon as it is accepted.
  explicit TcpServer(Handler h, size_t batch = 1, bool closeAtOnce = false)
      : handler_(std::move(h)), batch_(batch), closeAtOnce_(closeAtOnce) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  const std::string& addr() const { return addr_; }
  int accepted() const { return accepted_; }
  int queries() const { return queries_; }
  int collisions() const { return collisions_; }

  // The answer to q: its question, with a TXT record that names it.
  static std::vector<uint8_t> answer(const Message& q) {
    Message r = NewReply(q, RcodeSuccess);
    const std::string name = q.FirstQuestion()->Name;
    r.AddRecord(Section::Answer, *Record::FromString(name + " 60 IN TXT \"" + name + "\""));
    auto wire = *r.Pack();
    std::vector<uint8_t> f = {static_cast<uint8_t>(wire.size() >> 8), static_cast<uint8_t>(wire.size())};
    f.insert(f.end(), wire.begin(), wire.end());
    return f;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      if (closeAtOnce_) {
        ::close(c);
        continue;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::vector<uint8_t> in;
    std::vector<Message> held;
    int n = 0;
    for (;;) {
      while (in.size() >= 2 && in.size() >= 2 + static_cast<size_t>(in[0] << 8 | in[1])) {
        size_t len = static_cast<size_t>(in[0] << 8 | in[1]);
        auto q = Message::Parse(std::span<const uint8_t>(in.data() + 2, len));
        in.erase(in.begin(), in.begin() + 2 + static_cast<ptrdiff_t>(len));
        if (!q) continue;
        ++queries_;
        Act act = handler_(*q, ++n);
        if (act == Act::Reset) {
          linger l{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          ::close(c);
          return;
        }
        if (act == Act::Silent) continue;
        for (const auto& h : held)
          if (h.Id() == q->Id()) ++collisions_;
        held.push_back(std::move(*q));
        if (held.size() < batch_ && act != Act::AnswerAndClose) continue;
        std::vector<uint8_t> out;
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
          auto f = answer(*it);
          out.insert(out.end(), f.begin(), f.end());
        }
        held.clear();
        (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        if (act == Act::AnswerAndClose) {
          ::close(c);
          return;
        }
      }
      pollfd p{c, POLLIN, 0};
      if (stop_) break;
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[4096];
      ssize_t got = ::recv(c, buf, sizeof buf, 0);
      if (got <= 0) break;
      in.insert(in.end(), buf, buf + got);
    }
    ::close(c);
  }

  Handler handler_;
  size_t batch_;
  bool closeAtOnce_;
  int fd_ = -1;
  std::string addr_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, queries_{0}, collisions_{0};
  std::vector<std::thread> conns_;
  std::thread thread_;
};

Client tcpClient() {
  Client c;
  c.Net = "tcp";
  c.DialTimeout = c.ReadTimeout = c.WriteTimeout = 5s;
  return c;
}

// Hundreds of queries that all carry the same id, a hundred in flight at a
// time, ride one connection: no two in flight there share an id, the server
// answers each hundred in the reverse order, and every reply reaches its own
// query with the query's own id.
TEST(DnsUpstreamTcp, PipelinedQueriesShareOneConnectionWithoutIdCollisions) {
  TcpServer server([](const Message&, int) { return TcpServer::Act::Answer; }, 100);
  UpstreamLoop loop;
  const int n = 300;
  Results res;
  for (int i = 0; i < n; ++i) {
    Message q = Message::NewQuery("p" + std::to_string(i) + ".same.example", TypeA);
    q.SetId(7);
    QueryUpstreamInParallelAsync(loop, quietLog(), q, {server.addr()}, tcpClient(), true,
                                 res.For(q.FirstQuestion()->Name));
  }
  ASSERT_TRUE(res.Wait(n));
  std::lock_guard l(res.mu);
  for (auto& [name, r] : res.got) {
    ASSERT_FALSE(r.Err) << name << ": " << r.Err.Message();
    EXPECT_EQ(r.Reply->Id(), 7);
    ASSERT_EQ(r.Reply->Count(Section::Answer), 1u);
    EXPECT_NE(r.Reply->Answer()[0].String().find("\"" + name + "\""), std::string::npos) << name;
  }
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(server.collisions(), 0);
  EXPECT_EQ(loop.OpenStreams(), 1u);
  EXPECT_EQ(loop.InFlight(), 0u);
}

// A connection reset while queries are in flight fails exactly those
// queries, with the error of the read; those answered before stay answered,
// and the next query dials a new connection.
TEST(DnsUpstreamTcp, ResetMidFlightFailsExactlyItsQueries) {
  TcpServer server([](const Message&, int n) {
    if (n <= 2) return TcpServer::Act::Answer;
    return n < 5 ? TcpServer::Act::Silent : TcpServer::Act::Reset;
  });
  UpstreamLoop loop;
  Client c = tcpClient();
  Results first, second, third;
  for (int i = 0; i < 2; ++i)
    loop.Post([&, i] {
      loop.ExchangeStream(c, Message::NewQuery("a" + std::to_string(i) + ".example", TypeA), server.addr(),
                          first.For("a"));
    });
  ASSERT_TRUE(first.Wait(2));
  for (auto& [name, r] : first.got) EXPECT_FALSE(r.Err) << r.Err.Message();
  for (int i = 0; i < 3; ++i)
    loop.Post([&, i] {
      loop.ExchangeStream(c, Message::NewQuery("b" + std::to_string(i) + ".example", TypeA), server.addr(),
                          second.For("b"));
    });
  ASSERT_TRUE(second.Wait(3));
  for (auto& [name, r] : second.got) {
    ASSERT_TRUE(r.Err);
    EXPECT_FALSE(r.Reply);
    EXPECT_EQ(r.Err.Message(), "read " + server.addr() + ": Connection reset by peer");
  }
  loop.Post([&] {
    loop.ExchangeStream(c, Message::NewQuery("c.example", TypeA), server.addr(), third.For("c"));
  });
  ASSERT_TRUE(third.Wait(1));
  EXPECT_FALSE(third.got[0].second.Err) << third.got[0].second.Err.Message();
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(loop.InFlight(), 0u);
}

// The failures of a stream exchange read as those of an exchange on a
// connection of its own: a refused dial, a time-out (the connection stays
// for the next query), a server that closes the connection after every
// answer (the next query dials anew), a TLS handshake with a server that
// closes the connection at once.
TEST(DnsUpstreamTcp, FailuresAndTheirTexts) {
  const std::string refused = RefusedAddress();
  TcpServer silent([](const Message&, int) { return TcpServer::Act::Silent; });
  TcpServer closing([](const Message&, int) { return TcpServer::Act::AnswerAndClose; });
  TcpServer hangUp([](const Message&, int) { return TcpServer::Act::Silent; }, 1, true);
  UpstreamLoop loop;
  auto one = [&](const Client& c, const std::string& server, const std::string& name) {
    Results res;
    loop.Post([&] { loop.ExchangeStream(c, Message::NewQuery(name, TypeA), server, res.For(name)); });
    EXPECT_TRUE(res.Wait(1));
    std::lock_guard l(res.mu);
    return res.got.at(0).second;
  };
  auto r = one(tcpClient(), refused, "r.example");
  EXPECT_EQ(r.Err.Message(), "dial tcp " + refused + ": Connection refused");

  Client quick = tcpClient();
  quick.ReadTimeout = 200ms;
  for (int i = 0; i < 2; ++i) {
    r = one(quick, silent.addr(), "s.example");
    EXPECT_EQ(r.Err.Message(), "read " + silent.addr() + ": timeout error");
    EXPECT_TRUE(r.Err.Is(ErrTimeout));
  }
  EXPECT_EQ(silent.accepted(), 1);
  EXPECT_EQ(loop.Timers(), 0u);

  // A server that closes the connection after each answer: each query
  // after the first finds the connection gone and dials a new one.
  // Each query waits until the loop has seen the close: a query written in
  // the moment between the answer and the close would meet a reset, which
  // fails it like any reset.
  const size_t streamsBefore = loop.OpenStreams();
  for (int i = 0; i < 3; ++i) {
    r = one(tcpClient(), closing.addr(), "c" + std::to_string(i) + ".example");
    EXPECT_FALSE(r.Err) << i << ": " << r.Err.Message();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (loop.OpenStreams() > streamsBefore && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(loop.OpenStreams(), streamsBefore) << i;
  }
  EXPECT_EQ(closing.accepted(), 3);

  Client tls = tcpClient();
  tls.Net = "tcp-tls";
  tls.TLSConfig = TlsConfig{"dns.example", ""};
  r = one(tls, hangUp.addr(), "t.example");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message().rfind("tls handshake " + hangUp.addr() + ": ", 0), 0u) << r.Err.Message();
  EXPECT_EQ(loop.InFlight(), 0u);
}

// The race over TCP: the first answer cancels the query still in flight on
// the other server's connection; the waiting form runs on a loop as well.
TEST(DnsUpstreamTcp, AnswerCancelsTheRestOfTheRace) {
  TcpServer silent([](const Message&, int) { return TcpServer::Act::Silent; });
  TcpServer ok([](const Message&, int) { return TcpServer::Act::Answer; });
  UpstreamLoop loop;
  Results res;
  QueryUpstreamInParallelAsync(loop, quietLog(), Message::NewQuery("race.example", TypeA),
                               {silent.addr(), ok.addr()}, tcpClient(), false, res.For("race"));
  ASSERT_TRUE(res.Wait(1));
  ASSERT_FALSE(res.got[0].second.Err) << res.got[0].second.Err.Message();
  EXPECT_EQ(loop.InFlight(), 0u);
  EXPECT_EQ(loop.Timers(), 0u);

  // Each of the process's loops dials its own connection to the server on
  // first use, and the test server serves a connection on a thread: one
  // query per loop first, so that only what the waiting form itself starts
  // is counted.
  auto sync = [&] {
    auto r = QueryUpstreamInParallel(quietLog(), Message::NewQuery("sync.example", TypeA), {ok.addr(), ok.addr()},
                                     tcpClient(), true);
    ASSERT_FALSE(r.Err) << r.Err.Message();
  };
  for (size_t i = 0; i < UpstreamLoops::Shared().Size(); ++i) sync();
  const long before = threadsNow();
  for (int i = 0; i < 5; ++i) sync();
  EXPECT_LE(threadsNow(), before + 4);
}

// ---- pool ----

class FakeConn : public Conn {
 public:
  FakeConn(std::string addr, std::shared_ptr<std::atomic<int>> closed) : addr_(std::move(addr)), closed_(closed) {}
  std::string RemoteAddress() const override { return addr_; }
  std::string Network() const override { return "tcp-tls"; }
  errors::Error WriteMsg(const Message&, Duration) override { return {}; }
  Result<Message> ReadMsg(Duration) override { return Fail(errors::New("fake")); }
  bool Dead() override { return dead; }
  void Close() override {
    if (!isClosed.exchange(true)) ++*closed_;
  }
  bool dead = false;
  std::atomic<bool> isClosed{false};

 private:
  std::string addr_;
  std::shared_ptr<std::atomic<int>> closed_;  // outlives the fixture: closes run in the background
};

struct DnsConnPool : ::testing::Test {
  std::atomic<int64_t> nowMs{0};
  std::atomic<int> dials{0};
  std::shared_ptr<std::atomic<int>> closedPtr = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& closed = *closedPtr;
  std::shared_ptr<ConnPool> pool;

  void SetUp() override {
    ConnPool::Options o;
    o.reapInterval = 1h;
    o.now = [this] { return ConnPool::Clock::time_point(std::chrono::milliseconds(nowMs.load())); };
    o.dial = [this](const context::Context&, const std::string& addr, const std::string&,
                    const std::optional<TlsConfig>&) -> Result<std::unique_ptr<Conn>> {
      ++dials;
      return std::unique_ptr<Conn>(new FakeConn(CanonicalAddress(addr), closedPtr));
    };
    pool = NewConnPool(60s, 10, o);
  }
  std::unique_ptr<Conn> get(const std::string& addr, bool* reused = nullptr) {
    auto c = pool->Get(context::Background(), addr, "tcp-tls", std::nullopt, reused);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  void waitClosed(int n) {
    for (int i = 0; i < 500 && closed.load() < n; ++i) std::this_thread::sleep_for(2ms);
  }
};

TEST_F(DnsConnPool, ReusesYoungConnectionsAndRedialsOldOnes) {
  bool reused = true;
  auto c = get("192.0.2.1:853", &reused);
  EXPECT_FALSE(reused);
  pool->Put(std::move(c), "tcp-tls");
  nowMs = 60'000;
  c = get("192.0.2.1:853", &reused);
  EXPECT_TRUE(reused);
  EXPECT_EQ(dials, 1);
  pool->Put(std::move(c), "tcp-tls");
  nowMs = 60'000 + 61'000;
  c = get("192.0.2.1:853", &reused);
  EXPECT_FALSE(reused);
  EXPECT_EQ(dials, 2);
  waitClosed(1);
  EXPECT_EQ(closed, 1);
}

TEST_F(DnsConnPool, KeepsAtMostTenIdlePerServer) {
  std::vector<std::unique_ptr<Conn>> cs;
  for (int i = 0; i < 11; ++i) cs.push_back(get("192.0.2.1:853"));
  for (auto& c : cs) pool->Put(std::move(c), "tcp-tls");
  EXPECT_EQ(pool->IdleCount("192.0.2.1:853", "tcp-tls"), 10u);
  waitClosed(1);
  EXPECT_EQ(closed, 1);
}

TEST_F(DnsConnPool, Ipv6ServerIsFoundAgain) {
  auto c = get("[2001:DB8::1]:853");
  pool->Put(std::move(c), "tcp-tls");
  bool reused = false;
  c = get("[2001:db8:0::1]:853", &reused);
  EXPECT_TRUE(reused);
  EXPECT_EQ(dials, 1);
}

TEST_F(DnsConnPool, ConnectionClosedByServerIsNotHandedOut) {
  auto c = get("192.0.2.1:853");
  static_cast<FakeConn*>(c.get())->dead = true;
  pool->Put(std::move(c), "tcp-tls");
  bool reused = true;
  c = get("192.0.2.1:853", &reused);
  EXPECT_FALSE(reused);
  EXPECT_EQ(dials, 2);
}

TEST_F(DnsConnPool, ReaperClosesStaleAndDropsEmptyKeys) {
  auto a = get("192.0.2.1:853");
  auto b = get("192.0.2.2:853");
  pool->Put(std::move(a), "tcp-tls");
  nowMs = 30'000;
  pool->Put(std::move(b), "tcp-tls");
  nowMs = 61'000;
  pool->reapIdleConns();
  EXPECT_EQ(pool->IdleCount("192.0.2.1:853", "tcp-tls"), 0u);
  EXPECT_EQ(pool->IdleCount("192.0.2.2:853", "tcp-tls"), 1u);
  waitClosed(1);
  EXPECT_EQ(closed, 1);
}

// The RTT text of the upstream's log lines: made from the integer where it
// can be, always what formatting the quotient to nine places gives.
TEST(DnsDurationText, SameTextAsTheQuotientToNinePlaces) {
  auto reference = [](Duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns == 0) return std::string("0s");
    auto unit = [](double v, const char* u) {
      std::string s = fmt::format("{:.9f}", v);
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
      return s + u;
    };
    double a = std::abs(static_cast<double>(ns));
    if (a < 1e3) return fmt::format("{}ns", ns);
    if (a < 1e6) return unit(ns / 1e3, "µs");
    if (a < 1e9) return unit(ns / 1e6, "ms");
    return unit(ns / 1e9, "s");
  };
  using std::chrono::nanoseconds;
  struct Known {
    int64_t ns;
    const char* text;
  };
  for (const Known& k : {Known{0, "0s"}, Known{999, "999ns"}, Known{-5, "-5ns"}, Known{1000, "1µs"},
                         Known{12345, "12.345µs"}, Known{200000000, "200ms"}, Known{1500000000, "1.5s"},
                         Known{1000000001, "1.000000001s"}, Known{-1500000000, "-1.5s"}, Known{999999, "999.999µs"}})
    EXPECT_EQ(DurationText(nanoseconds(k.ns)), k.text) << k.ns;
  std::vector<int64_t> values;
  for (int64_t unit : {int64_t{1000}, int64_t{1000000}, int64_t{1000000000}})
    for (int64_t base : {unit, unit * 999, (int64_t{1} << 20) * unit})
      for (int64_t delta = -3; delta <= 3; ++delta) values.push_back(base + delta);
  std::mt19937_64 gen(7);
  for (int i = 0; i < 20000; ++i) {
    const int digits = static_cast<int>(gen() % 19);
    int64_t v = static_cast<int64_t>(gen() % static_cast<uint64_t>(std::pow(10.0, digits) + 1));
    values.push_back(i % 5 == 0 ? -v : v);
  }
  for (int64_t v : values) EXPECT_EQ(DurationText(nanoseconds(v)), reference(nanoseconds(v))) << v;
}

}  // namespace
}  // namespace vek::dns
