// Domain routes against a real device and real vantors: resolved names of
// public include domains become allowed IPs of the serving vantor's peer and
// routes into wg0, those of exclude domains routes via the gateway recorded
// in the exclude-route journal; a tear-down removes them, a new set-up puts
// the cached ones back, and a start after a kill removes what is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil/fileutil.h"
#include "base/json/json.h"
#include "cmd/vekwgs/provider_impl.h"
#include "cmd/vekwgs/records.h"
#include "base/exec/exec.h"
#include "tests/sandbox/harness/resolved.h"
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

}  // namespace
