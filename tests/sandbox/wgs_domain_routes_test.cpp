// Domain routes against a real device and real vantors: resolved names of
// public include domains become allowed IPs of the serving vantor's peer and
// routes into wg0, those of exclude domains routes via the gateway recorded
// in the exclude-route journal; a tear-down removes them, a new set-up puts
// the cached ones back, and a start after a kill removes what is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil/fileutil.h"
#include "base/json/json.h"
#include "cmd/vekwgs/provider_impl.h"
#include "cmd/vekwgs/records.h"
#include "base/exec/exec.h"
#include "base/textlog/textlog.h"
#include "tests/sandbox/harness/resolved.h"
#include "tests/sandbox/harness/stub_name_server.h"
#include "tests/unit/eventually.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/vantor.h"
#include "tests/sandbox/harness/wireguard_peer.h"

namespace {

using namespace vek;
using namespace vek::wgs;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kClient = "198.19.0.2";
const std::string kExcJournal = "/etc/korvathvek/vekwgs/excroute";

std::string Show(const std::vector<std::string>& argv) {
  auto r = sandbox::Check(argv);
  return r ? *r : "(" + r.error().Message() + ")";
}
bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The allowed IPs wg shows for the peer with this key.
std::string AllowedIPs(const std::string& key) {
  std::istringstream in(Show({"wg", "show", "wg0", "allowed-ips"}));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "\t", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}
size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (auto at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}
std::string Route(const std::string& dst) { return Show({"ip", "route", "show", dst}); }

using vek::testutil::Eventually;

// The service's log lines, as they are written.
class LogLines {
 public:
  LogLines() { textlog::Global().AddFilter("test-lines", textlog::Level::INFO, std::make_unique<Writer>(state_)); }
  bool WaitFor(const std::string& text, std::chrono::seconds within) {
    std::unique_lock l(state_->mu);
    return state_->cv.wait_for(l, within, [&] {
      return std::any_of(state_->lines.begin(), state_->lines.end(), [&](const std::string& m) { return Contains(m, text); });
    });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  struct Writer : textlog::LogWriter {
    explicit Writer(std::shared_ptr<State> s) : s(std::move(s)) {}
    void LogWrite(const textlog::Record& rec) override {
      std::lock_guard l(s->mu);
      s->lines.push_back(rec.message);
      s->cv.notify_all();
    }
    void Close() override {}
    std::shared_ptr<State> s;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class DomainRoutes : public testing::Test {
 protected:
  void SetUp() override {
    auto stand = sandbox::MakeTunnelStand(kClient);
    ASSERT_TRUE(stand) << stand.error().Message();
    stand_ = std::move(*stand);
    fs::create_directories("/etc/korvathvek/vekwgs");
    // The tunnel link's split DNS goes to systemd-resolved.
    auto r = sandbox::Resolved::Start();
    ASSERT_TRUE(r) << r.error().Message();
    resolved_ = std::move(*r);
    exec::SetSearchPath(resolved_->BinDir() + ":" + std::getenv("PATH"));
  }
  void TearDown() override {
    exec::SetSearchPath(std::nullopt);
    resolved_.reset();
  }

  // The stand's tunnel; vantor 1 serves inc.example (and, below it,
  // routes cdn.inc.example around the tunnel) and exc.example outside; both
  // vantors list shared.example.
  EndUserServiceTunnelConfig Config(const std::string& id = "st-1") {
    auto v = json::Parse(sandbox::ServiceTunnelBody(stand_.clientKey, kClient, stand_.vantors));
    EXPECT_TRUE(v);
    EndUserServiceTunnelConfig cfg;
    EXPECT_FALSE(FromValue(*v, cfg));
    cfg.ServiceTunnelID = id;
    auto& vs = *cfg.Vantors;
    vs[0].PublicDomains = servicetunnel::IncludeExclude{std::vector<std::string>{"inc.example", "shared.example"},
                                                        std::vector<std::string>{"exc.example", "cdn.inc.example"}};
    vs[1].PublicDomains = servicetunnel::IncludeExclude{std::vector<std::string>{"shared.example"}, std::nullopt};
    return cfg;
  }

  // A provider with its device, the tunnel up.
  void Up(std::shared_ptr<Provider>& p, std::shared_ptr<WgDevice>& dev) {
    auto made = NewProvider("wg0", nullptr, nullptr);
    ASSERT_TRUE(made) << made.error().Message();
    p = *made;
    auto d = p->CreateWg(context::Background());
    ASSERT_TRUE(d) << d.error().Message();
    dev = *d;
    auto r = p->SetupTunnels(Config());
    ASSERT_EQ(r.error_code, 0) << r.error_description;
  }

  std::string Key(int i) const { return stand_.vantors[i].wg->PublicKey(); }

  sandbox::TunnelStand stand_;
  std::unique_ptr<sandbox::Resolved> resolved_;
};

TEST_F(DomainRoutes, ResolvedNamesBecomePeerAddressesAndRoutesUntilTearDown) {
  std::shared_ptr<Provider> p;
  std::shared_ptr<WgDevice> dev;
  ASSERT_NO_FATAL_FAILURE(Up(p, dev));

  p->ProcessNewFqdnIPList("www.inc.example", {"203.0.113.10", "203.0.113.11"});
  p->ProcessNewFqdnIPList("a.exc.example", {"203.0.113.20"});
  p->ProcessNewFqdnIPList("img.cdn.inc.example", {"203.0.113.30"});  // under both: outside only
  p->ProcessNewFqdnIPList("s.shared.example", {"203.0.113.40"});     // the later vantor serves it

  std::string v1 = AllowedIPs(Key(0)), v2 = AllowedIPs(Key(1));
  EXPECT_TRUE(Contains(v1, "203.0.113.10/32") && Contains(v1, "203.0.113.11/32")) << v1;
  EXPECT_FALSE(Contains(v1 + v2, "203.0.113.20")) << v1 << " / " << v2;
  EXPECT_FALSE(Contains(v1 + v2, "203.0.113.30")) << v1 << " / " << v2;
  EXPECT_TRUE(Contains(v2, "203.0.113.40/32")) << v2;
  EXPECT_FALSE(Contains(v1, "203.0.113.40")) << v1;
  // The configured addresses stay with the new ones.
  EXPECT_TRUE(Contains(v1, stand_.vantors[0].cidr)) << v1;

  for (const char* ip : {"203.0.113.10", "203.0.113.11", "203.0.113.40"})
    EXPECT_TRUE(Contains(Route(ip), "dev wg0")) << ip << ": " << Route(ip);
  for (const char* ip : {"203.0.113.20", "203.0.113.30"}) {
    EXPECT_TRUE(Contains(Route(ip), "via 198.18.3.2")) << ip << ": " << Route(ip);
  }
  auto journal = fileutil::ReadFile(kExcJournal);
  ASSERT_TRUE(journal);
  EXPECT_EQ(*journal, "203.0.113.20/32\n203.0.113.30/32\n");

  // The same answer again adds nothing.
  p->ProcessNewFqdnIPList("www.inc.example", {"203.0.113.10", "203.0.113.11"});
  p->ProcessNewFqdnIPList("a.exc.example", {"203.0.113.20"});
  EXPECT_EQ(Count(AllowedIPs(Key(0)), "203.0.113.10/32"), 1u);
  EXPECT_EQ(*fileutil::ReadFile(kExcJournal), *journal);

  // A new set-up builds the peers afresh and puts the cached addresses back.
  auto r = p->SetupTunnels(Config("st-2"));
  ASSERT_EQ(r.error_code, 0) << r.error_description;
  v1 = AllowedIPs(Key(0));
  EXPECT_TRUE(Contains(v1, "203.0.113.10/32")) << v1;
  EXPECT_EQ(Count(v1, "203.0.113.10/32"), 1u) << v1;
  EXPECT_TRUE(Contains(AllowedIPs(Key(1)), "203.0.113.40/32"));
  EXPECT_TRUE(Contains(Route("203.0.113.10"), "dev wg0")) << Route("203.0.113.10");
  EXPECT_TRUE(Contains(Route("203.0.113.20"), "via 198.18.3.2")) << Route("203.0.113.20");

  p->DeleteTunnels();
  for (const char* ip : {"203.0.113.10", "203.0.113.11", "203.0.113.20", "203.0.113.30", "203.0.113.40"})
    EXPECT_EQ(Route(ip), "") << ip;
  EXPECT_FALSE(fs::exists(kExcJournal));
  (void)p->Close();
}

// A vantor left out of the set-up (its name does not resolve) has no peer:
// addresses of its include domains are neither carried nor routed into the
// device, where they would lead nowhere.
TEST_F(DomainRoutes, AVantorWithoutPeerGetsNoRoutes) {
  auto made = NewProvider("wg0", nullptr, nullptr);
  ASSERT_TRUE(made) << made.error().Message();
  auto p = *made;
  auto d = p->CreateWg(context::Background());
  ASSERT_TRUE(d) << d.error().Message();
  auto cfg = Config();
  (*cfg.Vantors)[1].CName = "no-such-vantor.invalid";
  (*cfg.Vantors)[1].PublicDomains =
      servicetunnel::IncludeExclude{std::vector<std::string>{"only2.example"}, std::nullopt};
  auto r = p->SetupTunnels(cfg);
  ASSERT_EQ(r.error_code, 0) << r.error_description;
  ASSERT_EQ(AllowedIPs(Key(1)), "");

  p->ProcessNewFqdnIPList("www.only2.example", {"203.0.113.70"});
  p->ProcessNewFqdnIPList("www.inc.example", {"203.0.113.71"});
  EXPECT_EQ(Route("203.0.113.70"), "");
  EXPECT_TRUE(Contains(Route("203.0.113.71"), "dev wg0")) << Route("203.0.113.71");
  p->DeleteTunnels();
  (void)p->Close();
}

// A service killed after it added an exclude route leaves the journal; the
// start-up clean-up of the next run removes the route and the journal.
TEST_F(DomainRoutes, StartAfterAKillRemovesTheExcludeRoutesLeftBehind) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::shared_ptr<Provider> p;
    std::shared_ptr<WgDevice> dev;
    Up(p, dev);
    if (testing::Test::HasFailure()) _exit(3);
    p->ProcessNewFqdnIPList("a.exc.example", {"203.0.113.20"});
    p->ProcessNewFqdnIPList("www.inc.example", {"203.0.113.10"});
    kill(getpid(), SIGKILL);
    _exit(4);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "child status " << st;
  ASSERT_TRUE(Contains(Route("203.0.113.20"), "via 198.18.3.2")) << Route("203.0.113.20");
  ASSERT_TRUE(Contains(fileutil::ReadFile(kExcJournal).value_or(std::string()), "203.0.113.20/32"));

  DelTunnelsFromSavedConfig();
  EXPECT_EQ(Route("203.0.113.20"), "");
  EXPECT_EQ(Route("203.0.113.10"), "");
  EXPECT_FALSE(fs::exists(kExcJournal));
}

// Two set-ups resolve vantor names at once: one without the lock (a new
// tunnel), one with it (the web-tunnel switch rebuilding the tunnel). The
// one that ends first leaves the other marked as resolving, so an answer
// that comes back through the local proxy meanwhile is skipped at once
// instead of waiting for the lock that the other holds across its look-ups.
TEST_F(DomainRoutes, AnswersDuringOverlappingVantorLookUpsNeverWaitForTheLock) {
  const std::vector<std::string> old{"vnt1.held.test", "vnt2.held.test"}, fresh{"new1.held.test", "new2.held.test"};
  sandbox::StubNameServer dns({{old[0], stand_.vantors[0].host->RemoteAddress()},
                    {old[1], stand_.vantors[1].host->RemoteAddress()},
                    {fresh[0], stand_.vantors[0].host->RemoteAddress()},
                    {fresh[1], stand_.vantors[1].host->RemoteAddress()}});
  ASSERT_TRUE(dns.Ok());
  std::ofstream("/etc/resolv.conf", std::ios::trunc) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  LogLines log;
  ProviderParts parts;
  // Held look-ups stay held until the test lets them go.
  parts.timings.resolveDeadline = 120s;
  auto made = NewProvider("wg0", nullptr, nullptr, parts);
  ASSERT_TRUE(made) << made.error().Message();
  auto p = *made;
  auto d = p->CreateWg(context::Background());
  ASSERT_TRUE(d) << d.error().Message();
  auto named = [&](const std::vector<std::string>& names, const std::string& id) {
    auto cfg = Config(id);
    (*cfg.Vantors)[0].CName = names[0];
    (*cfg.Vantors)[1].CName = names[1];
    return cfg;
  };
  auto r = p->SetupTunnels(named(old, "st-1"));
  ASSERT_EQ(r.error_code, 0) << r.error_description;

  std::vector<std::string> all = old;
  all.insert(all.end(), fresh.begin(), fresh.end());
  dns.Hold(all);
  auto releaseAll = [&] { dns.Release(all); };
  // A new tunnel: its look-ups run without the lock, and hang.
  auto setUp = std::async(std::launch::async, [&] { return p->SetupTunnels(named(fresh, "st-2")); });
  ASSERT_TRUE(Eventually([&] { return dns.Seen(fresh[0]) > 0 && dns.Seen(fresh[1]) > 0; }, 60s));
  // The web tunnel switched on: the tunnel is rebuilt under the lock, its
  // look-ups hang as well.
  const int before = dns.Seen(old[0]);
  auto rebuild = std::async(std::launch::async, [&] { return p->HandleWebTunnel(WebTunnelConfig{true}); });
  if (!Eventually([&] { return dns.Seen(old[0]) > before; }, 60s)) {
    releaseAll();
    FAIL() << "the rebuild did not look its vantors up";
  }
  // The new tunnel's look-ups end first; it then waits for the lock.
  dns.Release(fresh);
  if (!log.WaitFor("service tunnel endpoints are map[new1.held.test:", 30s)) {
    releaseAll();
    FAIL() << "the new tunnel's look-ups did not end";
  }
  // The answer of one of the rebuild's look-ups, as the proxy's post-resolve
  // hook hands it over.
  auto answer = std::async(std::launch::async, [&] { p->ProcessNewFqdnIPList("www.inc.example", {"203.0.113.10"}); });
  bool returned = answer.wait_for(10s) == std::future_status::ready;
  releaseAll();
  answer.get();
  EXPECT_TRUE(returned) << "the answer waited for the lock the rebuild holds";
  // Skipped as an answer during the rebuild's look-ups, not taken for one
  // after them.
  EXPECT_TRUE(log.WaitFor("tunnel peers need to be resolved, skip any fqdn updates, (www.inc.example", 10s));
  (void)rebuild.get();
  (void)setUp.get();

  // Once every look-up has ended, answers are filed again.
  ASSERT_EQ(p->HandleWebTunnel(WebTunnelConfig{false}).error_code, 0);
  r = p->SetupTunnels(Config("st-3"));
  ASSERT_EQ(r.error_code, 0) << r.error_description;
  p->ProcessNewFqdnIPList("www.inc.example", {"203.0.113.11"});
  EXPECT_TRUE(Contains(AllowedIPs(Key(0)), "203.0.113.11/32")) << AllowedIPs(Key(0));
  p->DeleteTunnels();
  (void)p->Close();
}

}  // namespace
