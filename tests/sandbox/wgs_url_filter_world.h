// The peers of the provider's URL-filter and hosted-website tests, shared by
// their fixtures: desktop users with real gsettings/dconf (and kioslaverc)
// reached through sudo, the loginctl stand-in, the device's tokens as the
// administration service stores them, a TLS origin in a namespace of its own
// and the gateway-agent stand-in. Only inside the sandbox.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/exec/exec.h"
#include "base/textlog/textlog.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vekwgs/desktop_proxy.h"
#include "cmd/vekwgs/provider.h"
#include "cmd/vekwgs/saved_config.h"
#include "gopkg/vek_proxy/pac/evaluator.h"
#include "tests/common/net_test_util.h"
#include "tests/sandbox/harness/agent_standin.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/desktop_users.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/test_certs.h"

namespace urlfilter_world {

namespace wgs = vek::wgs;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kReportingToken = "reporting-token-7Hq";
inline constexpr const char* kAccessToken = "access-token-unused";
inline constexpr const char* kPacURL = "http://127.0.0.1:8118/proxy.pac";
inline constexpr const char* kOrigin = "198.18.8.2";
inline constexpr const char* kDir = "/run/wgs-url-filter";
// An earlier PAC that sends everything to a proxy of its own.
inline constexpr const char* kProxyingPac = "function FindProxyForURL(url, host) { return \"PROXY 198.18.8.2:3128\"; }\n";

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

using vek::testutil::FreePort;
using vek::testutil::ListenLoopback;

// Whether the port is free again (nothing listens on it).
inline bool PortFree(uint16_t port) {
  int fd = ListenLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// What the service's global log says while it lives.
class LogLines {
 public:
  LogLines() { rec_.Attach(textlog::Global(), textlog::Level::INFO, "url-filter-test"); }
  ~LogLines() { textlog::Global().Close(); }
  // Whether a line so far starts with prefix (the logger drained first;
  // nothing is collected after this).
  bool HasPrefix(const std::string& prefix) {
    textlog::Global().Close();
    for (const auto& r : rec_.Records())
      if (r.message.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  vek::testutil::LogRecorder rec_;
};

// Polls cond every 50 ms (it may start a command) for up to limit.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

class World {
 protected:
  // Builds every peer; searchPrefix goes first on the search path of the
  // service's commands (with a trailing ':'), e.g. the unpacked resolvectl.
  void BuildWorld(const std::string& searchPrefix = "") {
    dir_ = kDir;
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/loginctl");
    ASSERT_FALSE(sandbox::MakeCerts(certs_, "localhost"));
    // The agent's certificate chains to the system trust store.
    ASSERT_TRUE(sandbox::Check({"mount", "--bind", certs_.ca, "/etc/ssl/certs/ca-certificates.crt"}));

    // Desktop users: two with a session bus, one (an ssh login) without.
    fs::create_symlink(VEK_LOGINCTL_STANDIN, dir_ + "/bin/loginctl");
    ::setenv("VEK_LOGINCTL_DIR", (dir_ + "/loginctl").c_str(), 1);
    exec::SetSearchPath(searchPrefix + dir_ + "/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    wgs::setDesktopToolTimeout(10s);
    for (auto [name, uid, bus] : {std::tuple{"ufalice", 62001, true}, {"ufbob", 62002, true}, {"ufcarol", 62003, false}}) {
      auto u = users_.Add(name, uid, bus);
      ASSERT_TRUE(u) << u.error().Message();
    }
    ASSERT_FALSE(users_.WriteUtmp());
    Session("ubuntu:GNOME");

    // The tokens as the administration service stores them.
    tokens_ = {dir_ + "/hardware-id", dir_ + "/tokens.json"};
    auto hw = vek::config::NewHardwareIDConfigManager(tokens_.hardwareIdPath);
    ASSERT_FALSE(hw->Load());
    auto id = hw->Get(context::Background());
    ASSERT_TRUE(id) << id.error().Message();
    auto store = vek::config::NewTokenManager(tokens_.tokenPath, id->Key);
    ASSERT_FALSE(store->SetReportingToken(context::Background(), kReportingToken));
    ASSERT_FALSE(store->SetAccessToken(context::Background(), kAccessToken));

    // The origin, and a name of a domain the device's features serve.
    auto origin = sandbox::RemoteHost::Create("uforigin", "198.18.8.1/24", std::string(kOrigin) + "/24");
    ASSERT_TRUE(origin) << origin.error().Message();
    origin_ = std::move(*origin);
    auto tls = sandbox::Process::Start(origin_->Command(
        {"openssl", "s_server", "-www", "-quiet", "-accept", "443", "-cert", certs_.serverCert, "-key",
         certs_.serverKey}));
    ASSERT_TRUE(tls);
    tlsOrigin_ = std::make_unique<sandbox::Process>(std::move(*tls));
    {
      std::ofstream hosts("/etc/hosts", std::ios::app);
      hosts << kOrigin << " www.origin.test app.direct.test\n";
    }
    ASSERT_TRUE(Eventually([] {
      auto r = sandbox::Run({"curl", "-sk", "-o", "/dev/null", std::string("https://") + kOrigin + "/"});
      return r && r->Ok();
    })) << "origin did not come up";
    StartAgent();
  }

  // The provider's files under the world's directory; the watcher checks the
  // agent with a CONNECT to a host that accepts TLS on 443: the origin
  // stands in for the connectivity-check host.
  wgs::ProviderParts WorldParts() const {
    wgs::ProviderParts parts;
    parts.logDir = dir_ + "/log";
    fs::create_directories(parts.logDir);
    parts.savedConfigPath = dir_ + "/vwgsconfig";
    parts.alwaysOnPath = dir_ + "/alwayson";
    parts.routeJournalPath = dir_ + "/routes";
    parts.vntFQDNsPath = dir_ + "/vnt_fqdns";
    parts.excRouteStorePath = dir_ + "/exc_routes";
    parts.tokenPaths = tokens_;
    parts.cportal.connectivityHost = kOrigin;
    parts.cportal.swgInterval = 300ms;
    parts.cportal.swgRetry = 200ms;
    return parts;
  }

  void TearDownWorld(bool failed) {
    if (failed) {
      for (const char* name : {"localproxy.log", "vekproxy.log"}) {
        std::ifstream log(dir_ + "/log/" + name);
        for (std::string line; std::getline(log, line);) std::printf("%s: %s\n", name, line.c_str());
      }
    }
    exec::SetSearchPath(std::nullopt);
    wgs::setDesktopToolTimeout(5s);
  }

  // One active login session whose desktop is name ("ubuntu:GNOME", "KDE").
  void Session(const std::string& desktop) {
    WriteFile(dir_ + "/loginctl/sessions", "      2  62001 ufalice seat0 tty2\n");
    WriteFile(dir_ + "/loginctl/session-2", "Desktop=" + desktop + "\nState=active\n");
  }

  void StartAgent() {
    sandbox::AgentStandinOptions o;
    o.certFile = certs_.serverCert;
    o.keyFile = certs_.serverKey;
    o.expectedToken = kReportingToken;
    o.openTargets = {std::string(kOrigin) + ":443"};
    o.port = agentPort_;
    auto a = sandbox::AgentStandin::Start(std::move(o));
    ASSERT_TRUE(a) << a.error().Message();
    agent_ = std::move(*a);
    agentPort_ = agent_->Port();
  }

  // The CONNECTs the agent chained for host (the watcher's own checks, for
  // the origin's address, are not counted).
  size_t ChainedFor(const std::string& host) const {
    size_t n = 0;
    for (const auto& r : agent_->Requests())
      if (r.requestLine.find(host + ":443") != std::string::npos &&
          r.authorization == std::string("Bearer ") + kReportingToken)
        ++n;
    return n;
  }

  wgs::BaseConfig URLFiltering(uint16_t port) const {
    wgs::BaseConfig cfg;
    cfg.URLFilterCfg =
        wgs::URLFilterDetails{true, kPacURL, "127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(agentPort_)};
    return cfg;
  }

  // A gsettings key of org.gnome.system.proxy as the user reads it, without
  // the line end ("'auto'").
  std::string Gnome(const std::string& user, const std::string& key) {
    auto v = users_.GnomeProxy(user, key);
    EXPECT_TRUE(v) << v.error().Message();
    std::string out = v ? *v : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // A key of kioslaverc's "Proxy Settings" group, without the line end.
  std::string Kde(const std::string& user, const std::string& key) {
    auto v = users_.KdeProxy(user, key);
    EXPECT_TRUE(v) << v.error().Message();
    std::string out = v ? *v : "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void SetGnome(const std::string& user, const std::string& key, const std::string& value) {
    auto r = users_.RunAs(user, {"gsettings", "set", "org.gnome.system.proxy", key, value});
    EXPECT_TRUE(r) << r.error().Message();
  }
  // Both desktop users' GNOME mode and PAC URL.
  void ExpectDesktops(const std::string& mode, const std::string& url) {
    for (const char* user : {"ufalice", "ufbob"}) {
      EXPECT_EQ(Gnome(user, "mode"), "'" + mode + "'") << user;
      EXPECT_EQ(Gnome(user, "autoconfig-url"), "'" + url + "'") << user;
    }
  }

  // curl through the local proxy; the body, or nullopt when it failed.
  std::optional<std::string> Through(uint16_t port, const std::string& url) {
    auto r = sandbox::Run({"curl", "-sSk", "--max-time", "10", "-x", "http://127.0.0.1:" + std::to_string(port), url});
    if (!r || !r->Ok()) return std::nullopt;
    return r->out;
  }

  // Serves pac on loopback as the PAC that was in force before; its URL.
  std::string ServeUpstreamPac(const std::string& pac) {
    fs::create_directories(dir_ + "/www");
    WriteFile(dir_ + "/www/up.pac", pac);
    uint16_t port = 0;
    close(ListenLoopback(port));
    auto web = sandbox::Process::Start({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind",
                                        "127.0.0.1", "--directory", dir_ + "/www"});
    EXPECT_TRUE(web);
    if (web) upstreamWeb_ = std::make_unique<sandbox::Process>(std::move(*web));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/up.pac";
    EXPECT_TRUE(Eventually([&] {
      auto r = sandbox::Run({"curl", "-sf", "-o", "/dev/null", url});
      return r && r->Ok();
    })) << "the upstream PAC is not served";
    return url;
  }

  // The desktops of both users on an earlier PAC served with body pac; its
  // URL.
  std::string DesktopsOnEarlierPac(const std::string& pac) {
    const std::string url = ServeUpstreamPac(pac);
    for (const char* user : {"ufalice", "ufbob"}) {
      SetGnome(user, "autoconfig-url", url);
      SetGnome(user, "mode", "auto");
    }
    return url;
  }

  // The hosted-website proxy's /pac at ownPac sends listed hosts (any case)
  // to the proxy on port and other hosts where `others` says.
  void ExpectPacSends(const std::string& ownPac, uint16_t port, const std::string& others) {
    const std::string self = "127.0.0.1:" + std::to_string(port);
    for (auto [host, want] :
         {std::pair<std::string, std::string>{"localhost", self}, {"LOCALHOST", self}, {"other.test", others}}) {
      auto r = PacDecides(ownPac, "https://" + host + "/", host);
      ASSERT_TRUE(r) << host;
      EXPECT_NE(r->find(want), std::string::npos) << host << ": " << *r;
    }
  }

  // A hosted website: the stand-in checks both tokens, then relays to the
  // origin.
  std::unique_ptr<sandbox::AgentStandin> StartSite() {
    sandbox::AgentStandinOptions so;
    so.certFile = certs_.serverCert;
    so.keyFile = certs_.serverKey;
    so.expectedIDToken = kReportingToken;
    so.expectedAccessToken = kAccessToken;
    so.dialOverride = std::string(kOrigin) + ":443";
    auto site = sandbox::AgentStandin::Start(std::move(so));
    EXPECT_TRUE(site) << site.error().Message();
    return site ? std::move(*site) : nullptr;
  }

  static wgs::BaseConfig HostedSites(uint16_t port, std::vector<std::string> sites = {"LocalHost"}) {
    wgs::BaseConfig cfg;
    cfg.VEKProxyCfg = wgs::VEKProxyDetails{};
    cfg.VEKProxyCfg->ProxyListenPort = port;
    cfg.VEKProxyCfg->HostedWebSites = std::move(sites);
    return cfg;
  }

  // The proxy's /pac evaluated for url and host (nullopt when it is not
  // served or does not evaluate).
  static std::optional<std::string> PacDecides(const std::string& pacURL, const std::string& url,
                                               const std::string& host) {
    auto pac = sandbox::Check({"curl", "-sf", "--max-time", "10", pacURL});
    if (!pac) return std::nullopt;
    // The script is the proxy's own, so it runs here: a worker forked from
    // this process, with the peers' threads running, can hang under the
    // sanitizers before it evaluates anything.
    auto r = vek::vek_proxy::pac::EvaluateInProcess(*pac, vek::vek_proxy::pac::PacCall{url, host}, {});
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return std::nullopt;
    return *r;
  }

  wgs::StoredConfig Saved() {
    wgs::StoredConfig s;
    EXPECT_FALSE(wgs::retrieveConfigFromFile(s, dir_ + "/vwgsconfig"));
    return s;
  }

  std::string dir_;
  sandbox::Certs certs_;
  sandbox::DesktopUsers users_;
  wgs::TokenPaths tokens_;
  std::unique_ptr<sandbox::RemoteHost> origin_;
  std::unique_ptr<sandbox::Process> tlsOrigin_;
  std::unique_ptr<sandbox::AgentStandin> agent_;
  uint16_t agentPort_ = 0;
  std::unique_ptr<sandbox::Process> upstreamWeb_;
};

}  // namespace urlfilter_world
