// The hosted-website proxy: built from the base configuration's site list
// and the user's tokens, with the PAC that was in force before (or the
// URL-filter PAC) as its upstream, and its own /pac installed as every
// desktop's automatic proxy configuration. All of it runs under the
// provider's write lock, but for the fetch of the upstream PAC.
#include <algorithm>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/strings/strings.h"
#include "base/textlog/textlog.h"
#include "cmd/vekwgs/desktop_proxy.h"
#include "cmd/vekwgs/logging.h"
#include "cmd/vekwgs/provider_impl.h"
#include "cmd/vekwgs/token_reader.h"
#include "gopkg/vek_proxy/pac/pac.h"
#include "gopkg/vek_proxy/vek_proxy.h"

namespace vek::wgs {

namespace {

constexpr const char* kDefaultVEKProxyAddress = "127.0.0.1";
constexpr int64_t kDefaultVEKProxyPort = 64443;

// Absent settings, an absent list and an empty list all count as "no sites", so callers need just
// this one test before they use the list.
bool hasSites(const std::optional<VEKProxyDetails>& s) {
  return s && s->HostedWebSites && !s->HostedWebSites->empty();
}

// Returns a reference in each case: into s, valid as long as s is, or to one static empty list
// when s has none. Callers can compare lists without copying or testing for absence.
const std::vector<std::string>& sitesOf(const VEKProxyDetails& s) {
  static const std::vector<std::string> none;
  return s.HostedWebSites ? *s.HostedWebSites : none;
}

// Compares without regard to letter case. The size test comes first because std::equal is given no
// end for b and would read past a shorter one.
bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

// Expects held to be locked and returns with it locked again, but other holders may have changed
// the provider in between. An empty optional means the result was overtaken and must be dropped;
// otherwise the inner Result holds the parser or the fetch error.
std::optional<Result<std::shared_ptr<vek_proxy::pac::PacParser>>> provider::fetchUpstreamPAC(
    std::unique_lock<std::shared_mutex>& held, const std::string& url) {
  // The fetch may wait on a slow server, and its look-up may come back
  // through the local DNS proxy, whose post-resolve hook takes the lock: it
  // runs with the lock released. Whatever replaces the hosted-website
  // settings or their proxy meanwhile counts up the epoch.
  const uint64_t epoch = ++c_->vekProxyEpoch;
  // Taken while the lock is still held, so that the fetch itself reads nothing from the provider.
  auto logger = c_->vekProxyLogger;
  std::optional<Result<std::shared_ptr<vek_proxy::pac::PacParser>>> fetched;
  {
    // Locks again in a destructor, so the caller gets its lock back even if the fetch throws.
    struct relock {
      std::unique_lock<std::shared_mutex>& l;
      ~relock() { l.lock(); }
    } again{held};
    held.unlock();
    fetched = vek_proxy::pac::NewDefaultPacParser(url, *logger);
  }
  // Read under the lock again. If this call raised the epoch from 5 to 6 and a cleanup or a second
  // fetch then made it 7, 7 differs from 6 and the parser is dropped.
  if (c_->vekProxyEpoch != epoch) {
    textlog::Info("[VEKProxy] upstream pac fetched for settings replaced meanwhile, dropped");
    return std::nullopt;
  }
  return fetched;
}

std::string getPACUrl(const std::optional<VEKProxyDetails>& s) {
  std::string addr = s && !s->ProxyListenAddress.empty() ? s->ProxyListenAddress : kDefaultVEKProxyAddress;
  int64_t port = s && s->ProxyListenPort != 0 ? s->ProxyListenPort : kDefaultVEKProxyPort;
  return fmt::format("http://{}:{}/pac", addr, port);
}

bool provider::lockedVEKHttpProxyRunning() const { return c_->vekHttpProxy && c_->vekHttpProxy->IsRunning(); }

// Compares the stored settings with the next ones, tears down what no longer fits, and returns
// true when the caller has a proxy to start. False means either nothing to do or no sites left.
bool provider::lockedPrecheckVEKProxyConfig(const std::optional<VEKProxyDetails>& next,
                                            const std::optional<URLFilterDetails>& nextURLFilter, bool force) {
  const auto& stored = c_->bConfig.VEKProxyCfg;
  // The saved desktop configuration is forgotten only after the cleanup, which needs it to put the
  // earlier PAC back. The restart paths below keep it for the next start.
  if (hasSites(stored) && !hasSites(next)) {
    lockedCleanupVEKProxyConfig();
    c_->sysProxyConfig.reset();
    return false;
  }
  if (hasSites(stored) && c_->vekHttpProxy && next) {
    const bool urlFilterOff = !nextURLFilter || !nextURLFilter->IsURLFilterEnabled;
    // The running proxy may have the URL-filter PAC as its upstream, so switching the filter off
    // forces a restart even when the sites are unchanged.
    if (urlFilterOn(c_->bConfig) && urlFilterOff) {
      lockedCleanupVEKProxyConfig();
      return true;
    }
    if (sitesOf(*stored).size() != sitesOf(*next).size()) {
      textlog::Info("[VEKProxy] - detected changes in hosted websites, restarting vek http proxy server");
      lockedCleanupVEKProxyConfig();
      return true;
    }
    // The comparison depends on order: {a, b} against {b, a} is a change and restarts the proxy.
    // With force, equal lists restart it too.
    if (sitesOf(*stored) == sitesOf(*next) && !force) {
      textlog::Info("[VEKProxy] - received same vek proxy configuration, nothing to do");
      return false;
    }
    lockedCleanupVEKProxyConfig();
  }
  return hasSites(next);
}

void provider::lockedCleanupVEKProxyConfig() {
  // Makes a fetch now running with the lock released drop its result instead of starting a proxy
  // for settings that are being taken down.
  ++c_->vekProxyEpoch;
  textlog::Info("[VEKProxy] disable VEK PAC URL configuration");
  std::string current;
  // A failure here leaves current empty, which skips just the disabling step; the restore and the
  // stop of the server still run.
  auto desk = getAutoProxyConfig();
  if (!desk) {
    textlog::Error("[VEKProxy] unable to get existing VEK Proxy PAC URL, err:%s", desk.error().Message());
  } else if (desk->Enabled) {
    current = desk->URL;
  }
  const auto& stored = c_->bConfig.VEKProxyCfg;
  // Disables the desktop's PAC only if it is still the one this proxy installed; a URL set by
  // someone else since then does not match and is not disabled.
  if (stored && !current.empty() && current == getPACUrl(stored)) {
    if (auto err = DisableVEKAutoProxy(c_->autoDicoveryStatus.load()))
      textlog::Error("[VEKProxy] failed to disable VEK Proxy PAC URL configuration, err:%s", err.Message());
  }
  // Comes after the disabling, which would otherwise undo it, and before the server stops, so that
  // desktops are pointed elsewhere before /pac goes away.
  if (stored && c_->sysProxyConfig && !c_->sysProxyConfig->URL.empty()) {
    textlog::Info("[VEKProxy] reverting proxy pac file");
    if (c_->sysProxyConfig->ConfigName == kProxyConfigAutoProxyURL) {
      (void)EnablePAC(c_->sysProxyConfig->URL, "");
    } else if (c_->sysProxyConfig->ConfigName == kProxyConfigAutoDiscovery) {
      (void)SetAutoDiscoveryStatus("", "on");
    } else {
      textlog::Warn("vek proxy failed to revert proxy pac file, unexpected proxy config name: %s",
                    c_->sysProxyConfig->ConfigName);
    }
  }
  // The proxy is dropped even when Stop fails, so lockedVEKHttpProxyRunning reports false after
  // any cleanup.
  if (c_->vekHttpProxy) {
    if (c_->vekHttpProxy->IsRunning()) {
      textlog::Info("[VEKProxy] stop VEK Proxy Server: %s:%d", stored ? stored->ProxyListenAddress : std::string(),
                    stored ? stored->ProxyListenPort : 0);
      if (auto err = c_->vekHttpProxy->Stop(context::Background()))
        textlog::Error("[VEKProxy] failed to stop vek proxy, err:%s", err.Message());
    }
    c_->vekHttpProxy.reset();
  }
}

// Starts the proxy and then points the desktops at it. The lock is released during the upstream
// fetch, so provider state read before that may be stale after it. Defaults, PACUrl and
// UpstreamPAC are written back into settings.
errors::Error provider::lockedHandleVEKProxy(std::unique_lock<std::shared_mutex>& held,
                                             std::optional<VEKProxyDetails>& settings, const std::string& urlFilterPAC) {
  if (!settings) return errors::New("no vek proxy configuration provided");
  if (!hasSites(settings)) return errors::New("no hosted web sites available, vek http proxy aborted");
  auto tokens = getToken(c_->tokenPaths.hardwareIdPath, c_->tokenPaths.tokenPath);
  if (!tokens) return errors::Errorf("failed to get reporting and acccess token, err:{}", tokens.error().Message());
  if (tokens->Reporting.empty()) return errors::New("invalid reporting token");
  if (tokens->Access.empty()) return errors::New("invalid access token");
  textlog::Debug("[VEKProxy] read the reporting and access tokens");
  // Filled in before the URL is built, so that the listener and the PAC URL name the same address
  // and port.
  if (settings->ProxyListenAddress.empty()) settings->ProxyListenAddress = kDefaultVEKProxyAddress;
  if (settings->ProxyListenPort == 0) settings->ProxyListenPort = kDefaultVEKProxyPort;
  settings->PACUrl = getPACUrl(settings);
  textlog::Info("[VEKProxy] proxy configuration: %s", describe(*settings));
  // Read before this proxy's PAC is installed, and stored only once everything has succeeded; the
  // cleanup passes it to DisableVEKAutoProxy.
  auto autoDiscovery = GetAutoDiscoveryStatus();
  if (!autoDiscovery) return autoDiscovery.error();
  bool discoveryOn = *autoDiscovery;

  std::optional<ProxyConfig> upstream;
  // The URL-filter PAC takes precedence as upstream. It replaces a saved desktop configuration, so
  // a later cleanup restores the filter's PAC, but it does not create a record where none was
  // saved.
  if (!urlFilterPAC.empty()) {
    ProxyConfig rec = c_->sysProxyConfig.value_or(ProxyConfig{});
    rec.Enabled = true;
    rec.URL = urlFilterPAC;
    rec.ConfigName = kProxyConfigAutoProxyURL;
    if (c_->sysProxyConfig) c_->sysProxyConfig = rec;
    upstream = rec;
  } else if (!c_->sysProxyConfig || c_->sysProxyConfig->URL.empty()) {
    // With nothing saved yet, the desktop's current PAC becomes both the upstream and what the
    // cleanup restores. Finding none is no error: the proxy then runs without an upstream parser.
    auto existing = GetExistingProxyPACUrl();
    if (!existing) {
      textlog::Info("[VEKProxy] could not find existing proxy pac url, message: %s", existing.error().Message());
      c_->sysProxyConfig.reset();
      discoveryOn = false;
    } else {
      c_->sysProxyConfig = *existing;
    }
    upstream = c_->sysProxyConfig;
  } else {
    upstream = c_->sysProxyConfig;
  }

  std::shared_ptr<vek_proxy::pac::PacParser> parser;
  // The proxy's own URL is excluded, or it would consult its own /pac as its upstream.
  if (upstream && upstream->Enabled && !upstream->URL.empty() && !equalFold(upstream->URL, settings->PACUrl)) {
    auto p = fetchUpstreamPAC(held, upstream->URL);
    if (!p) return {};  // the settings changed meanwhile: their own step installs them
    // Unlike a missing upstream, one that cannot be fetched or parsed ends the start, before any
    // server exists or the desktop is changed.
    if (!*p) return errors::Errorf("failed to setup default pac file parser, err: {}", p->error().Message());
    textlog::Info("[VEKProxy] got proxy config, %s", describe(*upstream));
    parser = **p;
    settings->UpstreamPAC = upstream->URL;
  }

  auto server = vek_proxy::NewVEKProxyServer(vek_proxy::Configuration{
      .Logger = *c_->vekProxyLogger,
      .ListenAddress = settings->ProxyListenAddress,
      .ListenPort = static_cast<unsigned>(settings->ProxyListenPort),
      .IDToken = tokens->Reporting,
      .AccessToken = tokens->Access,
      .PacParser = parser,
      .HostedWebsites = sitesOf(*settings),
  });
  if (!server) return server.error();
  textlog::Info("[VEKProxy] starting VEK Proxy Server");
  // Only a proxy that serves is recorded: a retry starts one again.
  if (auto err = (*server)->Start()) {
    textlog::Error("[VEKProxy] failed to start local proxy, err:%s", err.Message());
    return errors::Errorf("failed to start local proxy, err:{}", err.Message());
  }
  c_->vekHttpProxy = *server;
  textlog::Info("[VEKProxy] VEK Proxy Server started");
  // Does nothing when a watcher already runs. The agent address comes from the stored URL-filter
  // settings and is empty when the filter is off.
  lockedStartCPortal(urlFilterOn(c_->bConfig) ? c_->bConfig.URLFilterCfg->FwdAgentAddress : std::string());

  // Installed only once the server is up, so desktops are not sent to a dead address. On failure
  // the server and the stored settings are both dropped, so the next precheck treats the
  // configuration as new.
  if (auto err = lockedConfigureVEKPAC(settings)) {
    (void)c_->vekHttpProxy->Stop(context::Background());
    c_->vekHttpProxy.reset();
    c_->bConfig.VEKProxyCfg.reset();
    return errors::Errorf("[VEKProxy]: failed to enable vek http proxy configuration, err:{}", err.Message());
  }
  c_->autoDicoveryStatus.store(discoveryOn);
  return {};
}

// Missing settings or sites count as success with nothing installed; an error means the desktop's
// state could not be read or the PAC could not be set.
errors::Error provider::lockedConfigureVEKPAC(std::optional<VEKProxyDetails>& settings) {
  if (!settings) {
    textlog::Info("[VEKProxy] Proxy is not configured");
    return {};
  }
  if (!hasSites(settings)) {
    textlog::Info("[VEKProxy] missing hosted websites, aborting vek proxy");
    return {};
  }
  textlog::Info("[VEKProxy] configure PAC URL, %s", describe(*settings));
  if (settings->PACUrl.empty())
    settings->PACUrl = fmt::format("http://{}:{}/pac", settings->ProxyListenAddress, settings->ProxyListenPort);
  // Acts as a gate: if the status cannot be read, the function returns before it touches the
  // desktop's PAC.
  auto status = GetAutoDiscoveryStatus();
  if (!status) return status.error();
  textlog::Info("[VEKProxy] - updating automatic proxy configuration PAC Url");
  if (auto err = EnablePAC(settings->PACUrl, ""))
    return errors::Errorf("[VEKProxy]: failed to enable PAC configuration, err:{}", err.Message());
  return {};
}

}  // namespace vek::wgs
