// One source's audio on the recording's timeline. A position counts samples
// at the pipeline's rate from the recording's time origin, pauses included,
// so that both sources share one clock: a stream's first sample goes where
// the sound server says it was captured, and each later one follows it.
// Audio is taken out up to a position (what has happened by then), less
// what the pauses cover; what lies later waits.
//
//   SourceTimeline mic;
//   mic.add(4800, 0, first_chunk);         // a stream's first chunk, at 100 ms
//   mic.add(std::nullopt, 0, next_chunk);  // right after it
//   for (auto& piece : mic.take(now, pauses)) send(piece);
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::audio {

// A stretch of positions [from, to).
struct TimelineSpan {
  std::int64_t from = 0;
  std::int64_t to = 0;
};

class SourceTimeline {
 public:
  // What is taken out: silence, then samples.
  struct Piece {
    std::uint64_t silence = 0;
    std::vector<float> samples;
  };

  // Places `silence` and then `samples` after what came before, or, with
  // `at` (the position of the first of them, for a stream's first chunk),
  // there: the time since the source's last sample is silence, and what
  // would go before it is dropped, so nothing moves what is already placed;
  // so is what would go before position 0, the recording's origin.
  void add(std::optional<std::int64_t> at, std::uint64_t silence, std::vector<float> samples);
  // Takes out what lies before `until`, less the parts inside `cuts`
  // (sorted, not overlapping), joined in order.
  std::vector<Piece> take(std::int64_t until, std::span<const TimelineSpan> cuts);

  // The position after the last sample placed.
  std::int64_t end() const { return end_; }
  // The position of the first one not taken out.
  std::int64_t taken_to() const { return taken_to_; }

 private:
  struct Run {
    std::int64_t at = 0;
    std::uint64_t silence = 0;
    std::vector<float> samples;
    std::int64_t end() const { return at + static_cast<std::int64_t>(silence + samples.size()); }
  };
  std::deque<Run> runs_;
  std::int64_t taken_to_ = 0;
  std::int64_t end_ = 0;
  std::int64_t next_ = 0;  // where the next chunk without a position goes
};

}  // namespace quorvel::audio
