// One log line an episode instead of one a repeat.
//
// A condition that many events meet in a row (a failed accept, a query that
// finds no name server) is one episode: its first occurrence is logged, the
// repeats are counted, and the count is logged once the episode is over.
// An episode ends when the caller says that the condition no longer holds
// (End), or when no repeat came for the gap: the next occurrence then begins
// a new episode and carries the count of the one before.
//
//   episode::Episode missing(std::chrono::seconds(30));
//   if (auto hit = missing.Occur(); hit.begins)
//     log.Warn("no name server%s", episode::RepeatNote(hit.previousRepeats));
//   ...
//   if (auto n = missing.End(); n && *n > 0) log.Info("no name server: repeated %d times", *n);
//
// Safe for use from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace episode {

using Clock = std::chrono::steady_clock;

class Episode {
 public:
  explicit Episode(Clock::duration gap) : gap_(gap) {}

  struct Hit {
    bool begins = false;  // the first of an episode: log it
    // When it begins: the repeats of the episode that the gap ended (0 when
    // there was none, or it had no repeat).
    uint64_t previousRepeats = 0;
  };

  // One occurrence at now.
  Hit Occur(Clock::time_point now = Clock::now());
  // The condition no longer holds. The repeats of the episode it ends, or
  // nothing when none was going on.
  std::optional<uint64_t> End();
  // Ends the episode when the gap has passed since its latest occurrence (so
  // that the next occurrence would begin a new one): the repeats of the
  // episode it ends, or nothing when none was going on or it still is.
  std::optional<uint64_t> EndIfOver(Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  const Clock::duration gap_;
  std::optional<Clock::time_point> last_;  // the latest occurrence of the open episode
  uint64_t repeats_ = 0;
};

// "" for no repeat, else "; the last episode repeated N more times" to end
// the line that begins the next one.
std::string RepeatNote(uint64_t previousRepeats);

}  // namespace episode
