#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gopkg/local_proxy/conn.h"
#include "gopkg/local_proxy/local_proxy.h"
#include "gopkg/local_proxy/relay.h"
#include "gopkg/local_proxy/serving.h"
#include "gopkg/local_proxy/tls_stream.h"
#include "tests/common/net_test_util.h"
#include "tests/unit/eventually.h"
#include "tests/unit/vekproxy_test_pki.h"

namespace {

namespace lp = vek::local_proxy;
using namespace std::chrono_literals;

using vek::testutil::ThreadCount;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed * 13 + i / 251) % 26);
  return s;
}

// A socket pair: the test's raw end and the relay's connection on the other.
std::pair<int, std::shared_ptr<lp::TCPConn>> SocketPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], std::make_shared<lp::TCPConn>(fds[1])};
}

// How a tunnel's directions ended, as the relay reported them.
struct Ends {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<lp::RelayEnd> forth, back;
  bool done = false;

  bool WaitDone(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return done; });
  }
};

// Relays first and second with the proxies' half-close: the end of a
// direction closes the read side of its source and the write side of its
// sink.
std::shared_ptr<Ends> Start(std::shared_ptr<lp::Conn> first, std::shared_ptr<lp::Conn> second,
                            std::string pending = {}, std::chrono::milliseconds idle = {}) {
  auto ends = std::make_shared<Ends>();
  lp::Tunnel t;
  t.first = first;
  t.second = second;
  t.pending = std::move(pending);
  t.idleTimeout = idle;
  t.directionEnded = [ends, first, second](lp::RelayDirection dir, const lp::RelayEnd& end) {
    bool forth = dir == lp::RelayDirection::kForth;
    (void)lp::closeRead(forth ? *first : *second);
    (void)lp::closeWrite(forth ? *second : *first);
    std::lock_guard lock(ends->mu);
    (forth ? ends->forth : ends->back) = end;
  };
  t.done = [ends] {
    std::lock_guard lock(ends->mu);
    ends->done = true;
    ends->cv.notify_all();
  };
  EXPECT_FALSE(lp::StartRelay(std::move(t)));
  return ends;
}

// A test's raw end of a tunnel: it sends out (once it has seen the end of
// the other side's stream when afterEnd holds), half-closes (once it has
// received shutAfter bytes), and keeps what arrives until the end of the
// stream.
struct Peer {
  int fd;
  std::string out;
  bool afterEnd = false;
  size_t shutAfter = 0;
  size_t sent = 0;
  bool shut = false;
  std::string in;
  bool eof = false;
};

// Moves the peers' bytes on this one thread until each has sent all, shut
// its write side and seen its end of stream; eachRound runs between polls.
// False when that takes longer than limit.
bool Drive(std::vector<Peer>& peers, std::chrono::seconds limit, const std::function<void()>& eachRound = {}) {
  for (auto& p : peers) fcntl(p.fd, F_SETFL, fcntl(p.fd, F_GETFL) | O_NONBLOCK);
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    std::vector<pollfd> pfds;
    std::vector<Peer*> who;
    bool finished = true;
    for (auto& p : peers) {
      bool mayWrite = !p.shut && (!p.afterEnd || p.eof);
      if (mayWrite && p.sent == p.out.size() && p.in.size() >= p.shutAfter) {
        shutdown(p.fd, SHUT_WR);
        p.shut = true;
        mayWrite = false;
      }
      short ev = static_cast<short>((p.eof ? 0 : POLLIN) | (mayWrite && p.sent < p.out.size() ? POLLOUT : 0));
      if (!p.eof || !p.shut) finished = false;
      if (ev != 0) {
        pfds.push_back({p.fd, ev, 0});
        who.push_back(&p);
      }
    }
    if (finished) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    if (eachRound) eachRound();
    if (poll(pfds.data(), pfds.size(), 100) < 0) return false;
    for (size_t i = 0; i < pfds.size(); ++i) {
      Peer& p = *who[i];
      if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n > 0) p.in.append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) p.eof = true;
      }
      if ((pfds[i].revents & POLLOUT) && p.sent < p.out.size()) {
        ssize_t n = send(p.fd, p.out.data() + p.sent, p.out.size() - p.sent, MSG_NOSIGNAL);
        if (n > 0) p.sent += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) p.sent = p.out.size();
      }
    }
  }
}

// Many tunnels at once, each carrying its own bytes both ways: the
// destination answers only after it has seen the client's end, so each
// direction outlives the other's half-close. The relay's threads are a few,
// however many tunnels there are.
TEST(LocalProxyRelay, ManyTunnelsRelayBothWaysWithHalfCloseOnAFewThreads) {
  constexpr int kTunnels = 150;
  const size_t before = ThreadCount();
  std::vector<Peer> peers;
  std::vector<std::shared_ptr<Ends>> ends;
  for (int i = 0; i < kTunnels; ++i) {
    auto [c, first] = SocketPair();
    auto [d, second] = SocketPair();
    ends.push_back(Start(first, second));
    peers.push_back({.fd = c, .out = Pattern(100'000 + i * 1000, i)});
    peers.push_back({.fd = d, .out = Pattern(30'000 + i * 500, i + 1), .afterEnd = true});
  }
  EXPECT_LE(ThreadCount(), before + lp::RelayLoopCount());
  ASSERT_TRUE(Drive(peers, 60s));
  EXPECT_LE(ThreadCount(), before + lp::RelayLoopCount());
  for (int i = 0; i < kTunnels; ++i) {
    SCOPED_TRACE(i);
    Peer& client = peers[2 * i];
    Peer& dest = peers[2 * i + 1];
    EXPECT_TRUE(dest.in == client.out) << "destination got " << dest.in.size() << " of " << client.out.size();
    EXPECT_TRUE(client.in == dest.out) << "client got " << client.in.size() << " of " << dest.out.size();
    ASSERT_TRUE(ends[i]->WaitDone());
    std::lock_guard lock(ends[i]->mu);
    EXPECT_FALSE(ends[i]->forth->err);
    EXPECT_EQ(ends[i]->forth->bytes, client.out.size());
    EXPECT_FALSE(ends[i]->back->err);
    EXPECT_EQ(ends[i]->back->bytes, dest.out.size());
  }
  for (auto& p : peers) close(p.fd);
}

// A destination that stops reading: its tunnel takes no more from its
// client than the relay's buffer and the sockets' own hold, and another
// tunnel moves megabytes meanwhile.
TEST(LocalProxyRelay, AStalledReaderHoldsUpOnlyItsOwnTunnelAndBufferedBytesStayBounded) {
  auto [sc, sfirst] = SocketPair();
  auto [sd, ssecond] = SocketPair();
  int fds[] = {sc, sfirst->Fd(), ssecond->Fd(), sd};
  size_t socketBytes = 0;
  for (int fd : fds) {
    int small = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    for (int opt : {SO_SNDBUF, SO_RCVBUF}) {
      int v = 0;
      socklen_t len = sizeof v;
      getsockopt(fd, SOL_SOCKET, opt, &v, &len);
      socketBytes += static_cast<size_t>(v);
    }
  }
  auto stalled = Start(sfirst, ssecond);
  fcntl(sc, F_SETFL, fcntl(sc, F_GETFL) | O_NONBLOCK);
  size_t stuffed = 0;
  const std::string chunk = Pattern(16 * 1024, 9);
  auto stuff = [&] {
    for (;;) {
      ssize_t n = send(sc, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      stuffed += static_cast<size_t>(n);
    }
  };

  auto [c, first] = SocketPair();
  auto [d, second] = SocketPair();
  auto moving = Start(first, second);
  std::vector<Peer> peers{{.fd = c, .out = Pattern(4 << 20, 1)}, {.fd = d, .out = Pattern(4 << 20, 2)}};
  ASSERT_TRUE(Drive(peers, 60s, stuff));
  EXPECT_TRUE(peers[1].in == peers[0].out);
  EXPECT_TRUE(peers[0].in == peers[1].out);
  ASSERT_TRUE(moving->WaitDone());
  stuff();
  EXPECT_GT(stuffed, 0u);
  EXPECT_LE(stuffed, lp::kRelayBuffer + socketBytes);
  EXPECT_FALSE(stalled->WaitDone(0ms)) << "the stalled tunnel ended by itself";

  // The stalled destination goes away: its tunnel ends with the failed write.
  close(sd);
  ASSERT_TRUE(stalled->WaitDone());
  {
    std::lock_guard lock(stalled->mu);
    ASSERT_TRUE(stalled->forth);
    EXPECT_TRUE(stalled->forth->err);
  }
  close(sc);
  close(c);
  close(d);
}

// The idle bound ends a tunnel in which nothing moves, each direction with
// "i/o timeout"; a trickle in one direction keeps the whole tunnel open.
TEST(LocalProxyRelay, IdleTimeoutEndsASilentTunnelButNotAMovingOne) {
  struct Case {
    const char* name;
    int ticks;  // bytes the client sends, 50 ms apart, before it half-closes
    std::chrono::milliseconds idle;
  } cases[] = {
      {"nothing moves", 0, 400ms},
      // Longer in all than the bound, with each gap a twentieth of it, so
      // that a loaded machine's scheduling does not make a gap look idle.
      {"a trickle from the client", 30, 1000ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [c, first] = SocketPair();
    auto [d, second] = SocketPair();
    auto ends = Start(first, second, "", tc.idle);
    std::thread client([&, c = c] {
      for (int i = 0; i < tc.ticks; ++i) {
        (void)!write(c, "t", 1);
        std::this_thread::sleep_for(50ms);  // the sender's own pace
      }
      if (tc.ticks > 0) shutdown(c, SHUT_WR);
    });
    auto got = vek::testutil::ReadToEnd(d, 20s);
    client.join();
    ASSERT_TRUE(got) << "the destination never saw the end";
    EXPECT_EQ(*got, std::string(tc.ticks, 't'));
    close(d);  // a moving tunnel's other direction ends here
    ASSERT_TRUE(ends->WaitDone());
    std::lock_guard lock(ends->mu);
    if (tc.ticks == 0) {
      ASSERT_TRUE(ends->forth->err);
      EXPECT_EQ(ends->forth->err.Message(), "i/o timeout");
      ASSERT_TRUE(ends->back->err);
      EXPECT_EQ(ends->back->err.Message(), "i/o timeout");
    } else {
      EXPECT_FALSE(ends->forth->err);
      EXPECT_EQ(ends->forth->bytes, static_cast<size_t>(tc.ticks));
    }
    close(c);
  }
}

// A tunnel that ended lets go of its connections (and so of their
// descriptors) at once, also while its idle bound is far off.
TEST(LocalProxyRelay, AnEndedTunnelReleasesItsConnectionsAtOnce) {
  for (auto idle : {0min, 5min}) {
    SCOPED_TRACE(idle.count());
    auto [c, first] = SocketPair();
    auto [d, second] = SocketPair();
    std::weak_ptr<lp::TCPConn> firstSeen = first, secondSeen = second;
    auto ends = Start(std::move(first), std::move(second), "", idle);
    shutdown(c, SHUT_WR);
    shutdown(d, SHUT_WR);
    ASSERT_TRUE(ends->WaitDone());
    EXPECT_TRUE(vek::testutil::Eventually([&] { return firstSeen.expired() && secondSeen.expired(); }))
        << "an ended tunnel still holds its connections";
    close(c);
    close(d);
  }
}

// A destination that resets: the direction reading it ends with the reset
// and the client sees its end; the tunnel goes once the client ends too.
TEST(LocalProxyRelay, AResetEndsTheTunnelWithTheReadError) {
  auto [c, first] = SocketPair();
  auto [second, peer] = pki::TCPPair();
  auto ends = Start(first, second);
  ASSERT_TRUE(vek::testutil::SendAll(c, "to the destination"));
  EXPECT_EQ(pki::ReadN(*peer, 18), "to the destination");
  linger hard{1, 0};
  setsockopt(peer->Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  peer.reset();  // closes with a reset
  EXPECT_EQ(vek::testutil::ReadToEnd(c, 20s), std::optional<std::string>(""));
  shutdown(c, SHUT_WR);
  ASSERT_TRUE(ends->WaitDone());
  std::lock_guard lock(ends->mu);
  ASSERT_TRUE(ends->back->err);
  EXPECT_EQ(ends->back->err.Message(), "read: Connection reset by peer");
  close(c);
}

// What was read past a head goes first: the bytes handed over with the
// client's connection reach the destination before the client's later
// ones, and the destination's reader's bytes reach the client first.
TEST(LocalProxyRelay, BytesReadPastAHeadGoFirstInOrder) {
  auto [c, first] = SocketPair();
  auto [d, tcp] = SocketPair();
  auto rdr = std::make_shared<lp::BufferedReader>(4096);
  auto in = rdr->buf.prepare(12);
  std::memcpy(in.data(), "behind head ", 12);
  rdr->buf.commit(12);
  auto ends = Start(first, lp::newReaderConn(rdr, tcp), "early ");
  ASSERT_TRUE(vek::testutil::SendAll(c, "later"));
  EXPECT_EQ(vek::testutil::ReadFor(d, 20s, 11), "early later");
  ASSERT_TRUE(vek::testutil::SendAll(d, "after"));
  EXPECT_EQ(vek::testutil::ReadFor(c, 20s, 17), "behind head after");
  shutdown(c, SHUT_WR);
  // The reader's connection cannot half-close: the client's end closes it
  // whole, which ends the other direction too.
  EXPECT_EQ(vek::testutil::ReadToEnd(d, 20s), std::optional<std::string>(""));
  EXPECT_EQ(vek::testutil::ReadToEnd(c, 20s), std::optional<std::string>(""));
  ASSERT_TRUE(ends->WaitDone());
  std::lock_guard lock(ends->mu);
  EXPECT_FALSE(ends->forth->err);
  EXPECT_EQ(ends->forth->bytes, 11u);
  EXPECT_EQ(ends->back->bytes, 17u);
  close(c);
  close(d);
}

// Megabytes both ways at once through TLS over a non-blocking socket (the
// chained road's agent connection): nothing is lost or reordered while
// reads and writes of the one TLS connection interleave on the loop.
TEST(LocalProxyRelay, RelaysMegabytesBothWaysThroughTLS) {
  auto ca = pki::CA("relay test root");
  auto cert = pki::Server(ca, {"agent.relay.test"});
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto server = lp::TLSStreamConn::Server(std::make_shared<lp::TCPConn>(fds[1]), pki::ServerCtx(cert));
  auto handshake = std::async(std::launch::async, [&] { return server->Handshake(); });
  auto tls = lp::TLSConn::Client(std::make_unique<lp::TCPConn>(fds[0]),
                                 lp::TLSConfig{pki::ClientCtx(ca), "agent.relay.test"});
  ASSERT_TRUE(tls) << tls.error().Message();
  ASSERT_FALSE(handshake.get());
  std::shared_ptr<lp::Conn> agent = std::move(*tls);

  auto [c, first] = SocketPair();
  auto ends = Start(first, lp::newReaderConn(std::make_shared<lp::BufferedReader>(4096), agent));
  const std::string up = Pattern(3 << 20, 3), down = Pattern(3 << 20, 4);
  std::string atServer;
  std::thread serverReads([&] { atServer = pki::ReadN(*server, up.size() + 1); });
  std::thread serverWrites([&] { EXPECT_FALSE(server->Write(down)); });
  // The client half-closes once all moved; the agent connection cannot, so
  // that closes it whole and ends the tunnel.
  std::vector<Peer> client{{.fd = c, .out = up, .shutAfter = down.size()}};
  ASSERT_TRUE(Drive(client, 60s));
  serverWrites.join();
  serverReads.join();
  EXPECT_TRUE(atServer == up) << "the server got " << atServer.size() << " of " << up.size();
  EXPECT_TRUE(client[0].in == down) << "the client got " << client[0].in.size() << " of " << down.size();
  ASSERT_TRUE(ends->WaitDone());
  std::lock_guard lock(ends->mu);
  EXPECT_FALSE(ends->forth->err);
  EXPECT_EQ(ends->forth->bytes, up.size());
  close(c);
}

// A URL-filtering proxy on its direct road (no pre-proxy decision) and a
// destination on loopback for its CONNECT tunnels.
struct DirectRoad {
  explicit DirectRoad(int backlog) : dest(vek::testutil::ListenLoopback(destPort, backlog)) {
    threadsBefore = ThreadCount();
    proxy = lp::NewLocalProxy("127.0.0.1:" + std::to_string(port), "127.0.0.1:1", nullptr, "token",
                              vek::testutil::LastingLogger());
    running = !proxy->Run();
  }
  ~DirectRoad() {
    if (dest >= 0) close(dest);
  }
  bool Ok() const { return dest >= 0 && running; }
  // A client connection to the proxy; -1 when none could be had.
  int Connect() const {
    int c = -1;
    return vek::testutil::Eventually([&] { return (c = vek::testutil::ConnectLoopback(port)) >= 0; }) ? c : -1;
  }
  // Asks for a tunnel to the destination on client c: the destination's end
  // of it once the proxy has answered 200, -1 otherwise.
  int OpenTunnel(int c) const {
    const std::string target = "127.0.0.1:" + std::to_string(destPort);
    if (!vek::testutil::SendAll(c, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) return -1;
    int d = accept4(dest, nullptr, nullptr, SOCK_CLOEXEC);
    if (d < 0) return -1;
    if (vek::testutil::ReadFor(c, 20s, 19) != "HTTP/1.1 200 OK\r\n\r\n") {
      close(d);
      return -1;
    }
    return d;
  }

  uint16_t destPort = 0;
  int dest;
  uint16_t port = vek::testutil::FreePort();
  size_t threadsBefore = 0;
  std::unique_ptr<lp::LocalProxy> proxy;
  bool running = false;
};

// Threads a proxy serves its clients with, whatever their number: its accept
// thread, the thread that watches connections waiting for a request, and the
// idle threads the serving pool keeps.
const size_t kServingThreads = 2 + lp::ServingThreadsKept();

// The proxy's direct road with many CONNECT tunnels open: once each tunnel
// is handed to the relay its serving thread goes back to the pool, so the
// proxy runs its serving threads and the relay's loops whatever the number
// of tunnels; each tunnel still carries its bytes both ways and half-closes.
TEST(LocalProxyRelay, TheProxysOpenTunnelsTakeNoThreadOfTheirOwn) {
  constexpr int kTunnels = 100;
  DirectRoad road(kTunnels);
  ASSERT_TRUE(road.Ok());
  const size_t before = road.threadsBefore;
  std::vector<Peer> peers;
  for (int i = 0; i < kTunnels; ++i) {
    int c = road.Connect();
    ASSERT_GE(c, 0);
    int d = road.OpenTunnel(c);
    ASSERT_GE(d, 0);
    peers.push_back({.fd = c, .out = Pattern(50'000 + i, i)});
    peers.push_back({.fd = d, .out = Pattern(20'000 + i, i + 1), .afterEnd = true});
  }
  EXPECT_TRUE(vek::testutil::Eventually(
      [&] { return ThreadCount() <= before + kServingThreads + lp::RelayLoopCount(); }, 20s))
      << ThreadCount() << " threads with " << kTunnels << " tunnels open, " << before << " before";
  ASSERT_TRUE(Drive(peers, 60s));
  for (int i = 0; i < kTunnels; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(peers[2 * i + 1].in == peers[2 * i].out);
    EXPECT_TRUE(peers[2 * i].in == peers[2 * i + 1].out);
  }
  EXPECT_FALSE(road.proxy->Stop());
  for (auto& p : peers) close(p.fd);
}

// Connections that wait for a request, a first one or the next on a kept
// connection, hold no thread of the proxy's: a hundred of them leave it with
// its serving threads, and each is served as soon as its request comes.
TEST(LocalProxyServing, ConnectionsWaitingForARequestHoldNoThread) {
  constexpr int kConns = 100;
  DirectRoad road(kConns);
  ASSERT_TRUE(road.Ok());
  const size_t before = road.threadsBefore;
  std::vector<int> clients;
  for (int i = 0; i < kConns; ++i) {
    int c = road.Connect();
    ASSERT_GE(c, 0);
    clients.push_back(c);
    if (i % 2 == 0) continue;  // waits for its first request
    // Answered by the proxy itself, and kept: it waits for its next request.
    ASSERT_TRUE(vek::testutil::SendAll(c, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string reply = vek::testutil::ReadUntil(c, 20s, "VLM ITP\n");
    ASSERT_EQ(reply.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << reply;
    ASSERT_EQ(reply.find("Connection: close"), std::string::npos) << reply;
  }
  EXPECT_TRUE(vek::testutil::Eventually([&] { return ThreadCount() <= before + kServingThreads; }, 20s))
      << ThreadCount() << " threads with " << kConns << " connections waiting, " << before << " before";
  for (int i = 0; i < kConns; ++i) {
    SCOPED_TRACE(i);
    const int c = clients[i];
    int d = road.OpenTunnel(c);
    ASSERT_GE(d, 0);
    ASSERT_TRUE(vek::testutil::SendAll(c, "ping"));
    ASSERT_EQ(vek::testutil::ReadFor(d, 20s, 4), "ping");
    ASSERT_TRUE(vek::testutil::SendAll(d, "pong"));
    ASSERT_EQ(vek::testutil::ReadFor(c, 20s, 4), "pong");
    close(d);
    close(c);
  }
  EXPECT_FALSE(road.proxy->Stop());
}

}  // namespace
