/*
 * Counts repeats per episode and reports each count once. A site that begins an episode calls
 * Began, which starts the background thread if needed and wakes it; run then polls the sites until
 * none is in progress and sleeps again. Sites and each Site have their own mutex, and no function
 * here holds one while taking the other: run and EndAll work on the copied list from All.
 */
#include "base/episode/episode.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace episode {

Episode::Hit Episode::Occur(Clock::time_point now) {
  std::lock_guard l(mu_);
  Hit hit;
  if (!last_ || now - *last_ >= gap_) {
    hit.begins = true;
    hit.previousRepeats = last_ ? repeats_ : 0;
    repeats_ = 0;
  } else {
    ++repeats_;
  }
  last_ = now;
  return hit;
}

std::optional<uint64_t> Episode::End() {
  std::lock_guard l(mu_);
  if (!last_) return std::nullopt;
  // Clearing last_ makes the next Occur begin an episode with previousRepeats 0, so a count
  // returned here is not reported twice.
  last_.reset();
  uint64_t n = repeats_;
  repeats_ = 0;
  return n;
}

std::optional<uint64_t> Episode::EndIfOver(Clock::time_point now) {
  std::lock_guard l(mu_);
  if (!last_ || now - *last_ < gap_) return std::nullopt;
  last_.reset();
  uint64_t n = repeats_;
  repeats_ = 0;
  return n;
}

std::string RepeatNote(uint64_t previousRepeats) {
  if (previousRepeats == 0) return "";
  return "; the last episode repeated " + std::to_string(previousRepeats) + " more times";
}

void Site::began() { owner_.Began(); }

Site* Sites::At(const std::source_location& loc, const void* tag) {
  std::lock_guard l(mu_);
  if (gap_ <= Clock::duration::zero()) return nullptr;
  // The gap is part of the key because an Episode's gap is const: a changed gap gets new sites,
  // and pointers handed out earlier stay valid.
  auto& s = sites_[key{loc.file_name(), loc.line(), loc.column(), tag, gap_.count()}];
  if (!s) s.reset(new Site(*this, gap_));
  return s.get();
}

void Sites::Began() {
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
        // EndAll; the next episode tries again.
      }
    }
  }
  cv_.notify_all();
}

void Sites::SetGap(Clock::duration gap) {
  {
    std::lock_guard l(mu_);
    gap_ = gap;
  }
  EndAll();
}

void Sites::EndAll() {
  for (Site* s : All()) {
    std::lock_guard l(s->mu_);
    if (!s->open_) continue;
    s->open_ = false;
    s->writeCount(s->episode_.End().value_or(0));
  }
}

std::vector<Site*> Sites::All() {
  std::lock_guard l(mu_);
  std::vector<Site*> out;
  out.reserve(sites_.size());
  for (auto& [_, s] : sites_) out.push_back(s.get());
  return out;
}

void Sites::run() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return watching_; });
    // A quarter of the gap, within bounds: 2 s polls every 500 ms, 30 s every second.
    const auto step =
        std::clamp<Clock::duration>(gap_ / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    cv_.wait_for(l, step);
    const uint64_t began = began_;
    l.unlock();
    bool inProgress = false;
    const auto now = Clock::now();
    for (Site* s : All()) {
      std::lock_guard sl(s->mu_);
      if (!s->open_) continue;
      if (auto repeats = s->episode_.EndIfOver(now)) {
        s->open_ = false;
        s->writeCount(*repeats);
      } else {
        inProgress = true;
      }
    }
    l.lock();
    // An episode may begin on a site that the scan has already passed; the changed began_ then
    // keeps the polling going.
    if (!inProgress && began_ == began) watching_ = false;
  }
}

}  // namespace episode
