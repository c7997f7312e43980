// Entries written once an episode: the episodes of the call sites, and the
// task that writes the count of an episode once it is over.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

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

// The episode of one call site.
struct site {
  explicit site(episode::Clock::duration gap) : episode(gap) {}

  // Held while the episode changes and while its entries are written, so
  // that the count of one episode comes before the first entry of the next.
  std::mutex mu;
  episode::Episode episode;
  bool open = false;
  // Of the episode's first entry, for its count.
  std::shared_ptr<Logger> log;
  Level level = Level::kInfo;
  std::string text;
  std::source_location loc;

  // The count of the episode that ended with repeats (mu held).
  void WriteCount(uint64_t repeats) {
    if (repeats == 0 || !log) return;
    const std::string counted = text + episode::RepeatNote(repeats);
    writeAt(*log, level, context::Background(), Msg(counted, loc), {Int("repeats", static_cast<int64_t>(repeats))});
  }
};

class registry {
 public:
  // The site of loc under the current gap; nullptr while the gap is zero.
  // Sites live as long as the process: a call site is one for good.
  site* Site(const std::source_location& loc) {
    std::lock_guard l(mu_);
    if (gap_ <= episode::Clock::duration::zero()) return nullptr;
    auto& s = sites_[key{loc.file_name(), loc.line(), loc.column(), gap_.count()}];
    if (!s) s = std::make_unique<site>(gap_);
    return s.get();
  }

  // An episode began: the ending task watches it.
  void Began() {
    {
      std::lock_guard l(mu_);
      ++began_;
      watching_ = true;
      if (!started_) {
        try {
          std::thread([this] { run(); }).detach();
          started_ = true;
        } catch (const std::system_error&) {
          // Without the task the count comes with the next episode or at
          // EndEpisodes; the next episode tries again.
        }
      }
    }
    cv_.notify_all();
  }

  void SetGap(episode::Clock::duration gap) {
    {
      std::lock_guard l(mu_);
      gap_ = gap;
    }
    EndAll();
  }

  void EndAll() {
    for (site* s : Sites()) {
      std::lock_guard l(s->mu);
      if (!s->open) continue;
      s->open = false;
      s->WriteCount(s->episode.End().value_or(0));
    }
  }

 private:
  // The file, line and column of a call site, and the gap of its episode.
  using key = std::tuple<std::string_view, uint_least32_t, uint_least32_t, episode::Clock::rep>;

  std::vector<site*> Sites() {
    std::lock_guard l(mu_);
    std::vector<site*> out;
    out.reserve(sites_.size());
    for (auto& [_, s] : sites_) out.push_back(s.get());
    return out;
  }

  // Ends the episodes that are over and writes their counts, while any is
  // in progress.
  void run() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return watching_; });
      const auto step = std::clamp<episode::Clock::duration>(gap_ / 4, std::chrono::milliseconds(10),
                                                             std::chrono::seconds(1));
      cv_.wait_for(l, step);
      const uint64_t began = began_;
      l.unlock();
      bool inProgress = false;
      const auto now = episode::Clock::now();
      for (site* s : Sites()) {
        std::lock_guard sl(s->mu);
        if (!s->open) continue;
        if (auto repeats = s->episode.EndIfOver(now)) {
          s->open = false;
          s->WriteCount(*repeats);
        } else {
          inProgress = true;
        }
      }
      l.lock();
      if (!inProgress && began_ == began) watching_ = false;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  episode::Clock::duration gap_{};
  std::map<key, std::unique_ptr<site>> sites_;
  uint64_t began_ = 0;
  bool watching_ = false;
  bool started_ = false;
};

// Never destroyed: the ending task may run while the process exits.
registry& sites() {
  static registry* r = new registry;
  return *r;
}

}  // namespace

void SetEpisodeGap(std::chrono::nanoseconds gap) {
  sites().SetGap(std::chrono::duration_cast<episode::Clock::duration>(gap));
}

void EndEpisodes() { sites().EndAll(); }

void EpisodeLogger::write(Level level, const context::Context& ctx, const Msg& msg, Fields fields) {
  site* s = everyTime_ ? nullptr : sites().Site(msg.loc);
  if (s == nullptr) return writeAt(*log_, level, ctx, msg, fields);
  std::lock_guard l(s->mu);
  auto hit = s->episode.Occur();
  if (!hit.begins) return;
  // The episode before ended by its gap, and the ending task has not
  // written its count yet.
  s->WriteCount(hit.previousRepeats);
  s->open = true;
  s->log = log_;
  s->level = level;
  s->text = std::string(msg.text);
  s->loc = msg.loc;
  writeAt(*log_, level, ctx, msg, fields);
  sites().Began();
}

}  // namespace vek::logger
