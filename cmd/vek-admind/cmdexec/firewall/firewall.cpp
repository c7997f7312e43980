/*
 * Answers whether the host firewall is on, choosing the source by distribution family. On the
 * Debian family the ufw configuration file is read directly and no tool is started; elsewhere
 * systemctl is run through the shared runner. Either text goes to a small parser that looks for
 * one line prefix, and a failed read or run is logged and reported as false.
 */
#include "cmd/vek-admind/cmdexec/firewall/firewall.h"

#include <utility>

#include "base/fileutil/fileutil.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::cmdexec::firewall {

bool UfwEnabled(std::string_view config) {
  for (auto line : SplitLines(config)) {
    // The match is case-sensitive and starts at the first non-blank character, so "#ENABLED=yes"
    // does not count.
    if (Trim(line).starts_with("ENABLED=yes")) return true;
  }
  return false;
}

bool FirewalldActive(std::string_view status) {
  for (auto line : SplitLines(status)) {
    // "   Active: active (running)" becomes "active: active (running)" and matches, while "Active:
    // inactive (dead)" and "Active: activating" do not.
    if (ToLower(Trim(line)).starts_with("active: active")) return true;
  }
  return false;
}

firewallManager::firewallManager(std::shared_ptr<const CommandExecutor> executor,
                                 std::shared_ptr<system::Service> systemService,
                                 std::shared_ptr<preference::Manager> preferenceManager, std::string ufwConfigPath)
    : executor(std::move(executor)),
      systemService(std::move(systemService)),
      preferenceManager(std::move(preferenceManager)),
      ufwConfigPath(std::move(ufwConfigPath)) {}

bool firewallManager::IsEnabled(const context::Context& ctx) {
  auto log = logger::FeatureLogger();
  if (systemService->IsDebian()) {
    auto text = fileutil::ReadFile(ufwConfigPath);
    if (!text) {
      log->Error(ctx, "[Firewall] error reading debian firewall config", {logger::Error(text.error())});
      return false;
    }
    log->Debug(ctx, "[Firewall] debian firewall config", {logger::String("output", *text)});
    return UfwEnabled(*text);
  }
  auto out = executor->Execute(ctx, "systemctl", {"status", "firewalld"});
  if (!out) {
    log->Error(ctx, "[Firewall] error executing systemctl status firewalld", {logger::Error(out.error())});
    return false;
  }
  log->Debug(ctx, "[Firewall] systemctl status firewalld", {logger::String("output", *out)});
  return FirewalldActive(*out);
}

}  // namespace vek::cmdexec::firewall
