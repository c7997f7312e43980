// Entries written once an episode, on the shared episodes of call sites.
#include <cstdint>
#include <string>

#include "base/episode/episode.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::logger {

namespace {

void writeAt(Logger& log, Level level, const context::Context& ctx, const Msg& msg, Fields fields) {
  switch (level) {
    case Level::kDebug:
      return log.Debug(ctx, msg, fields);
    case Level::kInfo:
      return log.Info(ctx, msg, fields);
    case Level::kWarn:
      return log.Warn(ctx, msg, fields);
    case Level::kError:
      return log.Error(ctx, msg, fields);
  }
}

episode::Sites& sites() {
  static auto* s = new episode::Sites;
  return *s;
}

}  // namespace

void SetEpisodeGap(std::chrono::nanoseconds gap) {
  sites().SetGap(std::chrono::duration_cast<episode::Clock::duration>(gap));
}

void EndEpisodes() { sites().EndAll(); }

void EpisodeLogger::write(Level level, const context::Context& ctx, const Msg& msg, Fields fields) {
  episode::Site* s = everyTime_ ? nullptr : sites().At(msg.loc);
  if (s == nullptr) return writeAt(*log_, level, ctx, msg, fields);
  s->Occur([&]() -> episode::Site::CountWriter {
    writeAt(*log_, level, ctx, msg, fields);
    // The count goes to the logger of the episode's first entry, at its level
    // and with its caller.
    return [log = log_, level, text = std::string(msg.text), loc = msg.loc](uint64_t repeats) {
      const std::string counted = text + episode::RepeatNote(repeats);
      writeAt(*log, level, context::Background(), Msg(counted, loc),
              {Int("repeats", static_cast<int64_t>(repeats))});
    };
  });
}

}  // namespace vek::logger
