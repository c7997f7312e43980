// Device identities given to this host by installed endpoint-security
// agents, read from the agents' own command-line tools.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"

namespace vek::cmdexec::integrations {

// An endpoint-security vendor, compared exactly.
using IntegrationPartner = std::string;
inline constexpr std::string_view kCrowdStrike = "crowdstrike";
inline constexpr std::string_view kSentinelOne = "sentinelone";

inline constexpr const char* kFalconctlPath = "/opt/CrowdStrike/falconctl";
inline constexpr const char* kSentinelctlPath = "/opt/sentinelone/bin/sentinelctl";

// The agent id of the aid field of `falconctl -g --aid`; no such field gives
// ErrCrowdStrikeIDNotFound.
Result<std::string> ParseCrowdStrikeID(std::string_view output);
// The text after "UUID:" on the first line of `sentinelctl management uuid
// get` that has one; none gives ErrSentinelOneIDNotFound, a line past the
// line reader's bound "error scanning sentinelctl management uuid get output:
// <cause>".
Result<std::string> ParseSentinelOneID(std::string_view output);

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<std::string> GetDeviceID(const context::Context& ctx, const IntegrationPartner& partner) = 0;
};

class integrationsManager final : public Manager {
 public:
  explicit integrationsManager(std::shared_ptr<const CommandExecutor> executor);
  Result<std::string> GetDeviceID(const context::Context& ctx, const IntegrationPartner& partner) override;

 private:
  Result<std::string> crowdStrikeID(const context::Context& ctx);
  Result<std::string> sentinelOneID(const context::Context& ctx);

  std::shared_ptr<const CommandExecutor> executor;
};

}  // namespace vek::cmdexec::integrations
