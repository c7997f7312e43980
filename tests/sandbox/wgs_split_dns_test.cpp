// Split DNS through the running tunnel service: kdig asks the local DNS proxy
// on 127.0.0.5, private names reach the vantor's dnsmasq through the tunnel
// (wireguard-go), answered public names become routes into the tunnel or
// around it, systemd-resolved shows the tunnel link's DNS while the tunnel
// stands and the host's settings come back exactly after it, also after a
// kill -9 of the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/filter_standin.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/resolved.h"
#include "tests/sandbox/harness/vantor.h"
#include "tests/sandbox/harness/vekwgs_service.h"
#include "tests/unit/eventually.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const std::string kClientIP = "198.19.0.2";
const std::string kExcJournal = "/etc/korvathvek/vekwgs/excroute";
const std::string kLocalProxy = "127.0.0.5";

std::string Show(const Strings& argv) {
  auto r = sandbox::Check(argv);
  return r ? *r : "(" + r.error().Message() + ")";
}
bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

using vek::testutil::Eventually;

class SplitDns : public testing::Test {
 protected:
  void SetUp() override {
    auto found = sandbox::FindUnpackedResolved();
    if (!found) GTEST_SKIP() << found.error().Message();
    auto stand = sandbox::MakeTunnelStand(kClientIP);
    ASSERT_TRUE(stand) << stand.error().Message();
    stand_ = std::move(*stand);
    auto r = sandbox::Resolved::Start();
    ASSERT_TRUE(r) << r.error().Message();
    resolved_ = std::move(*r);
    std::string path = resolved_->BinDir() + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);

    // The LAN's name server, behind the gateway, as the host's DNS.
    auto& gw = *stand_.gateway;
    auto lan = sandbox::Process::Start(gw.Command(
        {"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--user=root", "--pid-file=",
         "--bind-interfaces", "--listen-address=" + gw.RemoteAddress(), "--address=/#/198.51.100.99"}));
    ASSERT_TRUE(lan) << lan.error().Message();
    lan_.emplace(std::move(*lan));
    ASSERT_TRUE(resolved_->Ctl({"dns", gw.LocalInterface(), gw.RemoteAddress()}));
    ASSERT_TRUE(resolved_->Ctl({"domain", gw.LocalInterface(), "lan.example"}));

    // Vantor 1's name server on its tunnel address: its private domain,
    // a CNAME chain for a public include name, an exclude name.
    auto& v = stand_.vantors[0];
    auto vdns = sandbox::Process::Start(v.host->Command(
        {"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--user=root", "--pid-file=",
         "--bind-interfaces", "--listen-address=" + v.tunnelIP, "--log-queries", "--log-facility=-",
         "--host-record=app.corp.test,198.19.101.7", "--host-record=edge.cdn.test,203.0.113.51",
         "--cname=www.pub.test,edge.cdn.test", "--host-record=a.ex.pub.test,203.0.113.61"}));
    ASSERT_TRUE(vdns) << vdns.error().Message();
    vantorDns_.emplace(std::move(*vdns));
    before_ = LinkState();
  }
  void TearDown() override {
    if (svc_) (void)svc_->Stop();
    svc_.reset();
    vantorDns_.reset();
    lan_.reset();
    resolved_.reset();
  }

  // What resolvectl shows of the gateway's link.
  std::string LinkState() {
    const auto& l = stand_.gateway->LocalInterface();
    return resolved_->Ctl({"dns", l}).value_or("?") + resolved_->Ctl({"domain", l}).value_or("?");
  }

  void StartService(const Strings& env = {}) {
    auto s = sandbox::VekwgsService::Start(VEKWGS_PROGRAM, {}, env);
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = std::move(*s);
  }

  // Vantor 1 serves corp.test and, publicly, pub.test without ex.pub.test.
  std::string Config() {
    auto cfg = json::Parse(sandbox::ServiceTunnelBody(stand_.clientKey, kClientIP, stand_.vantors));
    EXPECT_TRUE(cfg);
    json::Value v = cfg.value_or(json::Value());
    v["vantors"][0]["domains"] = json::Value::array({"corp.test"});
    v["vantors"][0]["public_domains"] = json::Value::object();
    v["vantors"][0]["public_domains"]["include"] = json::Value::array({"pub.test"});
    v["vantors"][0]["public_domains"]["exclude"] = json::Value::array({"ex.pub.test"});
    return json::Dump(v);
  }

  void Up() {
    auto r = svc_->Call("POST", "/tun/config", Config());
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->status, 200) << r->body << svc_->Log();
  }

  std::string AllowedIPs(int vantor) {
    std::istringstream in(Show({"wg", "show", "wg0", "allowed-ips"}));
    const std::string key = stand_.vantors[vantor].wg->PublicKey();
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + "\t", 0) == 0) return line.substr(key.size() + 1);
    return "";
  }

  // DNS filtering off, on, or on with settings of another device.
  enum class Filter { kOff, kOn, kOther };
  static std::string Base(Filter f) {
    if (f == Filter::kOff) return json::Dump(json::Value{{"is_dnsfilter_enabled", false}});
    const char* device =
        f == Filter::kOn ? "00112233-4455-6677-8899-aabbccddeeff" : "ffeeddcc-bbaa-9988-7766-554433221100";
    return json::Dump(json::Value{{"is_dnsfilter_enabled", true},
                                  {"external_device_id", device},
                                  {"nameservers", json::Value::array({sandbox::kFilterAddr})}});
  }
  void Post(Filter f) {
    auto r = svc_->Call("POST", "/tun/baseconfig", Base(f));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->status, 200) << r->body << svc_->Log();
  }
  // A LAN name asked through systemd-resolved's stub, as the host's programs
  // ask: the addresses of the answer.
  static Strings HostAnswer() { return sandbox::KdigAt("127.0.0.53", {"+notcp", "www.lan.example", "A"}).addresses; }
  bool LinkTakenOver() {
    const auto& l = stand_.gateway->LocalInterface();
    const std::string dns = resolved_->Ctl({"dns", l}).value_or("");
    return Contains(dns, kLocalProxy) && !Contains(dns, stand_.gateway->RemoteAddress()) &&
           Contains(resolved_->Ctl({"domain", l}).value_or(""), "~.");
  }

  // One switch of the filter settings with the tunnel up, the service killed
  // with -9 in the middle of it, then started again.
  struct SwitchKill {
    const char* name;
    Filter from, to;
    // The service's own kill point (step, or step:n for its n-th time); null:
    // killed from here as soon as the link shows the local proxy.
    const char* killAt;
    // The saved file still says filtering is on: the next start takes the
    // host over again. Otherwise it finds the host as it was.
    bool onAfter;
  };
  void KillWhileSwitching(const SwitchKill& c) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(LinkState(), before_);
    Strings env;
    if (c.killAt) env.push_back(std::string("VEKWGS_TEST_KILL_AT=") + c.killAt);
    ASSERT_NO_FATAL_FAILURE(StartService(env));
    if (c.from != Filter::kOff) ASSERT_NO_FATAL_FAILURE(Post(c.from));
    ASSERT_NO_FATAL_FAILURE(Up());
    auto post = std::async(std::launch::async, [&] { return svc_->Call("POST", "/tun/baseconfig", Base(c.to)); });
    if (!c.killAt) {
      const auto& l = stand_.gateway->LocalInterface();
      EXPECT_TRUE(Eventually([&] { return Contains(resolved_->Ctl({"dns", l}).value_or(""), kLocalProxy); }, 60s))
          << LinkState();
      EXPECT_EQ(kill(svc_->process().Pid(), SIGKILL), 0);
    }
    post.wait();
    std::optional<int> st;
    ASSERT_TRUE(Eventually([&] { return (st = svc_->process().Status()).has_value(); }, 60s))
        << "the kill point was not reached:\n" << svc_->Log();
    ASSERT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL) << svc_->process().Output();
    svc_.reset();

    // The next start: the restore has run once the control API answers.
    ASSERT_NO_FATAL_FAILURE(StartService());
    if (c.onAfter) {
      EXPECT_TRUE(LinkTakenOver()) << LinkState() << svc_->Log();
    } else {
      EXPECT_EQ(LinkState(), before_) << svc_->Log();
    }
    EXPECT_EQ(Show({"ip", "route", "show", "table", "all", "proto", "73"}) +
                  Show({"ip", "-6", "route", "show", "table", "all", "proto", "73"}),
              "");
    // Names are answered: by the local proxy when it took the host over,
    // else by the LAN's server.
    EXPECT_TRUE(Eventually([&] { return HostAnswer().size() == 1; }, 30s)) << LinkState() << svc_->Log();

    // Filtering on and off again gives the link exactly its own settings.
    ASSERT_NO_FATAL_FAILURE(Post(Filter::kOn));
    EXPECT_TRUE(LinkTakenOver()) << LinkState();
    ASSERT_NO_FATAL_FAILURE(Post(Filter::kOff));
    EXPECT_EQ(LinkState(), before_) << svc_->Log();
    EXPECT_TRUE(Eventually([&] { return HostAnswer() == Strings{"198.51.100.99"}; }, 30s)) << LinkState();
    int stopped = svc_->Stop();
    svc_.reset();
    EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0);
  }

  sandbox::TunnelStand stand_;
  std::unique_ptr<sandbox::Resolved> resolved_;
  std::optional<sandbox::Process> lan_, vantorDns_;
  std::unique_ptr<sandbox::VekwgsService> svc_;
  std::string before_;
};

TEST_F(SplitDns, NamesGoThroughTheTunnelAndAnswersBecomeRoutes) {
  StartService();
  ASSERT_NO_FATAL_FAILURE(Up());

  // The tunnel link sends its domains to the local proxy.
  auto st = resolved_->Ctl({"status", "wg0"}).value_or("?");
  EXPECT_TRUE(Contains(st, "127.0.0.5")) << st;
  EXPECT_TRUE(Contains(st, "~corp.test")) << st;
  EXPECT_TRUE(Contains(st, "~pub.test")) << st;

  // A private name: through the tunnel to the vantor's dnsmasq, over UDP
  // and TCP.
  for (const char* transport : {"+notcp", "+tcp"}) {
    SCOPED_TRACE(transport);
    auto k = sandbox::Kdig({transport, "app.corp.test", "A"});
    EXPECT_EQ(k.addresses, Strings{"198.19.101.7"}) << k.out << svc_->Log();
  }
  EXPECT_TRUE(Eventually([&] { return Contains(vantorDns_->Output(), "query[A] app.corp.test from " + kClientIP); }, 30s))
      << vantorDns_->Output();

  // A public include name behind a CNAME: the question's name gets the
  // target's address, which goes to vantor 1's peer and into the tunnel.
  auto k = sandbox::Kdig({"+notcp", "www.pub.test", "A"});
  EXPECT_EQ(k.addresses, Strings{"203.0.113.51"}) << k.out;
  EXPECT_TRUE(Eventually([&] { return Contains(AllowedIPs(0), "203.0.113.51/32"); }, 30s)) << AllowedIPs(0);
  EXPECT_TRUE(Contains(Show({"ip", "route", "show", "203.0.113.51"}), "dev wg0"))
      << Show({"ip", "route", "show"});
  EXPECT_FALSE(Contains(AllowedIPs(1), "203.0.113.51")) << AllowedIPs(1);

  // An exclude name goes to the host's name server and around the tunnel.
  k = sandbox::Kdig({"+notcp", "a.ex.pub.test", "A"});
  EXPECT_EQ(k.addresses, Strings{"198.51.100.99"}) << k.out;
  EXPECT_TRUE(Eventually([&] {
    return Contains(Show({"ip", "route", "show", "198.51.100.99"}), "via " + stand_.gateway->RemoteAddress());
  }, 30s)) << Show({"ip", "route", "show"});
  EXPECT_FALSE(Contains(AllowedIPs(0), "198.51.100.99"));

  // A name of no domain of the tunnel goes to the host's name server.
  k = sandbox::Kdig({"+notcp", "www.elsewhere.test", "A"});
  EXPECT_EQ(k.addresses, Strings{"198.51.100.99"}) << k.out;

  // Without EDNS: no OPT in the reply.
  k = sandbox::Kdig({"+notcp", "+noedns", "app.corp.test", "A"});
  EXPECT_FALSE(Contains(k.out, "EDNS PSEUDOSECTION")) << k.out;

  auto del = svc_->Call("DELETE", "/tun/delete");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(Show({"ip", "route", "show", "203.0.113.51"}), "");
  EXPECT_EQ(Show({"ip", "route", "show", "198.51.100.99"}), "");
  EXPECT_EQ(LinkState(), before_);
}

// The activity log is written behind the queries: whatever the proxy logged,
// up to its stop, is in the file once the service has ended.
TEST_F(SplitDns, TheActivityLogHoldsEveryLineOnceTheServiceHasStopped) {
  const std::string log = "/etc/korvathvek/vekwgs/dnsactivity.log";
  std::filesystem::remove(log);
  StartService();
  ASSERT_NO_FATAL_FAILURE(Up());
  auto k = sandbox::Kdig({"+notcp", "app.corp.test", "A"});
  ASSERT_EQ(k.addresses, Strings{"198.19.101.7"}) << k.out << svc_->Log();
  int stopped = svc_->Stop();
  svc_.reset();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0);

  std::ifstream in(log);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const auto asked = text.find("Host:app.corp.test");
  const auto stoppedAt = text.rfind("dns proxy server has stopped");
  EXPECT_NE(asked, std::string::npos) << text;
  ASSERT_NE(stoppedAt, std::string::npos) << text;
  EXPECT_GT(stoppedAt, asked) << text;
  // Every line is whole.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_FALSE(Contains(text, "records dropped")) << text;
}

// kill -9 with the tunnel up, at each point of the table, with DNS filtering
// off and on (its block-page routes then go around the tunnel as well): the
// next start removes every route the service added and puts back the host's
// route that the tunnel took the place of.
TEST_F(SplitDns, AKillLeavesNothingAfterTheNextStart) {
  struct Case {
    const char* name;
    bool filtering;
    bool answered;  // names answered (their routes made) before the kill
  } cases[] = {
      {"tunnel up", false, false},
      {"answers routed", false, true},
      {"filtering, tunnel up", true, false},
      {"filtering, answers routed", true, true},
  };
  // A host route that vantor 1's CIDR replaces while the tunnel stands.
  const std::string& cidr = stand_.vantors[0].cidr;
  ASSERT_TRUE(sandbox::Check({"ip", "route", "add", cidr, "via", stand_.gateway->RemoteAddress()}));
  const std::string hostRoute = Show({"ip", "route", "show", "exact", cidr});
  std::unique_ptr<sandbox::FilterStandIn> filter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartService();
    const std::string before = sandbox::RoutingTable("wg0");
    if (c.filtering) {
      if (!filter) filter = std::make_unique<sandbox::FilterStandIn>(nullptr);
      auto r = svc_->Call("POST", "/tun/baseconfig", sandbox::FilterOnBaseConfig());
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(r->status, 200) << r->body << svc_->Log();
    }
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_TRUE(Contains(Show({"ip", "route", "show", "exact", cidr}), "dev wg0"));
    if (c.filtering)
      ASSERT_TRUE(Contains(Show({"ip", "route", "show", sandbox::kBlockPageAddr}), "via")) << svc_->Log();
    if (c.answered) {
      // An include name into the tunnel, an exclude name around it (its
      // answer from the host's name server or, filtered, the filter).
      sandbox::KdigResult k;
      ASSERT_TRUE(Eventually([&] {
        k = sandbox::Kdig({"+notcp", "a.ex.pub.test", "A"});
        return k.addresses.size() == 1;
      }, 30s)) << k.out;
      const std::string excluded = k.addresses[0];
      ASSERT_TRUE(Eventually([&] {
        return Contains(Show({"ip", "route", "show", excluded}), "via " + stand_.gateway->RemoteAddress());
      }, 30s)) << Show({"ip", "route", "show"});
      k = sandbox::Kdig({"+notcp", "www.pub.test", "A"});
      ASSERT_EQ(k.addresses, Strings{"203.0.113.51"}) << k.out;
      ASSERT_TRUE(Eventually([&] { return Contains(Show({"ip", "route", "show", "203.0.113.51"}), "dev wg0"); }, 30s));
    }

    ASSERT_EQ(kill(svc_->process().Pid(), SIGKILL), 0);
    EXPECT_TRUE(Eventually([&] { return svc_->process().Status().has_value(); }, 30s));
    svc_.reset();
    EXPECT_NE(Show({"ip", "route", "show", "table", "all", "proto", "73"}), "") << "the kill left no route";

    // The log file goes on from run to run: this run's part.
    const size_t mark = std::filesystem::exists(sandbox::VekwgsService::kLog)
                            ? std::filesystem::file_size(sandbox::VekwgsService::kLog)
                            : 0;
    StartService();
    auto runLog = [&] {
      std::string l = svc_->Log();
      return l.size() >= mark ? l.substr(mark) : l;
    };
    EXPECT_TRUE(Eventually([&] { return Contains(runLog(), "Finished deleting prior configurations"); }, 30s)) << runLog();
    EXPECT_EQ(Show({"ip", "route", "show", "table", "all", "proto", "73"}) +
                  Show({"ip", "-6", "route", "show", "table", "all", "proto", "73"}),
              "")
        << runLog();
    EXPECT_EQ(Show({"ip", "route", "show", "exact", cidr}), hostRoute);
    EXPECT_EQ(sandbox::RoutingTable("wg0"), before);
    EXPECT_FALSE(Contains(runLog(), "route record")) << runLog();
    EXPECT_FALSE(std::filesystem::exists(kExcJournal));
    if (!c.filtering) {
      EXPECT_EQ(LinkState(), before_);
      EXPECT_FALSE(Contains(resolved_->Ctl({"status"}).value_or(""), "127.0.0.5"));
    }
    int st = svc_->Stop();
    svc_.reset();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
}

// kill -9 at each step of switching DNS filtering on and off with the tunnel
// up: whatever step the kill hits, the next start leaves the LAN link as it
// was (or taken over again while the saved file says filtering is on),
// names are answered, and a later switch on and off gives the link exactly
// its own servers and domains back.
TEST_F(SplitDns, AKillWhileFilteringIsSwitchedOnOrOffIsUndoneByTheNextStart) {
  sandbox::FilterStandIn filter(nullptr);
  const SwitchKill cases[] = {
      {"on: the link seen taken over", Filter::kOff, Filter::kOn, nullptr, true},
      {"on: every link taken over", Filter::kOff, Filter::kOn, "dns-taken-over", true},
      {"off: one link given back", Filter::kOn, Filter::kOff, "dns-link-given-back", true},
      {"off: every link given back", Filter::kOn, Filter::kOff, "dns-given-back", true},
      {"off: the saved file deleted", Filter::kOn, Filter::kOff, "saved-config-deleted", false},
  };
  for (const auto& c : cases) ASSERT_NO_FATAL_FAILURE(KillWhileSwitching(c));
}

// The same when other filter settings arrive while filtering is on: the
// host is given back and taken over again.
TEST_F(SplitDns, AKillWhileFilterSettingsChangeIsUndoneByTheNextStart) {
  sandbox::FilterStandIn filter(nullptr);
  const SwitchKill cases[] = {
      {"one link given back", Filter::kOn, Filter::kOther, "dns-link-given-back", true},
      {"every link given back", Filter::kOn, Filter::kOther, "dns-given-back", true},
      {"the saved file deleted", Filter::kOn, Filter::kOther, "saved-config-deleted", false},
      {"every link taken over again", Filter::kOn, Filter::kOther, "dns-taken-over:2", true},
  };
  for (const auto& c : cases) ASSERT_NO_FATAL_FAILURE(KillWhileSwitching(c));
}

// A supervisor starts the service again the moment a kill -9 has ended it,
// while the killed run's wireguard-go is still ending. Runs are killed before
// anything is configured (nothing saved: the next start reaches the device
// soonest), then with the tunnel up, then with DNS filtering on as well;
// every start right after a kill comes up, with the host's DNS and routes as
// the saved file says.
TEST_F(SplitDns, EveryStartRightAfterAKillComesUp) {
  sandbox::FilterStandIn filter(nullptr);
  const std::string& cidr = stand_.vantors[0].cidr;
  ASSERT_TRUE(sandbox::Check({"ip", "route", "add", cidr, "via", stand_.gateway->RemoteAddress()}));
  const std::string hostRoute = Show({"ip", "route", "show", "exact", cidr});
  struct Phase {
    const char* name;
    int runs;
    bool tunnel, filtering;
  };
  const Phase phases[] = {
      {"nothing configured", 20, false, false},
      {"tunnel up", 15, true, false},
      {"tunnel up, filtering on", 15, true, true},
  };
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::string table = sandbox::RoutingTable("wg0");
  int run = 0;
  for (const auto& ph : phases) {
    for (int i = 0; i < ph.runs; ++i) {
      SCOPED_TRACE(std::string(ph.name) + ": start " + std::to_string(++run) + " after a kill");
      if (ph.filtering && i == 0) ASSERT_NO_FATAL_FAILURE(Post(Filter::kOn));
      if (ph.tunnel) ASSERT_NO_FATAL_FAILURE(Up());
      ASSERT_EQ(kill(svc_->process().Pid(), SIGKILL), 0);
      ASSERT_TRUE(Eventually([&] { return svc_->process().Status().has_value(); }, 30s));
      svc_.reset();

      ASSERT_NO_FATAL_FAILURE(StartService());
      auto wg = sandbox::Run({"wg", "show", "wg0"});
      ASSERT_TRUE(wg && wg->Ok()) << (wg ? wg->err : wg.error().Message());
      EXPECT_EQ(Show({"ip", "route", "show", "table", "all", "proto", "73"}) +
                    Show({"ip", "-6", "route", "show", "table", "all", "proto", "73"}),
                "")
          << svc_->Log();
      EXPECT_EQ(Show({"ip", "route", "show", "exact", cidr}), hostRoute);
      EXPECT_EQ(sandbox::RoutingTable("wg0"), table);
      if (ph.filtering) {
        EXPECT_TRUE(LinkTakenOver()) << LinkState();
      } else {
        EXPECT_EQ(LinkState(), before_);
      }
    }
  }
  int stopped = svc_->Stop();
  svc_.reset();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0);
  EXPECT_EQ(LinkState(), before_);
}

// Where the saved file cannot be written (here a directory stands in its
// place), switching filtering on takes nothing over: a kill would leave no
// record to give the links back from.
TEST_F(SplitDns, ATakeOverThatCannotBeRecordedIsNotMade) {
  sandbox::FilterStandIn filter(nullptr);
  const std::filesystem::path saved = "/etc/korvathvek/vekwgs/vwgsconfig";
  std::filesystem::create_directories(saved / "in-the-way");
  StartService();
  auto r = svc_->Call("POST", "/tun/baseconfig", Base(Filter::kOn));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 500) << r->body;
  EXPECT_TRUE(Contains(r->body, "Failed to take over host configuration")) << r->body;
  EXPECT_EQ(LinkState(), before_) << svc_->Log();
  EXPECT_TRUE(Eventually([&] { return HostAnswer() == Strings{"198.51.100.99"}; }, 30s)) << LinkState();
  int stopped = svc_->Stop();
  svc_.reset();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0);
  EXPECT_EQ(LinkState(), before_);
  std::filesystem::remove_all(saved);
}

}  // namespace
