/*
 * Lays one source's chunks end to end as runs of silence followed by samples, and hands them out
 * again up to a position. add appends only at end_ and take moves taken_to_ only forward, so the
 * runs stay contiguous. A run that `until` splits stays in front, with taken_to_ inside it.
 */
#include "audio/recording/source_timeline.h"

#include <algorithm>

namespace quorvel::audio {

void SourceTimeline::add(std::optional<std::int64_t> at, std::uint64_t silence, std::vector<float> samples) {
  // Where these go; what follows without a position goes after them, even
  // where they are dropped (before position 0).
  const std::int64_t from = at.value_or(next_);
  next_ = from + static_cast<std::int64_t>(silence + samples.size());
  if (from > end_) {
    silence += static_cast<std::uint64_t>(from - end_);
  } else if (from < end_) {
    // With end_ 1000, from 900, 40 of silence and 200 samples, the overlap of 100 uses up the
    // silence and 60 samples; the other 140 run from 1000 to 1140.
    std::uint64_t overlap = static_cast<std::uint64_t>(end_ - from);
    const std::uint64_t from_silence = std::min(overlap, silence);
    silence -= from_silence;
    overlap -= from_silence;
    const auto from_samples = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(overlap, samples.size()));
    samples.erase(samples.begin(), samples.begin() + from_samples);
  }
  if (silence == 0 && samples.empty()) return;
  runs_.push_back({end_, silence, std::move(samples)});
  end_ = runs_.back().end();
}

std::vector<SourceTimeline::Piece> SourceTimeline::take(std::int64_t until, std::span<const TimelineSpan> cuts) {
  std::vector<Piece> out;
  // [a, b) of `run`, kept: its silence, then its samples.
  auto keep = [&](Run& run, std::int64_t a, std::int64_t b) {
    const std::int64_t data_at = run.at + static_cast<std::int64_t>(run.silence);
    if (a < data_at) {
      const std::int64_t to = std::min(b, data_at);
      // A piece is silence before samples, so silence that follows samples needs a new piece.
      if (out.empty() || !out.back().samples.empty()) out.emplace_back();
      out.back().silence += static_cast<std::uint64_t>(to - a);
      a = to;
    }
    if (a >= b) return;
    if (out.empty()) out.emplace_back();
    out.back().samples.insert(out.back().samples.end(), run.samples.begin() + (a - data_at),
                              run.samples.begin() + (b - data_at));
  };
  while (!runs_.empty() && taken_to_ < until) {
    Run& run = runs_.front();
    const std::int64_t run_end = run.end();
    const std::int64_t stop = std::min(until, run_end);
    auto cut = std::find_if(cuts.begin(), cuts.end(), [&](const TimelineSpan& c) { return c.to > taken_to_; });
    // A run without silence does not qualify once a piece exists: its samples must join that
    // piece.
    if (taken_to_ == run.at && stop == run_end && (cut == cuts.end() || cut->from >= stop) &&
        (run.silence > 0 || out.empty())) {
      // The whole run, untouched: its samples go on as they are.
      out.push_back({run.silence, std::move(run.samples)});
    } else {
      std::int64_t at = taken_to_;
      // For a run 0 to 480, `until` 300 and a cut 100 to 200, the loop keeps 0 to 100 and the call
      // after it 200 to 300.
      for (; cut != cuts.end() && cut->from < stop; ++cut) {
        if (cut->from > at) keep(run, at, cut->from);
        at = std::max(at, cut->to);
        if (at >= stop) break;
      }
      if (at < stop) keep(run, at, stop);
    }
    taken_to_ = stop;
    if (stop == run_end) runs_.pop_front();
  }
  return out;
}

}  // namespace quorvel::audio
