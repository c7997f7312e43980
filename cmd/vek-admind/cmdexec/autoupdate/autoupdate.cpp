/*
 * Reads the host's unattended-update configuration with cat through the command runner and reduces
 * it to five booleans. On Debian, Get joins both APT files and parses them as one text; elsewhere
 * the yum and dnf files are parsed apart and their results merged with OR. The parsers work on
 * text alone, and a setting whose key they do not meet stays false. Nothing is kept between calls,
 * and a failed read never reaches the caller as an error.
 */
#include "cmd/vek-admind/cmdexec/autoupdate/autoupdate.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "cmd/vek-admind/logger/logger.h"

namespace vek::cmdexec::autoupdate {

namespace {

// The text between the first and the last double quote, trimmed, as a
// decimal integer above zero.
bool APTValue(std::string_view line) {
  size_t first = line.find('"');
  size_t last = line.rfind('"');
  // Equal positions mean a single quote and so no closed value; the length below would then wrap
  // around and take the rest of the line.
  if (first == std::string_view::npos || first == last) return false;
  std::string_view v = Trim(line.substr(first + 1, last - first - 1));
  // A decimal integer of 64 bits, with an optional sign.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number must fill the whole value: for "7d" parsing stops at the d and the setting counts
  // as off. "0" parses but fails the test below.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return false;
  return n > 0;
}

// True only for "yes" after the first "=".
bool RHELValue(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  return Trim(line.substr(eq + 1)) == "yes";
}

}  // namespace

Details ParseAPTConfig(std::string_view text) {
  Details d;
  // Each matching line assigns anew, so the last one wins: Update-Package-Lists "1" followed by
  // "0" ends as false.
  for (auto raw : SplitLines(text)) {
    std::string_view line = Trim(raw);
    if (line.starts_with("APT::Periodic::Update-Package-Lists")) {
      d.AutomaticCheckEnabled = APTValue(line);
    } else if (line.starts_with("APT::Periodic::Download-Upgradeable-Packages")) {
      d.AutomaticDownload = APTValue(line);
    } else if (line.starts_with("APT::Periodic::Unattended-Upgrade")) {
      d.AutoInstall = d.CriticalUpdateInstall = d.ConfigDataInstall = APTValue(line);
    }
  }
  return d;
}

Details ParseRHELConfig(std::string_view text) {
  Details d;
  // Being readable is enough for the check to count as enabled; no key in the file turns it off.
  d.AutomaticCheckEnabled = true;
  for (auto raw : SplitLines(text)) {
    std::string_view line = Trim(raw);
    if (line.starts_with("download_updates")) {
      d.AutomaticDownload = RHELValue(line);
    } else if (line.starts_with("apply_updates")) {
      d.AutoInstall = RHELValue(line);
    }
  }
  return d;
}

autoUpdateManager::autoUpdateManager(std::shared_ptr<const CommandExecutor> executor,
                                     std::shared_ptr<system::Service> systemService,
                                     std::shared_ptr<preference::Manager> preferenceManager)
    : executor(std::move(executor)),
      systemService(std::move(systemService)),
      preferenceManager(std::move(preferenceManager)) {}

Details autoUpdateManager::Get(const context::Context& ctx) {
  return systemService->IsDebian() ? getDebian(ctx) : getRHEL(ctx);
}

Details autoUpdateManager::getDebian(const context::Context& ctx) {
  auto log = logger::FeatureLogger();
  std::string periodic, autoUpgrades;
  if (auto out = executor->Execute(ctx, "cat", {"/etc/apt/apt.conf.d/10periodic"})) {
    periodic = std::move(*out);
  } else {
    log->Debug(ctx, "[AutoUpdate] could not read 10periodic", {logger::Error(out.error())});
  }
  if (auto out = executor->Execute(ctx, "cat", {"/etc/apt/apt.conf.d/20auto-upgrades"})) {
    autoUpgrades = std::move(*out);
  } else {
    log->Debug(ctx, "[AutoUpdate] could not read 20auto-upgrades", {logger::Error(out.error())});
  }
  // The order lets 20auto-upgrades override 10periodic, and the line feed keeps an unterminated
  // last line from running into the next file's first.
  std::string joined = periodic + "\n" + autoUpgrades;
  log->Debug(ctx, "[AutoUpdate] APT config output", {logger::String("output", joined)});
  return ParseAPTConfig(joined);
}

Details autoUpdateManager::readRHELFile(const context::Context& ctx, const std::string& path) {
  auto out = executor->Execute(ctx, "cat", {path});
  // All fields false, unlike a readable but empty file, for which the check counts as enabled.
  if (!out) return {};
  logger::FeatureLogger()->Debug(ctx, "[AutoUpdate] RHEL config",
                                 {logger::String("path", path), logger::String("output", *out)});
  return ParseRHELConfig(*out);
}

Details autoUpdateManager::getRHEL(const context::Context& ctx) {
  Details yum = readRHELFile(ctx, "/etc/yum/yum-cron.conf");
  Details dnf = readRHELFile(ctx, "/etc/dnf/automatic.conf");
  Details d;
  // One file with apply_updates = yes is enough; the two fields that ParseRHELConfig leaves false
  // then follow from AutoInstall.
  d.AutoInstall = yum.AutoInstall || dnf.AutoInstall;
  d.AutomaticCheckEnabled = yum.AutomaticCheckEnabled || dnf.AutomaticCheckEnabled;
  d.AutomaticDownload = yum.AutomaticDownload || dnf.AutomaticDownload;
  d.ConfigDataInstall = d.AutoInstall;
  d.CriticalUpdateInstall = d.AutoInstall;
  return d;
}

}  // namespace vek::cmdexec::autoupdate
