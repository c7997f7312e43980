/*
 * Turns the organisation's integrations into the device identities known to their partners'
 * agents. Get walks the list in order and calls resolve once for each supported partner,
 * remembering the answer for the rest of the call. Resolve asks the partner's tool first and uses
 * the application cache only when that fails, so the cache bridges failures and does not save tool
 * runs.
 */
#include "cmd/vek-admind/internal/integrations/integrations.h"

#include <map>
#include <utility>

#include "cmd/vek-admind/logger/logger.h"

namespace vek::integrations {

namespace {

class service final : public Service {
 public:
  service(cache::AppCache appCache, std::shared_ptr<cmdexec::integrations::Manager> integrationsManager)
      : appCache(std::move(appCache)), integrationsManager(std::move(integrationsManager)) {}

  std::vector<cache::FeaturesIntegration> Get(const context::Context& ctx,
                                              const std::vector<cache::IntegrationResponse>& integrations) override {
    logger::ServerLogger()->Debug(ctx, "Collecting integration identities");
    std::map<std::string, std::string> memo;  // partner -> device id, this call only
    std::vector<cache::FeaturesIntegration> out;
    for (const auto& entry : integrations) {
      // Lower-cased before both the memo lookup and the comparisons, so entries that differ only
      // in case share one lookup.
      std::string partner = cmdexec::ToLower(entry.Partner);
      std::string id;
      // Failed lookups are remembered too, as an empty string, so a second entry for the same
      // partner does not run its tool again.
      if (auto it = memo.find(partner); it != memo.end()) {
        id = it->second;
      } else if (partner == cmdexec::integrations::kCrowdStrike) {
        id = memo[partner] = resolve(ctx, partner, *appCache.CrowdStrikeID);
      } else if (partner == cmdexec::integrations::kSentinelOne) {
        id = memo[partner] = resolve(ctx, partner, *appCache.SentinelOneID);
      } else {
        logger::FeatureLogger()->Debug(
            ctx, "partner not supported",
            {logger::String("partner", partner), logger::String("integrationID", entry.IntegrationID)});
      }
      // Two integrations of one partner give two results with the same identity, each under its
      // own IntegrationID. An empty id covers both an unsupported partner and a failed lookup.
      if (!id.empty()) out.push_back(cache::FeaturesIntegration{entry.IntegrationID, std::move(id)});
    }
    return out;
  }

 private:
  std::string resolve(const context::Context& ctx, const std::string& partner, cache::Item<std::string>& item) {
    auto log = logger::ServerLogger();
    auto id = integrationsManager->GetDeviceID(ctx, partner);
    if (id) {
      // Each success overwrites the cached identity, which keeps the fallback below at the latest
      // known value.
      item.Set(*id);
      return std::move(*id);
    }
    log->Error(ctx, "error retrieving device ID", {logger::String("partner", partner), logger::Error(id.error())});
    // An expired or absent entry and an empty one are treated alike: neither is an identity worth
    // reporting.
    if (auto cached = item.Get(); cached && !cached->empty()) {
      log->Debug(ctx, "cache found", {logger::String("partner", partner)});
      return std::move(*cached);
    }
    log->Error(ctx, "unable to fetch", {logger::String("partner", partner)});
    return "";
  }

  cache::AppCache appCache;
  std::shared_ptr<cmdexec::integrations::Manager> integrationsManager;
};

}  // namespace

std::shared_ptr<Service> NewService(cache::AppCache appCache,
                                    std::shared_ptr<cmdexec::integrations::Manager> integrationsManager) {
  return std::make_shared<service>(std::move(appCache), std::move(integrationsManager));
}

}  // namespace vek::integrations
