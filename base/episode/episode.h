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
//
// Sites keeps one episode for each call site that logs once an episode,
// together with what writes its count, and ends the episodes that are over
// from a task of its own, so that the count follows the run without waiting
// for its next occurrence.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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

class Sites;

// The episode of one call site (Sites::At).
class Site {
 public:
  // Writes the count of an episode that ended with that many repeats (> 0).
  using CountWriter = std::function<void(uint64_t repeats)>;

  // One occurrence now. When it begins an episode, the count of the one
  // before is written first (when its gap ended it and the ending task has
  // not written it yet); then begin() writes the entry and returns the
  // CountWriter of this episode. Both happen under the site's lock, so that
  // the count of one episode comes before the first entry of the next.
  template <class Begin>
  void Occur(Begin&& begin) {
    {
      std::lock_guard l(mu_);
      auto hit = episode_.Occur();
      if (!hit.begins) return;
      writeCount(hit.previousRepeats);
      count_ = begin();
      open_ = true;
    }
    began();
  }

 private:
  friend class Sites;
  Site(Sites& owner, Clock::duration gap) : owner_(owner), episode_(gap) {}
  // mu_ held.
  void writeCount(uint64_t repeats) {
    if (repeats > 0 && count_) count_(repeats);
  }
  void began();

  Sites& owner_;
  std::mutex mu_;
  Episode episode_;
  bool open_ = false;
  CountWriter count_;
};

// The episodes of the call sites of one program's logger, under one gap, and
// the task that writes the count of each once it has been quiet for the gap.
// Made once with new and kept for the life of the process (its task may run
// while the process exits):
//
//   episode::Sites& sites() { static auto* s = new episode::Sites; return *s; }
//   if (episode::Site* s = sites().At(loc)) s->Occur([&] { write(); return countWriter; });
//   else write();
class Sites {
 public:
  Sites() = default;
  ~Sites() = delete;
  Sites(const Sites&) = delete;
  Sites& operator=(const Sites&) = delete;

  // The site of the call at loc (tag parts one call into several sites: one
  // for each route it logs for, say) under the current gap; nullptr while
  // the gap is zero, when every entry is written. A site is kept for good.
  Site* At(const std::source_location& loc, const void* tag = nullptr);
  // Sets the gap (zero: every entry is written) and ends the episodes in
  // progress, writing their counts.
  void SetGap(Clock::duration gap);
  // Ends every episode in progress and writes its count.
  void EndAll();

 private:
  friend class Site;
  // The file, line and column of a call site, its tag and the gap of its
  // episode.
  using key = std::tuple<std::string_view, uint_least32_t, uint_least32_t, const void*, Clock::rep>;

  void Began();
  std::vector<Site*> All();
  // Ends the episodes that are over and writes their counts, while any is in
  // progress.
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  Clock::duration gap_{};
  std::map<key, std::unique_ptr<Site>> sites_;
  uint64_t began_ = 0;
  bool watching_ = false;
  bool started_ = false;
};

}  // namespace episode
