/*
 * Checks how SourceTimeline lays silence and samples out along one axis of positions and hands
 * them back as pieces, without the spans named as cuts. A chunk is added at a given position, or
 * with none to follow on from the one before, and is then taken out up to a limit. The table takes
 * after each add, so placement has to hold across takes, while the second test stops part way and
 * goes on.
 */
#include "audio/recording/source_timeline.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::audio {
namespace {

constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();

// What was taken out, with silence as zeros and samples as themselves.
std::vector<float> joined(const std::vector<SourceTimeline::Piece>& pieces) {
  std::vector<float> out;
  for (const auto& piece : pieces) {
    out.insert(out.end(), piece.silence, 0.0f);
    out.insert(out.end(), piece.samples.begin(), piece.samples.end());
  }
  return out;
}

std::vector<float> counting(float from, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = from + static_cast<float>(i);
  return out;
}

struct Added {
  std::optional<std::int64_t> at;
  std::uint64_t silence;
  std::vector<float> samples;
};

struct TimelineCase {
  const char* name;
  std::vector<Added> added;
  std::vector<TimelineSpan> cuts;
  std::vector<float> expected;
  std::int64_t end;
};

TEST(SourceTimeline, PlacesStreamsByTheirPositionAndDropsWhatPausesCover) {
  // Cuts are half open and count positions, silence included. With cuts {1, 3} and {5, 6}, silence
  // fills positions 0 and 1 and the samples 1 to 6 fill 2 to 7, so one zero and the samples 1 and
  // 4 go.
  const std::vector<TimelineCase> cases = {
      {"chunks follow on", {{0, 0, {1, 2}}, {std::nullopt, 1, {3}}}, {}, {1, 2, 0, 3}, 4},
      {"a first stream opening late", {{3, 0, {1, 2}}}, {}, {0, 0, 0, 1, 2}, 5},
      {"what lies before position 0 is dropped", {{-2, 0, {1, 2, 3}}}, {}, {3}, 1},
      {"silence before position 0 first", {{-2, 3, {1, 2}}}, {}, {0, 1, 2}, 3},
      {"what follows a dropped chunk keeps its place", {{-5, 0, {1, 2}}, {std::nullopt, 0, {3, 4, 5, 6}}}, {}, {6}, 1},
      {"a stream again after a gap", {{0, 0, {1, 2}}, {5, 0, {3}}}, {}, {1, 2, 0, 0, 0, 3}, 6},
      {"a stream again over what is placed", {{0, 0, {1, 2, 3}}, {1, 1, {4, 5}}}, {}, {1, 2, 3, 5}, 4},
      {"cuts in silence and samples", {{2, 0, counting(1, 6)}}, {{1, 3}, {5, 6}}, {0, 2, 3, 5, 6}, 8},
      {"a cut over a whole chunk",
       {{0, 0, {1, 2}}, {std::nullopt, 0, {3, 4}}, {std::nullopt, 0, {5}}},
       {{2, 4}},
       {1, 2, 5},
       5},
      {"an open cut", {{0, 0, counting(1, 5)}}, {{3, kAll}}, {1, 2, 3}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceTimeline timeline;
    std::vector<SourceTimeline::Piece> pieces;
    for (const auto& a : c.added) {
      timeline.add(a.at, a.silence, a.samples);
      for (auto& piece : timeline.take(kAll, c.cuts)) pieces.push_back(std::move(piece));
    }
    EXPECT_EQ(joined(pieces), c.expected);
    EXPECT_EQ(timeline.end(), c.end);
    // Positions that were cut still count as taken: the open cut gives back three samples, yet
    // both ends stand at 5.
    EXPECT_EQ(timeline.taken_to(), c.end);
  }
}

// What lies past the position taken to waits, a cut across that position
// goes on from where it was, and pieces join silence and samples in order.
TEST(SourceTimeline, TakesOutUpToAPositionAndKeepsTheRest) {
  SourceTimeline timeline;
  timeline.add(2, 0, counting(1, 6));  // positions 2..7
  const std::vector<TimelineSpan> cuts = {{4, 6}};
  auto first = timeline.take(5, cuts);
  ASSERT_EQ(first.size(), 1u);
  // Positions 0 and 1 are the silence. Position 4 lies below the limit but inside the cut, so
  // sample 3 is dropped.
  EXPECT_EQ(first[0].silence, 2u);
  EXPECT_EQ(first[0].samples, (std::vector<float>{1, 2}));
  EXPECT_EQ(timeline.taken_to(), 5);
  EXPECT_TRUE(timeline.take(5, cuts).empty());
  timeline.add(std::nullopt, 1, {7});  // positions 8 (silence) and 9
  auto rest = timeline.take(kAll, cuts);
  // Position 5, with sample 4, falls to the rest of the cut, which leaves 5 and 6 from the first
  // chunk.
  EXPECT_EQ(joined(rest), (std::vector<float>{5, 6, 0, 7}));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[1].silence, 1u);
  EXPECT_EQ(timeline.taken_to(), 10);
}

}  // namespace
}  // namespace quorvel::audio
