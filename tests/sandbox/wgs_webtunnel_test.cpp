#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/unit/eventually.h"
#include "base/context/context.h"
#include "base/fileutil/fileutil.h"
#include "base/io/fd.h"
#include "base/textlog/textlog.h"
#include "cmd/vekwgs/webtunnel.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/test_certs.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/wireguard_peer.h"
#include "tests/sandbox/harness/ws_relay.h"

namespace {

using namespace std::chrono_literals;
using sandbox::RemoteHost;
using sandbox::WireGuardPeer;
using sandbox::WsRelay;
using vek::wgs::WebTunnelOptions;

constexpr const char* kServerName = "webtunnel.test.vek-internal";

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string ReadFile(const std::string& path) {
  auto r = fileutil::ReadFile(path);
  return r.value_or("");
}

using sandbox::Certs;
using sandbox::MakeCerts;

class WebTunnelTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (certs_ != nullptr) return;
    certs_ = new Certs;
    if (auto err = MakeCerts(*certs_, kServerName)) {
      certsErr_ = new std::string(err.Message());
    }
    textlog::Global().AddFilter("stderr", textlog::Level::INFO,
                                std::make_unique<textlog::ConsoleLogWriter>("[%T] [%L] (%S) %M", stderr));
  }
  static void TearDownTestSuite() { textlog::Global().Close(); }

  void SetUp() override { ASSERT_EQ(certsErr_, nullptr) << *certsErr_; }

  // Fast timings: the behaviour, not the service's intervals, is under test.
  static WebTunnelOptions FastOptions() {
    WebTunnelOptions o;
    o.certFile = certs_->clientCert;
    o.keyFile = certs_->clientKey;
    o.caFile = certs_->ca;
    o.handshakeTimeout = 2s;
    o.readDeadline = 3s;
    o.pingInterval = 1s;
    o.backoff.min = 100ms;
    o.backoff.max = 400ms;
    return o;
  }

  static inline Certs* certs_ = nullptr;
  static inline std::string* certsErr_ = nullptr;
};

// Polls cond for up to `limit`; never a statement about speed, only a bound
// on how long a broken build may hang the test.
// Polls with a bound that allows for a loaded machine.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 30s) {
  return vek::testutil::Eventually(f, limit);
}

// True when nothing holds the UDP port on 127.0.0.1 any more.
bool PortFree(const std::string& localAddr) {
  int port = std::stoi(localAddr.substr(localAddr.rfind(':') + 1));
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// --- TLS settings from the login files ---------------------------------------

TEST_F(WebTunnelTest, TLSConfigFromLoginFiles) {
  const std::string d = certs_->dir;
  WriteFile(d + "/empty.pem", "");
  WriteFile(d + "/junk.pem", "no PEM here\n");
  WriteFile(d + "/badder.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  WriteFile(d + "/big.pem", std::string(vek::wgs::kLoginFileMaxSize + 1, 'A'));
  // The CA file holds two certificates; only the first counts.
  WriteFile(d + "/two.pem", ReadFile(certs_->ca) + ReadFile(certs_->otherCA));
  ASSERT_EQ(mkfifo((d + "/fifo.pem").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((d + "/dir.pem").c_str(), 0700), 0);

  struct Case {
    const char* name;
    std::string key, cert, ca;
    std::string want;  // empty: success; else a part of the error text
  };
  const Case cases[] = {
      {"valid files", certs_->clientKey, certs_->clientCert, certs_->ca, ""},
      {"first of two CA certificates", certs_->clientKey, certs_->clientCert, d + "/two.pem", ""},
      {"empty CA file", certs_->clientKey, certs_->clientCert, d + "/empty.pem",
       "No certificates found in the file, ensure you have a current & valid registration."},
      {"CA file without PEM", certs_->clientKey, certs_->clientCert, d + "/junk.pem",
       "[webtunnel] Failed to decode ca cert pem"},
      {"CA PEM that is no certificate", certs_->clientKey, certs_->clientCert, d + "/badder.pem", "x509:"},
      {"CA file missing", certs_->clientKey, certs_->clientCert, d + "/missing.pem", "No such file or directory"},
      {"CA file a FIFO", certs_->clientKey, certs_->clientCert, d + "/fifo.pem",
       "Failed to read CA certificate file, err:open " + d + "/fifo.pem: not a regular file"},
      {"CA file too large", certs_->clientKey, certs_->clientCert, d + "/big.pem",
       "Failed to read CA certificate file, err:"},
      {"certificate a FIFO", certs_->clientKey, d + "/fifo.pem", certs_->ca, "not a regular file"},
      {"key a FIFO", d + "/fifo.pem", certs_->clientCert, certs_->ca, "not a regular file"},
      {"certificate a directory", certs_->clientKey, d + "/dir.pem", certs_->ca, "not a regular file"},
      {"key of another certificate", certs_->otherClientKey, certs_->clientCert, certs_->ca, "key values mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = vek::wgs::newTLSConfig(c.key, c.cert, c.ca, kServerName);
    if (c.want.empty()) {
      EXPECT_TRUE(cfg) << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_NE(cfg.error().Message().find(c.want), std::string::npos) << cfg.error().Message();
    }
  }
  // A missing CA file keeps its not-found cause for the caller.
  auto missing = vek::wgs::newTLSConfig(certs_->clientKey, certs_->clientCert, d + "/missing.pem", kServerName);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fileutil::IsNotExist(missing.error()));
}

TEST_F(WebTunnelTest, RelayThatCannotStartClosesItsSocket) {
  const std::string fifo = certs_->dir + "/start-fifo.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto opts = FastOptions();
  opts.certFile = fifo;
  auto sock = vek::wgs::TunToWebReserveUdpPort();
  ASSERT_TRUE(sock) << sock.error().Message();
  const std::string local = sock->localAddr;
  ASSERT_FALSE(PortFree(local));
  auto tracker = std::make_shared<vek::wgs::RelayTracker>();
  auto err = vek::wgs::DoWebTunnel("198.18.9.2:443", std::move(*sock), "127.0.0.1:9", kServerName,
                                   context::Background(), opts, tracker);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("not a regular file"), std::string::npos) << err.Message();
  EXPECT_TRUE(PortFree(local)) << "the reserved socket should be closed";
  EXPECT_EQ(tracker->Running(), 0u);
}

// --- The relay against the stand-in -------------------------------------------

class WebTunnelRelayTest : public WebTunnelTest {
 protected:
  void SetUp() override {
    WebTunnelTest::SetUp();
    if (HasFatalFailure()) return;
    auto host = RemoteHost::Create("wtvnt", "198.18.5.1/24", "198.18.5.2/24");
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
  }

  Result<std::unique_ptr<WsRelay>> StartRelay(const std::string& udpTarget) {
    sandbox::WsRelayOptions o;
    o.netns = host_->Name();
    o.listenAddress = host_->RemoteAddress();
    o.port = 443;
    o.certFile = certs_->serverCert;
    o.keyFile = certs_->serverKey;
    o.clientCAFile = certs_->ca;
    o.udpTarget = udpTarget;
    return WsRelay::Start(o);
  }

  std::unique_ptr<RemoteHost> host_;
};

// WireGuard between the sandbox and the vantor namespace with UDP between them
// dropped: the tunnel lives on the relay alone.
TEST_F(WebTunnelRelayTest, CarriesWireGuardReconnectsAndClosesOnDone) {
  auto near = WireGuardPeer::Start("wtwg0", "198.19.5.1/24");
  ASSERT_TRUE(near) << near.error().Message();
  auto far = WireGuardPeer::Start("wtwg1", "198.19.5.2/24", host_.get(), 51820);
  ASSERT_TRUE(far) << far.error().Message();
  auto relay = StartRelay("127.0.0.1:51820");
  ASSERT_TRUE(relay) << relay.error().Message();

  auto drop = sandbox::Check({"iptables", "-A", "OUTPUT", "-p", "udp", "-d", host_->RemoteAddress(), "-j", "DROP"});
  ASSERT_TRUE(drop) << drop.error().Message();

  auto sock = vek::wgs::TunToWebReserveUdpPort();
  ASSERT_TRUE(sock) << sock.error().Message();
  const std::string local = sock->localAddr;
  ASSERT_EQ(local.rfind("127.0.0.1:", 0), 0u) << local;

  ASSERT_FALSE((*near)->AddPeer((*far)->PublicKey(), "198.19.5.2/32", local));
  ASSERT_FALSE((*far)->AddPeer((*near)->PublicKey(), "198.19.5.1/32"));

  // (Made first: the thread that fires deadlines stays once started.)
  auto [waitCtx, stopWait] = context::WithTimeout(context::Background(), 120s);
  const size_t threadsBefore = vek::testutil::ThreadCount();
  auto [done, cancel] = context::WithCancel(context::Background());
  auto tracker = std::make_shared<vek::wgs::RelayTracker>();
  auto err = vek::wgs::DoWebTunnel(vek::wgs::webTunnelAddr(host_->RemoteAddress()), std::move(*sock),
                                   fmt::format("127.0.0.1:{}", (*near)->ListenPort()), kServerName, done,
                                   FastOptions(), tracker);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(tracker->Running(), 1u);

  auto ping = [&] {
    auto r = sandbox::Run({"ping", "-n", "-c", "3", "-i", "0.2", "-w", "30", "198.19.5.2"});
    EXPECT_TRUE(r) << r.error().Message();
    return r && r->Ok();
  };
  EXPECT_TRUE(ping()) << "near: " << (*near)->Log() << "\nfar: " << (*far)->Log();
  EXPECT_EQ((*relay)->Accepted(), 1);
  EXPECT_EQ((*relay)->UserAgent(), "Korvath:VEK/1.0");

  // The stand-in goes away and comes back: the relay dials again by itself.
  (*relay)->Stop();
  ASSERT_FALSE((*relay)->Restart());
  EXPECT_TRUE(Eventually([&] { return (*relay)->Accepted() == 2; })) << "no reconnection";
  EXPECT_TRUE(ping()) << "after the stand-in restarted";

  // An idle connection stays up: the pongs to the relay's pings move its read
  // deadline (several deadlines pass here without data).
  std::this_thread::sleep_for(4 * FastOptions().readDeadline);
  EXPECT_EQ((*relay)->Accepted(), 2) << "an idle connection was dropped";

  // A vantor that goes silent with the connection still open is given up
  // after the read deadline and dialled again.
  (*relay)->Freeze(2 * FastOptions().readDeadline);
  EXPECT_TRUE(Eventually([&] { return (*relay)->Accepted() == 3; })) << "a silent connection was kept";
  EXPECT_TRUE(ping()) << "after the stand-in was silent";
  EXPECT_TRUE((*relay)->Closes().empty());

  // The done signal ends the relay with a proper close.
  cancel();
  EXPECT_TRUE(tracker->Wait(waitCtx)) << "the relay did not end";
  EXPECT_TRUE(Eventually([&] { return !(*relay)->Closes().empty(); }));
  auto closes = (*relay)->Closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].code, 1000);
  EXPECT_EQ(closes[0].reason, "Closing connection");
  EXPECT_TRUE(PortFree(local)) << "the local socket should be closed";
  EXPECT_TRUE(Eventually([&] { return vek::testutil::ThreadCount() <= threadsBefore; }))
      << vek::testutil::ThreadCount() << " threads, " << threadsBefore << " before the relay";
}

// Bursts of datagrams, each larger than what the relay takes from a socket at
// once, through the relay, the stand-in and an echo behind it and back: every
// datagram arrives once, whole and in order, in both directions.
TEST_F(WebTunnelRelayTest, BurstsLargerThanABatchArriveOnceAndInOrder) {
  constexpr int kEchoPort = 9999;
  const char* echo =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.SOL_SOCKET,33,8<<20)\n"  // SO_RCVBUFFORCE
      "s.bind(('127.0.0.1',int(sys.argv[1])))\n"
      "while True:\n"
      "  d,a=s.recvfrom(65535)\n"
      "  s.sendto(d,a)\n";
  auto echoProc = sandbox::Process::Start(host_->Command({"/usr/bin/python3", "-c", echo, std::to_string(kEchoPort)}));
  ASSERT_TRUE(echoProc) << echoProc.error().Message();
  auto relay = StartRelay(fmt::format("127.0.0.1:{}", kEchoPort));
  ASSERT_TRUE(relay) << relay.error().Message();

  // The socket that stands for WireGuard; both ends hold a whole burst.
  auto bigBuffer = [](int fd) {
    int size = 8 << 20;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0;
  };
  io::Fd wg(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(wg);
  ASSERT_TRUE(bigBuffer(wg.get()));
  sockaddr_in wgAddr{};
  wgAddr.sin_family = AF_INET;
  wgAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(wg.get(), reinterpret_cast<sockaddr*>(&wgAddr), sizeof wgAddr), 0);
  socklen_t len = sizeof wgAddr;
  ASSERT_EQ(::getsockname(wg.get(), reinterpret_cast<sockaddr*>(&wgAddr), &len), 0);
  timeval tv{10, 0};
  ASSERT_EQ(::setsockopt(wg.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);

  auto sock = vek::wgs::TunToWebReserveUdpPort();
  ASSERT_TRUE(sock) << sock.error().Message();
  ASSERT_TRUE(bigBuffer(sock->fd.get()));
  sockaddr_in local{};
  len = sizeof local;
  ASSERT_EQ(::getsockname(sock->fd.get(), reinterpret_cast<sockaddr*>(&local), &len), 0);

  auto [done, cancel] = context::WithCancel(context::Background());
  auto tracker = std::make_shared<vek::wgs::RelayTracker>();
  auto err = vek::wgs::DoWebTunnel(vek::wgs::webTunnelAddr(host_->RemoteAddress()), std::move(*sock),
                                   fmt::format("127.0.0.1:{}", ntohs(wgAddr.sin_port)), kServerName, done,
                                   FastOptions(), tracker);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(Eventually([&] { return (*relay)->Accepted() == 1; }));

  // Datagram n: its number, then bytes that follow from it, of a length
  // that differs from its neighbours'.
  auto datagram = [](uint32_t n) {
    std::string d(8 + (n * 397) % 1200, '\0');
    for (int i = 0; i < 4; ++i) d[i] = static_cast<char>(n >> (24 - 8 * i));
    for (size_t i = 4; i < d.size(); ++i) d[i] = static_cast<char>(n * 31 + i);
    return d;
  };
  constexpr uint32_t kRounds = 3, kBurst = 150;
  uint32_t next = 0;
  for (uint32_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const uint32_t first = next;
    for (uint32_t i = 0; i < kBurst; ++i, ++next) {
      auto d = datagram(next);
      ASSERT_EQ(::sendto(wg.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&local), sizeof local),
                static_cast<ssize_t>(d.size()));
    }
    for (uint32_t want = first; want < next; ++want) {
      char buf[2048];
      ssize_t n = ::recv(wg.get(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "datagram " << want << " did not come back";
      ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), datagram(want))
          << "datagram " << want << " came back as " << n << " bytes";
    }
  }
  char extra[16];
  EXPECT_LT(::recv(wg.get(), extra, sizeof extra, MSG_DONTWAIT), 0) << "a datagram came back twice";

  cancel();
  auto [waitCtx, stopWait] = context::WithTimeout(context::Background(), 30s);
  EXPECT_TRUE(tracker->Wait(waitCtx)) << "the relay did not end";
  echoProc->Stop();
}

// The service reads the login files as root, through the links that the
// administration service makes to the files in a user's configuration
// directory. That user (nobody here) may replace what the links lead to at
// will: nothing of it may make the service present a key that only root can
// read. The vantor stand-in would accept that key, so any handshake with it
// shows.
TEST_F(WebTunnelRelayTest, LoginFilesThatAUserRedirectsAreRefused) {
  namespace fs = std::filesystem;
  constexpr uid_t kNobody = 65534;
  auto relay = StartRelay("127.0.0.1:9");
  ASSERT_TRUE(relay) << relay.error().Message();

  char tmpl[] = "/run/wt-home-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  struct Cleanup {
    std::string base;
    ~Cleanup() {
      std::error_code ec;
      for (const char* f : {vek::wgs::kWebTunnelCertFile, vek::wgs::kWebTunnelKeyFile, vek::wgs::kWebTunnelCAFile}) {
        fs::remove(f, ec);
      }
      fs::remove_all(base, ec);
    }
  } cleanup{base};
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  // The public halves of the login, for anyone to copy.
  const std::string pub = base + "/pub";
  ASSERT_EQ(mkdir(pub.c_str(), 0755), 0);
  fs::copy_file(certs_->clientCert, pub + "/login-cert.pem");
  fs::copy_file(certs_->ca, pub + "/login-cacert.pem");
  for (const char* f : {"/login-cert.pem", "/login-cacert.pem"}) ASSERT_EQ(chmod((pub + f).c_str(), 0644), 0);
  // A directory of root's with root's login, the key readable to root alone
  // (as is certs_->clientKey itself).
  const std::string rootOnly = base + "/root-only";
  ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
  fs::copy_file(certs_->clientKey, rootOnly + "/login-key.pem");
  fs::copy_file(certs_->clientCert, rootOnly + "/login-cert.pem");
  fs::copy_file(certs_->ca, rootOnly + "/login-cacert.pem");
  struct stat st {};
  ASSERT_EQ(stat(certs_->clientKey.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 0u);
  ASSERT_EQ(st.st_mode & 077, 0u) << "the key must be root's alone";
  // The user's home, and the user's own key as the desktop application
  // leaves it there.
  const std::string home = base + "/nobody";
  const std::string cfg = home + "/.config/korvathvek";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
  fs::copy_file(certs_->clientKey, home + "/own-key.pem");
  ASSERT_EQ(chown((home + "/own-key.pem").c_str(), kNobody, kNobody), 0);

  // What the user does, as the user.
  auto asNobody = [](const std::string& script) {
    auto r = sandbox::Check(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-ec", script});
    return r ? errors::Error() : r.error();
  };
  const std::string signIn = fmt::format(
      "rm -rf {0} {0}.mine; mkdir -p {0}; cp {1}/login-cert.pem {1}/login-cacert.pem {0}/; cp {2}/own-key.pem "
      "{0}/login-key.pem",
      cfg, pub, home);
  // The links the administration service makes.
  for (const auto& [link, name] : {std::pair{vek::wgs::kWebTunnelCertFile, "login-cert.pem"},
                                   {vek::wgs::kWebTunnelKeyFile, "login-key.pem"},
                                   {vek::wgs::kWebTunnelCAFile, "login-cacert.pem"}}) {
    fs::remove(link);
    fs::create_symlink(cfg + "/" + name, link);
  }
  auto opts = FastOptions();
  opts.certFile = vek::wgs::kWebTunnelCertFile;
  opts.keyFile = vek::wgs::kWebTunnelKeyFile;
  opts.caFile = vek::wgs::kWebTunnelCAFile;
  const std::string keyLink = vek::wgs::kWebTunnelKeyFile;

  struct Case {
    const char* name;
    std::string attack;              // run as the user after signing in
    std::function<void()> asRoot;    // what only root could do (none: nothing)
    std::string want;                // empty: the relay connects; else a part of the error
  };
  const Case cases[] = {
      {"the user's own login", "", nullptr, ""},
      {"the key a link to root's key", fmt::format("ln -sf {} {}/login-key.pem", certs_->clientKey, cfg), nullptr,
       "open " + keyLink + ": symbolic link " + cfg + "/login-key.pem is owned by uid 65534, not by root"},
      {"the directory a link to root's", fmt::format("mv {0} {0}.mine; ln -s {1} {0}", cfg, rootOnly), nullptr,
       // (the certificate, read first, lies in that directory too)
       "open " + std::string(vek::wgs::kWebTunnelCertFile) + ": symbolic link " + cfg +
           " is owned by uid 65534, not by root"},
      // A hard link to root's key: a system without protected hard links lets
      // the user make it; here root makes it for the user.
      {"the key a file of root's", fmt::format("rm {}/login-key.pem", cfg),
       [&] { ASSERT_EQ(link(certs_->clientKey.c_str(), (cfg + "/login-key.pem").c_str()), 0); },
       "open " + keyLink + ": owned by uid 0, not by uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(asNobody(signIn));
    if (!c.attack.empty()) ASSERT_FALSE(asNobody(c.attack));
    if (c.asRoot) c.asRoot();
    const int acceptedBefore = (*relay)->Accepted(), refusedBefore = (*relay)->Refused();

    auto sock = vek::wgs::TunToWebReserveUdpPort();
    ASSERT_TRUE(sock) << sock.error().Message();
    const std::string local = sock->localAddr;
    auto [done, cancel] = context::WithCancel(context::Background());
    auto tracker = std::make_shared<vek::wgs::RelayTracker>();
    auto err = vek::wgs::DoWebTunnel(vek::wgs::webTunnelAddr(host_->RemoteAddress()), std::move(*sock), "127.0.0.1:9",
                                     kServerName, done, opts, tracker);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(Eventually([&] { return (*relay)->Accepted() == acceptedBefore + 1; }));
    } else {
      EXPECT_TRUE(err) << "the relay started";
      if (err) {
        EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
        EXPECT_TRUE(PortFree(local));
      }
    }
    if (!err) {
      // A relay that started with root's key shows itself at the vantor.
      if (!c.want.empty()) Eventually([&] { return (*relay)->Accepted() > acceptedBefore; }, 10s);
      cancel();
      auto [waitCtx, stopWait] = context::WithTimeout(context::Background(), 30s);
      EXPECT_TRUE(tracker->Wait(waitCtx)) << "the relay did not end";
    }
    if (!c.want.empty()) {
      EXPECT_EQ((*relay)->Accepted(), acceptedBefore) << "the vantor saw root's key";
      EXPECT_EQ((*relay)->Refused(), refusedBefore) << "no handshake at all";
    }
  }
}

// A vantor that refuses the TLS handshake keeps the relay redialling (and
// nothing else); the done signal still ends it.
TEST_F(WebTunnelRelayTest, RefusedHandshakeIsRedialled) {
  auto relay = StartRelay("127.0.0.1:9");
  ASSERT_TRUE(relay) << relay.error().Message();

  struct Case {
    const char* name;
    std::string cert, key, serverName;
  };
  const Case cases[] = {
      {"client certificate of another CA", certs_->otherClientCert, certs_->otherClientKey, kServerName},
      {"server name that the vantor's certificate does not carry", certs_->clientCert, certs_->clientKey,
       "webtunnel.other.vek-internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = FastOptions();
    opts.certFile = c.cert;
    opts.keyFile = c.key;
    auto sock = vek::wgs::TunToWebReserveUdpPort();
    ASSERT_TRUE(sock) << sock.error().Message();
    const std::string local = sock->localAddr;
    auto [done, cancel] = context::WithCancel(context::Background());
    auto tracker = std::make_shared<vek::wgs::RelayTracker>();
    const int refusedBefore = (*relay)->Refused();
    auto err = vek::wgs::DoWebTunnel(vek::wgs::webTunnelAddr(host_->RemoteAddress()), std::move(*sock), "127.0.0.1:9",
                                     c.serverName, done, opts, tracker);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(Eventually([&] { return (*relay)->Refused() >= refusedBefore + 3; }))
        << "refused " << (*relay)->Refused() - refusedBefore << " times";
    EXPECT_EQ((*relay)->Accepted(), 0);
    EXPECT_EQ(tracker->Running(), 1u);
    cancel();
    auto [waitCtx, stopWait] = context::WithTimeout(context::Background(), 30s);
    EXPECT_TRUE(tracker->Wait(waitCtx)) << "the relay did not end";
    EXPECT_TRUE(PortFree(local));
  }
  EXPECT_TRUE((*relay)->Closes().empty());
}

}  // namespace
