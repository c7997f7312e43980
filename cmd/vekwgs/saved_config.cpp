/*
 * Saves the service's StoredConfig as JSON text and reads it back. Writing redacts the tunnel part
 * before anything is logged or encoded, then replaces the file in one atomic step. The two readers
 * differ in how they fail: retrieveConfigFromFile falls back to a default configuration and
 * deletes a file that does not decode, while readConfigForCleanup returns nothing and leaves the
 * file alone.
 */
#include "cmd/vekwgs/saved_config.h"

#include <unistd.h>

#include <cerrno>

#include "base/fileutil/fileutil.h"
#include "base/textlog/textlog.h"
#include "cmd/vekwgs/logging.h"

namespace vek::wgs {
Result<std::string> encodeStoredConfig(StoredConfig cfg) {
  // Redacts here as well, although writeConfigToFile passes a redacted copy, so a direct caller
  // gets the same protection.
  cfg.EndUserServiceTunnelCfg = servicetunnel::Redacted(std::move(cfg.EndUserServiceTunnelCfg), servicetunnel::kRedactedFile);
  auto text = json::Marshal(cfg, " ");
  if (!text) return Fail(errors::Errorf("Failed to marshal the tunnel config {}", text.error()));
  return text;
}

errors::Error writeConfigToFile(const StoredConfig& cfg, const std::string& path) {
  textlog::Info("Saving vwgsconfig to file %s", path);
  auto shown = cfg;
  shown.EndUserServiceTunnelCfg = servicetunnel::Redacted(cfg.EndUserServiceTunnelCfg, servicetunnel::kRedactedFile);
  textlog::Info("Stored config is %s", describe(shown));
  auto text = encodeStoredConfig(std::move(shown));
  if (!text) return text.error();
  fileutil::WriteOptions opts;
  opts.mode = kVwgsConfigMode;
  if (auto err = fileutil::WriteFileAtomic(path, *text, opts))
    return errors::Errorf("failed to write vwgsconfig to the file {}: {}", path, err);
  textlog::Info("Done writing vwgsconfig to file");
  return {};
}

errors::Error lockedDelConfigFile(const std::string& path) {
  // A file that is already gone is an error here too, since unlink then fails.
  if (::unlink(path.c_str()) != 0)
    return errors::Errorf("error deleting config file: {}", fileutil::SysError("remove", path, errno));
  textlog::Warn("Config file deleted, previous configurations might be lost");
  return {};
}

errors::Error retrieveConfigFromFile(StoredConfig& out, const std::string& path) {
  // Reset first, so that a missing or empty file yields defaults with no error, and no old values
  // survive.
  out = StoredConfig{};
  auto data = fileutil::ReadFile(path);
  if (!data) {
    if (fileutil::IsNotExist(data.error())) {
      textlog::Info("The vwgsconfig file not present");
      return {};
    }
    return errors::Errorf("Failed to read vwgsconfig file {}", data.error());
  }
  if (data->empty()) {
    textlog::Info("No vwgsconfig in the file");
    return {};
  }
  // The file is only ever replaced whole, so a text that does not decode is
  // really broken, not one caught in the middle of a write.
  if (auto err = json::Unmarshal(*data, out)) {
    textlog::Error("Failed to unmarshal vwgsconfig data %s", err.Message());
    // A failed decode may have filled some fields; they are dropped. The caller then sees defaults
    // and gets an error only if the deletion fails.
    out = StoredConfig{};
    return lockedDelConfigFile(path);
  }
  textlog::Info("Retrieved vwgsconfig from file, config:%s", describe(out));
  textlog::Info("Retrieved vwgsconfig from file, previousProxyConfigconfig: %s",
                out.SysProxyConfig ? describe(*out.SysProxyConfig) : std::string("<nil>"));
  return {};
}

std::optional<StoredConfig> readConfigForCleanup(const std::string& path) {
  auto data = fileutil::ReadFile(path);
  if (!data) {
    if (fileutil::IsNotExist(data.error())) {
      textlog::Info("The vwgsconfig file is not present, skipping deletion");
    } else {
      textlog::Info("Failed to read vwgsconfig file %s", data.error().Message());
    }
    return std::nullopt;
  }
  if (data->empty()) {
    textlog::Info("No vwgsconfig in the file");
    return std::nullopt;
  }
  StoredConfig cfg;
  if (auto err = json::Unmarshal(*data, cfg)) {
    textlog::Error("Failed to unmarshal config data %s", err.Message());
    return std::nullopt;
  }
  return cfg;
}

}  // namespace vek::wgs
