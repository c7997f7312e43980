// The parsers of host tools' output (os-release, APT and dnf/yum settings,
// lsblk's JSON tree, ufw and firewalld, the endpoint-agent tools and ps):
// every input is fed to each of them; none may crash, and what they give
// keeps the shape the collectors promise.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/vek-admind/cmdexec/autoupdate/autoupdate.h"
#include "cmd/vek-admind/cmdexec/encryption/encryption.h"
#include "cmd/vek-admind/cmdexec/firewall/firewall.h"
#include "cmd/vek-admind/cmdexec/integrations/integrations.h"
#include "cmd/vek-admind/cmdexec/process/process.h"
#include "cmd/vek-admind/cmdexec/systeminfo/systeminfo.h"

namespace {

bool Quoted(std::string_view v) {
  return !v.empty() && (v.front() == '"' || v.front() == '\'' || v.back() == '"' || v.back() == '\'');
}

bool Padded(std::string_view v) { return vek::cmdexec::Trim(v).size() != v.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = vek::cmdexec;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto os = c::systeminfo::ParseOSRelease(text);
  if (Quoted(os.Name) || Quoted(os.Version) || Quoted(os.Build)) std::abort();

  auto apt = c::autoupdate::ParseAPTConfig(text);
  if (apt.AutoInstall != apt.ConfigDataInstall || apt.AutoInstall != apt.CriticalUpdateInstall) std::abort();
  if (!c::autoupdate::ParseRHELConfig(text).AutomaticCheckEnabled) std::abort();

  if (auto tree = c::encryption::ParseLsblk(text)) (void)c::encryption::HasEncryptedSystemMount(*tree);

  (void)c::firewall::UfwEnabled(text);
  (void)c::firewall::FirewalldActive(text);

  if (auto id = c::integrations::ParseCrowdStrikeID(text)) {
    if (id->empty() || id->find('"') != std::string::npos) std::abort();
  }
  if (auto id = c::integrations::ParseSentinelOneID(text)) {
    if (id->empty() || Padded(*id)) std::abort();
  }

  if (auto running = c::process::ParseProcessList(text)) {
    for (const auto& [name, on] : *running) {
      if (name.empty() || !on || c::ToLower(name) != name) std::abort();
    }
  }
  return 0;
}
