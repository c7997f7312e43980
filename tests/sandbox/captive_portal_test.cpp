// The agent watcher against real peers: stunnel4 (TLS with a certificate of
// the sandbox CA) in front of tinyproxy as the gateway agent, and a small
// HTTP server in a remote namespace as the connectivity-check host (its port
// 443 is the target of the agent's CONNECT). The watcher trusts the system
// store, which here holds the test CA.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/common/constant/fixed_hosts.h"
#include "gopkg/captive_portal/captive_portal.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/proxy_peers.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/test_certs.h"
#include "tests/common/net_test_util.h"
#include "tests/unit/eventually.h"

namespace {

using namespace std::chrono_literals;
using vek::testutil::Eventually;
namespace cp = vek::captive_portal;

const std::string kAgentName = "swg.corp.test";

// Answers GET with the status given as its argument ("none": nothing on
// port 80), prints "probe <path>" for each, and holds every connection to
// port 443 open without a word.
const char* kConnectivityHost = R"(
import http.server, socket, sys, threading
arg = sys.argv[1]
def hold():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 443))
    s.listen(64)
    conns = []
    while True:
        conns.append(s.accept()[0])
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        print("probe", self.path, flush=True)
        code = int(arg)
        self.send_response(code)
        if 300 <= code < 400:
            self.send_header("Location", "http://login.portal.test/")
        body = b"" if code == 204 else b"hello"
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
if arg == "none":
    hold()
threading.Thread(target=hold, daemon=True).start()
http.server.ThreadingHTTPServer(("0.0.0.0", 80), H).serve_forever()
)";

// Keeps the two flags the way the tunnel service does, and the order of
// the reports.
class Flags : public cp::CPStatusHandler {
 public:
  std::atomic<bool> swgNotReachable{false};
  void CPStatusCB(bool s) override { add('C', s); }
  void SWGNotReachable(bool s) override {
    swgNotReachable = s;
    add('S', s);
  }
  // "S1 S0 C0 ...".
  std::string Sequence() {
    std::lock_guard g(mu_);
    return seq_;
  }
  size_t Count(const std::string& report) {
    auto s = " " + Sequence();
    size_t n = 0;
    for (auto pos = s.find(" " + report); pos != std::string::npos; pos = s.find(" " + report, pos + 1)) ++n;
    return n;
  }

 private:
  void add(char kind, bool s) {
    std::lock_guard g(mu_);
    if (!seq_.empty()) seq_ += ' ';
    seq_ += kind;
    seq_ += s ? '1' : '0';
  }
  std::mutex mu_;
  std::string seq_;
};

// A port that accepts TCP (the kernel's backlog) and never answers.
struct SilentListener : vek::testutil::SilentListener {
  explicit SilentListener(uint16_t port) : vek::testutil::SilentListener(port, 64) {}
};

class CaptivePortalTest : public testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<textlog::Logger>();
    rec_.Attach(*log_, textlog::Level::FINE, "test");
    ASSERT_FALSE(sandbox::MakeCerts(certs_, kAgentName));
    // The sandbox's /etc is its own: the system store trusts the test CA and
    // the host names lead to the peers.
    auto cp = sandbox::Check({"cp", certs_.ca, "/etc/ssl/certs/ca-certificates.crt"});
    ASSERT_TRUE(cp) << cp.error().Message();
    auto remote = sandbox::RemoteHost::Create("cphost", "198.18.6.1/24", "198.18.6.2/24");
    ASSERT_TRUE(remote) << remote.error().Message();
    remote_ = std::move(*remote);
    std::ofstream hosts("/etc/hosts", std::ios::trunc);
    hosts << "127.0.0.1 localhost\n127.0.0.1 " << kAgentName << "\n"
          << remote_->RemoteAddress() << " " << vek::constant::kCaptivePortalProbeHost << "\n";
    hosts.close();
    ASSERT_TRUE(hosts);
  }

  void StartConnectivityHost(const std::string& status) {
    auto p = sandbox::Process::Start(remote_->Command({"/usr/bin/python3", "-c", kConnectivityHost, status}));
    ASSERT_TRUE(p) << p.error().Message();
    web_.emplace(std::move(*p));
    ASSERT_FALSE(sandbox::WaitListening(remote_->RemoteAddress(), 443)) << web_->Output();
    if (status != "none") {
      ASSERT_FALSE(sandbox::WaitListening(remote_->RemoteAddress(), 80)) << web_->Output();
    }
  }
  size_t Probes() {
    auto out = web_->Output();
    size_t n = 0;
    for (auto pos = out.find("probe /generate_204"); pos != std::string::npos;
         pos = out.find("probe /generate_204", pos + 1)) {
      ++n;
    }
    return n;
  }

  // The agent: stunnel on acceptPort in front of a tinyproxy on proxyPort.
  void StartAgent(uint16_t acceptPort, uint16_t proxyPort, std::vector<uint16_t> connectPorts = {}) {
    auto tp = sandbox::TinyProxy::Start(proxyPort, connectPorts);
    ASSERT_TRUE(tp) << tp.error().Message();
    proxies_.push_back(std::move(*tp));
    StartTLS(acceptPort, "127.0.0.1:" + std::to_string(proxyPort), certs_.serverCert, certs_.serverKey);
  }
  void StartTLS(uint16_t acceptPort, const std::string& to, const std::string& cert, const std::string& key) {
    auto st = sandbox::StunnelServer::Start(acceptPort, to, cert, key);
    ASSERT_TRUE(st) << st.error().Message();
    tls_.push_back(std::move(*st));
  }

  static cp::Options Fast() {
    cp::Options o;
    o.swgInterval = 100ms;
    o.swgRetry = 100ms;
    o.portalInterval = 1h;
    o.swgStepTimeout = 1s;
    o.probeTimeout = 1s;
    return o;
  }

  size_t Lines(const std::string& text) { return rec_.Count(text); }
  std::string AllLines() { return rec_.Text(); }
  // A running watcher of agent once it logged one more line holding line
  // (null when none came within 30 s).
  std::unique_ptr<cp::CPortal> WatchUntilLogged(std::shared_ptr<Flags> flags, const std::string& agent,
                                                const cp::Options& o, const std::string& line) {
    size_t before = Lines(line);
    auto w = cp::NewCPortal(log_, std::move(flags), agent, o);
    w->Run();
    if (Eventually([&] { return Lines(line) > before; }, 30s)) return w;
    ADD_FAILURE() << "no line \"" << line << "\"\n" << AllLines();
    return nullptr;
  }

  std::shared_ptr<textlog::Logger> log_;
  vek::testutil::LogRecorder rec_;
  sandbox::Certs certs_;
  std::unique_ptr<sandbox::RemoteHost> remote_;
  std::optional<sandbox::Process> web_;
  std::vector<std::unique_ptr<sandbox::TinyProxy>> proxies_;
  std::vector<std::unique_ptr<sandbox::StunnelServer>> tls_;
};

// A healthy agent clears the flag at every check; after the provider set the
// flag (a primary-DNS change) a Check clears it again at once, long before
// the next timed check.
TEST_F(CaptivePortalTest, HealthyAgentClearsTheFlagAndCheckClearsItAtOnce) {
  StartConnectivityHost("204");
  StartAgent(8443, 3128);
  auto flags = std::make_shared<Flags>();
  auto o = Fast();
  o.swgInterval = 200ms;
  // A healthy agent on a loaded machine may take longer than the short steps
  // that the unreachable cases need: none of its checks may time out.
  o.swgStepTimeout = 20s;
  o.probeTimeout = 20s;
  auto w = cp::NewCPortal(log_, flags, kAgentName + ":8443", o);
  w->Run();
  // The log's lines are written from the logger's own thread, so a line
  // may come a moment after the flag it goes with.
  ASSERT_TRUE(Eventually([&] { return flags->Count("S0") >= 2 && Lines("swg-agent is reachable") >= 2; }, 60s))
      << AllLines();
  EXPECT_EQ(flags->Count("S1"), 0u);
  EXPECT_NE(proxies_[0]->Output().find("CONNECT " + std::string(vek::constant::kCaptivePortalProbeHost) + ":443"),
            std::string::npos)
      << proxies_[0]->Output();

  // Only triggered checks from here on.
  flags = std::make_shared<Flags>();
  o.swgInterval = 1h;
  w = cp::NewCPortal(log_, flags, kAgentName + ":8443", o);
  w->Run();
  flags->swgNotReachable = true;
  w->Check();
  ASSERT_TRUE(Eventually([&] { return !flags->swgNotReachable; }, 30s)) << AllLines();
  EXPECT_EQ(flags->Sequence(), "S0");
  w->Stop();
}

// Every kind of unreachable agent: nothing after the first failure,
// unreachable after the second and each later one, never reachable.
TEST_F(CaptivePortalTest, UnreachableAgentsReportedFromTheSecondFailure) {
  StartConnectivityHost("204");
  StartAgent(8443, 3128);
  StartAgent(8444, 3129, {8443});  // CONNECT to 443 refused with 403
  SilentListener silentTCP(8450);
  SilentListener silentBehindTLS(8451);
  StartTLS(8445, "127.0.0.1:8451", certs_.serverCert, certs_.serverKey);
  StartTLS(8446, "127.0.0.1:3128", certs_.otherClientCert, certs_.otherClientKey);

  struct Case {
    std::string name, address, line;
  };
  for (const Case& c : std::vector<Case>{
           {"refused", kAgentName + ":8999",
            "dial failed while checking swg-agent status, err: dial tcp swg.corp.test:8999: Connection refused"},
           {"403", kAgentName + ":8444", "swg-agent status check failed: 403 Access violation, status code: 403"},
           {"silent TCP", kAgentName + ":8450", "dial failed while checking swg-agent status, err: tls handshake"},
           {"silent behind TLS", kAgentName + ":8445", "error getting response: i/o timeout"},
           {"untrusted certificate", kAgentName + ":8446", "dial failed while checking swg-agent status, err: tls"},
           {"name not in certificate", "127.0.0.1:8443", "dial failed while checking swg-agent status, err: tls"},
           {"unknown host", "nowhere.corp.test:8443", "dial failed while checking swg-agent status, err: dial tcp"},
       }) {
    SCOPED_TRACE(c.name);
    auto flags = std::make_shared<Flags>();
    auto o = Fast();
    o.swgInterval = 50ms;
    o.swgRetry = 400ms;
    auto w = WatchUntilLogged(flags, c.address, o, c.line);
    ASSERT_TRUE(w);
    EXPECT_EQ(flags->Sequence(), "");
    ASSERT_TRUE(Eventually([&] { return flags->Count("S1") >= 2; }, 30s)) << AllLines();
    w->Stop();
    w.reset();
    EXPECT_EQ(flags->Count("S0"), 0u);
  }
}

// Checks driven by Check alone: the count of failures in a row starts again
// after a success.
TEST_F(CaptivePortalTest, AgentThatComesAndGoesResetsTheFailureCount) {
  StartConnectivityHost("204");
  auto tp = sandbox::TinyProxy::Start(3128);
  ASSERT_TRUE(tp) << tp.error().Message();
  auto flags = std::make_shared<Flags>();
  auto o = Fast();
  o.swgInterval = 1h;
  o.swgRetry = 1h;
  auto w = cp::NewCPortal(log_, flags, kAgentName + ":8447", o);
  w->Run();
  size_t done = 0;
  auto checkOnce = [&] {
    w->Check();
    ++done;
    bool ok = Eventually(
        [&] { return Lines("reachability from localproxy") == done && Lines("reachable") + Lines("dial failed") == done; }, 30s);
    if (!ok) ADD_FAILURE() << AllLines();
    return ok;
  };
  ASSERT_TRUE(checkOnce());
  EXPECT_EQ(flags->Sequence(), "");
  ASSERT_TRUE(checkOnce());
  ASSERT_TRUE(Eventually([&] { return flags->Sequence() == "S1"; }));

  auto agent = sandbox::StunnelServer::Start(8447, "127.0.0.1:3128", certs_.serverCert, certs_.serverKey);
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE(checkOnce());
  ASSERT_TRUE(Eventually([&] { return flags->Sequence() == "S1 S0"; })) << AllLines();

  agent->reset();
  ASSERT_TRUE(checkOnce());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(flags->Sequence(), "S1 S0");
  ASSERT_TRUE(checkOnce());
  ASSERT_TRUE(Eventually([&] { return flags->Sequence() == "S1 S0 S1"; })) << AllLines();
  w->Stop();
}

// The daily probe: 2xx reports an open network and keeps probing; a
// redirect, another status or no answer ends probing for good, while agent
// checks go on.
TEST_F(CaptivePortalTest, ProbeAnswersDecideWhetherProbingGoesOn) {
  struct Case {
    std::string status, line;
    bool open;
  };
  for (const Case& c : std::vector<Case>{
           {"204", "[captive portal] network/captive-portal open for connection. Status code: 204\n", true},
           {"200", "[captive portal] network/captive-portal open for connection. Status code: 200\n", true},
           {"302", "[captive portal] captive portal redirect detected. Status code: 302\n", false},
           {"404", "[captive portal] unexpected response from captive portal probe URL: 404 Not Found", false},
           {"none",
            "[captive portal] error while reaching captive portal detect URL Get "
            "\"http://connecttest.korvathvek.com/generate_204\": Connection refused",
            false},
       }) {
    SCOPED_TRACE(c.status);
    StartConnectivityHost(c.status);
    auto flags = std::make_shared<Flags>();
    auto o = Fast();
    o.swgInterval = 100ms;
    o.portalInterval = 300ms;
    size_t before = Lines(c.line);
    auto w = WatchUntilLogged(flags, "", o, c.line);
    ASSERT_TRUE(w);
    if (c.open) {
      ASSERT_TRUE(Eventually([&] { return flags->Count("C0") >= 2 && Probes() >= 2; }, 10s)) << AllLines();
    } else {
      size_t agentChecks = flags->Count("S0");
      std::this_thread::sleep_for(1200ms);  // four probe intervals
      EXPECT_EQ(Probes(), c.status == "none" ? 0u : 1u);
      EXPECT_EQ(Lines(c.line), before + 1);
      EXPECT_EQ(flags->Count("C0"), 0u);
      EXPECT_EQ(flags->Count("C1"), 0u);
      EXPECT_GT(flags->Count("S0"), agentChecks + 3);
    }
    w->Stop();
    w.reset();
    web_.reset();
  }
}

}  // namespace
