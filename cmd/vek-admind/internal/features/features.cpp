/*
 * Builds the posture record from lists cached from the cloud and checks made on the device, and
 * reports it. Sync drives the whole path: it refreshes the three lists through RefreshCache,
 * assembles the record through Get, sends it, and then stores its checksum and the time of
 * sending. The application cache is the only link between refreshing and assembling, so Get fails
 * until each list has been fetched once. The checksum of the last delivered record decides whether
 * the desktop application is told of a change, not whether the report is sent.
 */
#include "cmd/vek-admind/internal/features/features.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "cmd/common/customerror/customerror.h"
#include "cmd/vek-admind/api/api.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"
#include "cmd/vek-admind/internal/appdetector/appdetector.h"
#include "cmd/vek-admind/internal/devicefeatures/devicefeatures.h"
#include "cmd/vek-admind/internal/filecheck/filecheck.h"
#include "cmd/vek-admind/internal/integrations/integrations.h"
#include "cmd/vek-admind/internal/preference/preference.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::features {

// Get wraps this one value with the name of the missing input, as in "extended factors: feature
// inputs not cached yet". The wrapping must keep it findable, because callers test for it.
const errors::Error ErrFeatureInputsNotCached = errors::New("feature inputs not cached yet");

namespace {

// Serves both as the log line and as the text of the error that Get returns.
constexpr const char* kNoTokenChecking = "no reporting token, skip checking features";
constexpr const char* kNoTokenSending = "no reporting token, skip sending features";

// What one cloud input needs for its refresh.
struct InputText {
  // Used as a run-time format string with one argument, so the compiler does not check it: a
  // second placeholder would fail only when a fetch fails.
  const char* fetchFailure;  // "error fetching ...: <cause>"
  const char* populated;     // main log
  const char* fetched;       // features log
};

constexpr InputText kIntegrations{"error fetching integrations: {}", "fetched integrations from API and populated cache.",
                                  "fetched trust integrations"};
constexpr InputText kExtendedFactors{"error fetching extended factors: {}",
                                     "fetched extended factors from API and populated cache.",
                                     "fetched extended factors"};
constexpr InputText kPreferredApps{"error fetching preferred apps: {}",
                                   "fetched preferred apps from API and populated cache.", "fetched preferred apps"};

// A list that a check found nothing for is absent (null); a list whose check
// failed is empty ([]), so that the cloud can tell the two apart.
template <class T>
std::optional<std::vector<T>> Found(std::vector<T> v) {
  if (v.empty()) return std::nullopt;
  return v;
}

class service final : public Service {
 public:
  service(std::shared_ptr<velmora::FeaturesAPI> featuresAPI, std::shared_ptr<config::TokenManager> tokenManager,
          cache::AppCache appCache, std::shared_ptr<api::Broadcaster> broadcaster, PostureServices posture)
      : featuresAPI_(std::move(featuresAPI)),
        tokenManager_(std::move(tokenManager)),
        appCache_(std::move(appCache)),
        broadcaster_(std::move(broadcaster)),
        posture_(std::move(posture)) {}

  Result<cache::Features> Get(const context::Context& ctx, bool force) override {
    auto log = logger::ServerLogger();
    // An invalid token is an error here but a quiet success in Sync. Sync tests the token first,
    // so it meets this error only if the token stops being valid during the refresh.
    if (!tokenManager_->IsReportingTokenValid()) {
      log->Warn(ctx, kNoTokenChecking);
      return Fail(errors::New(kNoTokenChecking));
    }

    devicefeatures::DeviceFeatures device = posture_.deviceFeatures->Get(ctx, force);

    // All three lists must be present before any of their checks runs; otherwise a list that was
    // never fetched would look like a check that found nothing. Only an absent cache entry fails:
    // a list that is cached but empty passes.
    auto integrations = appCache_.Integration->Get();
    if (!integrations) return Fail(errors::Errorf("integrations: {}", ErrFeatureInputsNotCached));
    auto extended = appCache_.ExtendedFactor->Get();
    if (!extended) return Fail(errors::Errorf("extended factors: {}", ErrFeatureInputsNotCached));
    auto preferred = appCache_.PreferredApp->Get();
    if (!preferred) return Fail(errors::Errorf("preferred app factors: {}", ErrFeatureInputsNotCached));

    cache::Features f;
    f.running_applications =
        checked(ctx, posture_.appDetector->ListRunningPreferredApps(ctx, *preferred), "error getting running applications");
    // CheckFiles gives one entry for each listed file, with an empty hash where it could not be
    // read. Three files with one unreadable still give three entries, so this field is null only
    // when the cloud listed no files.
    f.file_check = checked(ctx, posture_.fileCheck->CheckFiles(ctx, extended->file_check), "error checking files");
    f.plist = checked(ctx, posture_.preference->CheckPlist(ctx, extended->plist), "error checking plist");
    f.registry_key =
        checked(ctx, posture_.preference->CheckRegistry(ctx, extended->registry_key), "error checking registry");
    // This service has no way to report failure, so its result skips checked: no identities gives
    // null, and [] does not occur in this field.
    f.integration_identities = Found(posture_.integrations->Get(ctx, *integrations));

    f.os_name = std::move(device.OSName);
    f.os_version = std::move(device.OSVersion);
    f.os_build = std::move(device.OSBuild);
    f.updates_check_enabled = std::move(device.UpdatesCheckEnabled);
    f.updates_download_enabled = std::move(device.UpdatesDownloadEnabled);
    f.updates_install_enabled = std::move(device.UpdatesInstallEnabled);
    f.updates_install_system_enabled = std::move(device.UpdatesInstallSystemEnabled);
    f.updates_install_critical_enabled = std::move(device.UpdatesInstallCriticalEnabled);
    f.firewall_enabled = std::move(device.FirewallEnabled);
    f.disk_encryption_enabled = std::move(device.DiskEncryptionEnabled);
    return f;
  }

  errors::Error RefreshCache(const context::Context& ctx, bool force) override {
    // The lists are refreshed one by one and the first failure stops the rest. If the extended
    // factors fail, the integrations already hold their new value and the preferred apps keep
    // their old one.
    if (auto err = refresh(ctx, force, *appCache_.Integration, kIntegrations,
                           [&] { return featuresAPI_->GetIntegrations(ctx); })) {
      return err;
    }
    if (auto err = refresh(ctx, force, *appCache_.ExtendedFactor, kExtendedFactors,
                           [&] { return featuresAPI_->GetExtendedFactors(ctx); })) {
      return err;
    }
    return refresh(ctx, force, *appCache_.PreferredApp, kPreferredApps,
                   [&] { return featuresAPI_->GetPreferredApps(ctx); });
  }

  errors::Error Sync(const context::Context& ctx) override {
    auto log = logger::ServerLogger();
    if (!tokenManager_->IsReportingTokenValid()) {
      // Any local user's application can ask for a report ("features.send").
      logger::PerEpisode(log).Warn(ctx, kNoTokenSending);
      return {};
    }
    // A too-many-requests answer during the refresh counts as success, so the report can go on
    // with older cached lists. If a list was never cached, the call to Get below fails instead.
    if (auto err = RefreshCache(ctx, true)) return errors::Errorf("error fetching features, err: {}", err);
    auto features = Get(ctx, true);
    if (!features) return errors::Errorf("error checking features, err: {}", features.error());

    logger::FeatureLogger()->Debug(ctx, "new features", {logger::Any("features", json::ToValue(*features))});

    std::string checksum = features->Checksum(ctx);
    auto last = appCache_.Factor->Get();
    // No stored checksum counts as a change, so the first report after an empty cache is
    // broadcast. With "a" stored, a new "a" gives false and a new "b" gives true.
    bool changed = !(last && *last == checksum);

    // Sent whether or not the record changed. Both failure paths leave before the cache writes
    // below, so an undelivered change still differs from the stored checksum and is broadcast
    // after the next successful report.
    if (auto err = featuresAPI_->SendFeatures(ctx, *features)) {
      if (err.Is(customerror::ErrTooManyRequests)) return {};
      return errors::Errorf("error sending features, err: {}", err);
    }

    appCache_.Factor->Set(checksum);
    // The wall-clock time of the delivery in nanoseconds since the Unix epoch: two seconds past
    // the epoch is stored as 2000000000.
    appCache_.API->Set(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
    log->Info(ctx, "features sent successfully");
    if (changed) {
      log->Debug(ctx, "features changed, broadcasting app_refresh");
      json::Value payload = json::Value::object();
      payload["data"] = "features_changed";
      broadcaster_->Broadcast(ctx, "app.refresh", payload);
    } else {
      log->Debug(ctx, "features have not changed, skip broadcasting app_refresh");
    }
    return {};
  }

 private:
  // The result of one posture check; a failure is logged and gives [].
  template <class T>
  static std::optional<std::vector<T>> checked(const context::Context& ctx, Result<std::vector<T>> r,
                                               const char* failure) {
    if (!r) {
      logger::ServerLogger()->Error(ctx, failure, {logger::Error(r.error())});
      // Returned directly as a present but empty list. Passing it through Found would turn it into
      // null and make a failed check look like one that found nothing.
      return std::vector<T>{};
    }
    return Found(std::move(*r));
  }

  // Refreshes one cloud input: kept when cached and not forced; a
  // too-many-requests answer leaves the cache as it is and counts as success.
  template <class T, class Fetch>
  static errors::Error refresh(const context::Context& ctx, bool force, cache::Item<T>& item, const InputText& text,
                               Fetch fetch) {
    // Tests whether an entry exists, not what it holds, so an empty list that is cached is not
    // fetched again without force.
    if (!force && item.Get()) return {};
    Result<T> value = fetch();
    if (!value) {
      if (value.error().Is(customerror::ErrTooManyRequests)) return {};
      return errors::Errorf(fmt::runtime(text.fetchFailure), value.error());
    }
    // Must come before the move on the next line, which leaves the fetched value unfit for
    // logging.
    json::Value result = json::ToValue(*value);
    item.Set(std::move(*value));
    logger::ServerLogger()->Debug(ctx, text.populated, {logger::Any("force", json::Value(force))});
    logger::FeatureLogger()->Debug(ctx, text.fetched, {logger::Any("result", std::move(result))});
    return {};
  }

  std::shared_ptr<velmora::FeaturesAPI> featuresAPI_;
  std::shared_ptr<config::TokenManager> tokenManager_;
  cache::AppCache appCache_;
  std::shared_ptr<api::Broadcaster> broadcaster_;
  PostureServices posture_;
};

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<velmora::FeaturesAPI> featuresAPI,
                                    std::shared_ptr<config::TokenManager> tokenManager, cache::AppCache appCache,
                                    std::shared_ptr<api::Broadcaster> broadcaster, PostureServices posture) {
  return std::make_shared<service>(std::move(featuresAPI), std::move(tokenManager), std::move(appCache),
                                   std::move(broadcaster), std::move(posture));
}

}  // namespace vek::features
