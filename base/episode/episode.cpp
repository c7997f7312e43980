#include "base/episode/episode.h"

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

}  // namespace episode
