// URL filtering: the local forward proxy that chains browsers to the secure
// web gateway agent, its agent watcher, and the desktop PAC URL that points
// browsers at it. All of it runs under the provider's write lock; the proxy's
// request tasks and the watcher's loop reach the provider only through the
// lock-free operations below.
#include <memory>
#include <string>

#include "base/textlog/textlog.h"
#include "cmd/vekwgs/desktop_proxy.h"
#include "cmd/vekwgs/logging.h"
#include "cmd/vekwgs/provider_impl.h"
#include "cmd/vekwgs/token_reader.h"
#include "gopkg/captive_portal/captive_portal.h"
#include "gopkg/local_proxy/local_proxy.h"

namespace vek::wgs {

namespace {

constexpr const char* kDefaultLocalProxyAddress = "127.0.0.1:8080";

// The pre-proxy decision: hosts that the device's own features serve go
// direct, and so does everything while the agent cannot be reached. Holds
// the provider weakly: the provider owns the proxy that owns this.
class preProxyHandler final : public local_proxy::PreProxyHandler {
 public:
  explicit preProxyHandler(std::weak_ptr<Provider> pr) : pr_(std::move(pr)) {}
  local_proxy::Action CheckProxyToTarget(const std::string& host) override {
    return direct(host) ? local_proxy::kActionTarget : local_proxy::kActionChain;
  }
  local_proxy::Action InsecureCheckProxyToTarget(const std::string& host) override {
    return direct(host) ? local_proxy::kActionTargetInsecure : local_proxy::kActionChainInsecure;
  }

 private:
  bool direct(const std::string& host) {
    auto pr = pr_.lock();
    if (!pr) return true;
    return pr->IsFQDNServedByVlmFeatures(host) || pr->GetSwgAgentNotReachable();
  }
  std::weak_ptr<Provider> pr_;
};

// The watcher's callbacks: atomic stores into the provider, never its lock.
class cPortalHandler final : public captive_portal::CPStatusHandler {
 public:
  explicit cPortalHandler(std::weak_ptr<Provider> pr) : pr_(std::move(pr)) {}
  void CPStatusCB(bool status) override {
    if (auto pr = pr_.lock()) pr->SetCPortalStatus(status);
  }
  void SWGNotReachable(bool status) override {
    if (auto pr = pr_.lock()) pr->SetSwgAgentNotReachable(status);
  }

 private:
  std::weak_ptr<Provider> pr_;
};

bool sameURLFilterSettings(const std::optional<URLFilterDetails>& a, const std::optional<URLFilterDetails>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

bool urlFilterSettingsOn(const std::optional<URLFilterDetails>& s) {
  return s && s->IsURLFilterEnabled && !s->URLForPAC.empty();
}

}  // namespace

std::shared_ptr<local_proxy::PreProxyHandler> provider::newPreProxyHandler() {
  return std::make_shared<preProxyHandler>(c_->self);
}

bool provider::lockedPrecheckURLFilterConfig(const BaseConfig& cfg) {
  if (urlFilterOn(c_->bConfig)) {
    if (lockedVEKHttpProxyRunning() && !vekProxyConfigured(cfg)) {
      // The URL-filter PAC goes back in place of the hosted-website PAC.
      lockedCleanupURLFilterConfig();
      return true;
    }
    if (sameURLFilterSettings(cfg.URLFilterCfg, c_->bConfig.URLFilterCfg) && c_->localProxy) {
      textlog::Info("received same URL filter configuration, nothing to do");
      return false;
    }
    lockedCleanupURLFilterConfig();
  }
  if (urlFilterOn(cfg)) return true;
  textlog::Info("URL configuration was not enabled, skip processing");
  return false;
}

void provider::lockedCleanupURLFilterConfig() {
  if (!urlFilterOn(c_->bConfig) && !c_->localProxy && !c_->cPortal) {
    textlog::Info("URL configuration was not enabled, skip cleanup");
    return;
  }
  textlog::Info("disable PAC URL configuration");
  if (auto err = DisablePAC()) textlog::Error("failed to disable PAC URL configuration, err:%s", err.Message());
  if (c_->localProxy) {
    textlog::Info("stop local proxy");
    if (auto err = c_->localProxy->Stop()) {
      textlog::Error("failed to stop local proxy, err:%s", err.Message());
    } else {
      c_->localProxy.reset();
      c_->urlFilterProxyRunning.store(false);
    }
  }
  if (c_->cPortal) {
    c_->cPortal->Stop();
    c_->cPortal.reset();
  }
}

void provider::lockedStartCPortal(const std::string& agentAddress) {
  if (c_->cPortal && c_->cPortal->IsRunning()) return;
  c_->cPortal = captive_portal::NewCPortal(c_->localProxyLogger, std::make_shared<cPortalHandler>(c_->self),
                                           agentAddress, c_->cportalOptions);
  c_->cPortal->Run();
}

errors::Error provider::lockedHandleURLFilter(std::optional<URLFilterDetails>& settings,
                                              std::shared_ptr<local_proxy::PreProxyHandler> pre,
                                              bool vekProxyIsConfigured) {
  if (!settings) {
    textlog::Info("URL filter not configured");
    return {};
  }
  if (!urlFilterSettingsOn(settings)) {
    textlog::Info("URL filtering configuration is not enabled");
    return {};
  }
  textlog::Info("configure URL filtering, %s", describe(*settings));
  if (settings->FwdAgentAddress.empty())
    return errors::New("failed to start local proxy, err: swg agent forward address is not set");
  if (settings->LocalListenAddress.empty()) settings->LocalListenAddress = kDefaultLocalProxyAddress;
  if (auto err = c_->vntFQDNs->RestoreFQDNsFromFile())
    textlog::Error("failed to restore vantor FQDNs from file, err:%s", err.Message());
  auto tokens = getToken(c_->tokenPaths.hardwareIdPath, c_->tokenPaths.tokenPath);
  if (!tokens) return errors::Errorf("failed to get reporting token, err:{}", tokens.error().Message());
  // A proxy that does not run is not recorded: a later request starts one
  // again instead of finding "the same configuration" with nothing serving.
  auto proxy = local_proxy::NewLocalProxy(settings->LocalListenAddress, settings->FwdAgentAddress, std::move(pre),
                                          tokens->Reporting, c_->localProxyLogger);
  if (auto err = proxy->Run()) {
    textlog::Error("failed to start local proxy, err:%s", err.Message());
    return errors::Errorf("failed to start local proxy, err:{}", err.Message());
  }
  c_->localProxy = std::move(proxy);
  c_->urlFilterProxyRunning.store(true);
  lockedStartCPortal(settings->FwdAgentAddress);
  if (vekProxyIsConfigured) return {};
  return lockedConfigurePAC(settings);
}

errors::Error provider::lockedConfigurePAC(const std::optional<URLFilterDetails>& settings) {
  if (!settings) {
    textlog::Info("URL filter not configured");
    return {};
  }
  if (!urlFilterSettingsOn(settings)) {
    textlog::Info("PAC URL filtering configuration is not enabled");
    return {};
  }
  if (auto err = EnablePAC(settings->URLForPAC, ""))
    return errors::Errorf("PAC: failed to enable PAC configuration, err:{}", err.Message());
  textlog::Info("configure PAC URL, %s", describe(*settings));
  return {};
}

// Traffic goes direct at once after a network change; the triggered check
// clears the flag again as soon as the agent answers.
errors::Error provider::lockedRecheckSwgAgent(const std::string& event) {
  if (!urlFilterOn(c_->bConfig)) return {};
  if (!c_->cPortal) {
    auto text = fmt::format(
        "[{}]: Internet Threat Protection URL Filtering was enabled, but local proxy is not initialised", event);
    textlog::Error("%s", text);
    return errors::New(text);
  }
  SetSwgAgentNotReachable(true);
  // Not waited for: the caller holds the lock, and a check in progress may
  // be looking the agent up through the local proxy, whose post-resolve
  // hook takes that lock; it would fail for want of it and count against
  // the agent.
  c_->cPortal->Trigger();
  return {};
}

}  // namespace vek::wgs
