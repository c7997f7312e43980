#include "base/episode/episode.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Occurrences closer than the gap are one episode: the first begins it, the
// rest are counted, and the next episode (after a gap, or after End) carries
// the count of the one before.
TEST(Episode, OneLineAnEpisodeAndTheCountAfterIt) {
  episode::Episode e(10s);
  const auto t0 = episode::Clock::time_point{} + 1h;
  EXPECT_FALSE(e.End()) << "no episode yet";

  auto first = e.Occur(t0);
  EXPECT_TRUE(first.begins);
  EXPECT_EQ(first.previousRepeats, 0u);
  // Each repeat within the gap of the one before, though the whole stretch
  // is far longer than the gap.
  for (int i = 1; i <= 99; ++i) EXPECT_FALSE(e.Occur(t0 + i * 5s).begins) << i;

  auto next = e.Occur(t0 + 99 * 5s + 10s);
  EXPECT_TRUE(next.begins);
  EXPECT_EQ(next.previousRepeats, 99u);
  EXPECT_EQ(episode::RepeatNote(next.previousRepeats), "; the last episode repeated 99 more times");
  EXPECT_EQ(episode::RepeatNote(0), "");

  EXPECT_FALSE(e.Occur(t0 + 99 * 5s + 11s).begins);
  EXPECT_EQ(e.End(), 1u);
  EXPECT_FALSE(e.End()) << "ended already";
  auto after = e.Occur(t0 + 99 * 5s + 12s);
  EXPECT_TRUE(after.begins) << "after End the next one begins a new episode at once";
  EXPECT_EQ(after.previousRepeats, 0u);
}

}  // namespace
