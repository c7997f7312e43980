/*
 * Collects identity facts of the host by starting a tool through the shared runner and reading its
 * text output. The hostnamectl output is scanned line by line for known labels, while the
 * dmidecode output is taken whole. Nothing is cached between calls, and a runner error is passed
 * on with a prefix that tells which of the two reads failed.
 */
#include "cmd/vek-admind/cmdexec/device/device.h"

#include <string_view>
#include <utility>

namespace vek::cmdexec::device {

namespace {

// The trimmed text after the first colon; empty when there is no colon.
std::string ValueAfterColon(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  // Only the first colon splits, so "Icon name: a:b" gives "a:b".
  return std::string(Trim(line.substr(colon + 1)));
}

}  // namespace

deviceManager::deviceManager(std::shared_ptr<const CommandExecutor> executor) : executor(std::move(executor)) {}

Result<Internal> deviceManager::GetDeviceInfo(const context::Context& ctx) {
  auto out = executor->Execute(ctx, "hostnamectl", {});
  if (!out) return Fail(errors::Errorf("unable to get system info, error: {}", out.error()));

  // A label that hostnamectl does not print leaves its field empty and the call still succeeds;
  // callers must allow for empty fields.
  Internal info;
  for (auto raw : SplitLines(*out)) {
    std::string_view line = Trim(raw);
    // Each label is tested on its own, by containment.
    if (line.find("Operating System") != std::string_view::npos) info.SystemVersion = ValueAfterColon(line);
    if (line.find("Static hostname") != std::string_view::npos) info.ComputerName = ValueAfterColon(line);
    if (line.find("Icon name") != std::string_view::npos) info.Model = ValueAfterColon(line);
    if (line.find("Machine ID") != std::string_view::npos) info.SerialNumber = ValueAfterColon(line);
  }
  return info;
}

Result<std::string> deviceManager::GetSMBiosInfo(const context::Context& ctx) {
  auto out = executor->Execute(ctx, "dmidecode", {"-s", "system-uuid"});
  if (!out) return Fail(errors::Errorf("failed to read smbios uuid, error: {}", out.error()));
  return std::string(Trim(*out));
}

}  // namespace vek::cmdexec::device
