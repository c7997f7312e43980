/*
 * Looks up the device ID that an endpoint-security agent has assigned to this host. GetDeviceID
 * picks the vendor by its exact name, a private method runs that vendor's tool, and a parser
 * extracts the ID from the output. A failed run is logged where it happens, whereas a parse
 * failure is just returned; GetDeviceID puts the vendor's name in front of both.
 */
#include "cmd/vek-admind/cmdexec/integrations/integrations.h"

#include <re2/re2.h>

#include <utility>

#include "cmd/vek-admind/logger/logger.h"

namespace vek::cmdexec::integrations {

namespace {

// Compiled once when the program starts; read-only afterwards.
const RE2 kAgentIDPattern("aid=\"([0-9A-Za-z.-]+)\"");

constexpr std::string_view kUUIDMarker = "UUID:";

}  // namespace

Result<std::string> ParseCrowdStrikeID(std::string_view output) {
  std::string id;
  // The pattern may match anywhere in the output and the first match wins: aid="0a1b" gives 0a1b.
  // It needs at least one character between the quotes, so aid="" is reported as not found.
  if (!RE2::PartialMatch(Trim(output), kAgentIDPattern, &id)) return Fail(ErrCrowdStrikeIDNotFound);
  return id;
}

Result<std::string> ParseSentinelOneID(std::string_view output) {
  for (auto raw : SplitLines(output)) {
    // The bound is checked line by line during the search, not with ScanLines, which would refuse
    // the whole text: an overlong line after the ID does no harm, one before it ends the search
    // with an error.
    if (raw.size() > kMaxLineLength) {
      return Fail(errors::Errorf("error scanning sentinelctl management uuid get output: {}", ErrLineTooLong));
    }
    std::string_view line = Trim(raw);
    size_t at = line.find(kUUIDMarker);
    if (at == std::string_view::npos) continue;
    std::string_view id = Trim(line.substr(at + kUUIDMarker.size()));
    // A marker with nothing behind it does not end the search; a later line such as "UUID: 12-ab"
    // can still supply the ID.
    if (!id.empty()) return std::string(id);
  }
  return Fail(ErrSentinelOneIDNotFound);
}

integrationsManager::integrationsManager(std::shared_ptr<const CommandExecutor> executor)
    : executor(std::move(executor)) {}

Result<std::string> integrationsManager::crowdStrikeID(const context::Context& ctx) {
  auto out = executor->Execute(ctx, kFalconctlPath, {"-g", "--aid"});
  if (!out) {
    logger::FeatureLogger()->Error(ctx, "[CrowdStrike] error in executing falconctl -g --aid",
                                   {logger::Error(out.error())});
    return Fail(errors::Errorf("error fetching crowdstrike id using falconctl -g --aid, err: {}", out.error()));
  }
  return ParseCrowdStrikeID(*out);
}

Result<std::string> integrationsManager::sentinelOneID(const context::Context& ctx) {
  auto out = executor->Execute(ctx, kSentinelctlPath, {"management", "uuid", "get"});
  if (!out) {
    logger::FeatureLogger()->Error(ctx, "[SentinelOne] error in executing sentinelctl management uuid get",
                                   {logger::Error(out.error())});
    return Fail(
        errors::Errorf("error fetching sentinelone id using sentinelctl management uuid get, err: {}", out.error()));
  }
  return ParseSentinelOneID(*out);
}

Result<std::string> integrationsManager::GetDeviceID(const context::Context& ctx, const IntegrationPartner& partner) {
  if (partner == kCrowdStrike) {
    auto id = crowdStrikeID(ctx);
    if (!id) return Fail(errors::Errorf("error fetching crowdstrike id, err: {}", id.error()));
    return id;
  }
  if (partner == kSentinelOne) {
    auto id = sentinelOneID(ctx);
    if (!id) return Fail(errors::Errorf("error fetching sentinelone id, err: {}", id.error()));
    return id;
  }
  // An unknown partner fails here without any tool having been started.
  return Fail(errors::Errorf("partner {}: {}", partner, ErrPartnerNotSupported));
}

}  // namespace vek::cmdexec::integrations
