/*
 * Keeps the current logger of each of the four logs in an atomic shared pointer, so that threads
 * can fetch one while SetupLogger puts another in its place. The level functions go through the
 * same accessors as the log calls. A level set before SetupLogger therefore lands on the silent
 * logger and is gone once the real loggers, which start at their own levels, are installed.
 */
#include <atomic>

#include "cmd/vek-admind/logger/logger.h"

namespace vek::logger {

namespace {

// What the process-wide loggers are before SetupLogger: entries go nowhere.
class nopLogger final : public Logger {
 public:
  void Debug(const context::Context&, Msg, Fields) override {}
  void Error(const context::Context&, Msg, Fields) override {}
  void Info(const context::Context&, Msg, Fields) override {}
  void SetLevel(Level) override {}
  void Warn(const context::Context&, Msg, Fields) override {}
};

struct globalLoggers {
  // Each pointer is swapped atomically, but the four are not swapped together: during SetupLogger
  // a thread may see the new server logger beside the old API logger.
  std::atomic<std::shared_ptr<Logger>> server, network, features, api;
  // One silent logger fills all four places, so a load yields an object to call even before
  // SetupLogger.
  globalLoggers() {
    auto nop = std::make_shared<nopLogger>();
    server = nop;
    network = nop;
    features = nop;
    api = nop;
  }
};

// Built at first use, so code that runs during static initialisation can already ask for a logger.
globalLoggers& globals() {
  static globalLoggers g;
  return g;
}

}  // namespace

std::shared_ptr<Logger> ServerLogger() { return globals().server.load(); }
std::shared_ptr<Logger> NetworkLogger() { return globals().network.load(); }
std::shared_ptr<Logger> FeatureLogger() { return globals().features.load(); }
std::shared_ptr<Logger> APILogger() { return globals().api.load(); }

errors::Error SetupLogger(bool dev, const std::string& server_log, const std::string& network_log,
                          const std::string& features_log, const std::string& api_log, Clock now) {
  // Each new logger stays in a local until all four exist. An early return destroys those already
  // made and leaves the installed ones alone.
  auto server = NewLogger({.level = Level::kWarn, .path = server_log, .backups = 1, .console = dev, .now = now});
  if (!server) return errors::Wrap("server logger", server.error());
  auto network = NewLogger({.level = Level::kDebug, .path = network_log, .backups = 1, .now = now, .file_mode = 0600});
  if (!network) return errors::Wrap("network logger", network.error());
  auto features = NewLogger({.level = Level::kWarn, .path = features_log, .backups = 2, .now = now});
  if (!features) return errors::Wrap("feature logger", features.error());
  auto api = NewLogger({.level = Level::kWarn, .path = api_log, .backups = 1, .now = now});
  if (!api) return errors::Wrap("api logger", api.error());
  auto& g = globals();
  g.server = std::shared_ptr<Logger>(std::move(*server));
  g.network = std::shared_ptr<Logger>(std::move(*network));
  g.features = std::shared_ptr<Logger>(std::move(*features));
  g.api = std::shared_ptr<Logger>(std::move(*api));
  return {};
}

void SetAllLoggersLevel(const context::Context& ctx, Level level) {
  ServerLogger()->SetLevel(level);
  FeatureLogger()->SetLevel(level);
  APILogger()->SetLevel(level);
}

void SetAllLoggersToDefaultLevel(const context::Context& ctx, bool debug_enabled) {
  if (debug_enabled) {
    ServerLogger()->Warn(ctx, "debug logging enabled via config file");
    SetAllLoggersLevel(ctx, Level::kDebug);
    return;
  }
  SetAllLoggersLevel(ctx, Level::kWarn);
}

}  // namespace vek::logger
