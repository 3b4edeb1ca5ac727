// Gated integrated loudness (EBU R 128 / ITU-R BS.1770) of a stream, for the
// microphone's normaliser. It reproduces libebur128's integrated mode with
// its histogram, operation for operation and in the same order, so every
// value it reports is the one that library reports for the same samples;
// tests hold it to that. What it does differently is only where the time
// goes: the filter state stays in registers, the 400 ms block energy decides
// a histogram bin from per-100 ms partial sums unless it falls too close to a
// bin edge, and the loudness is worked out once per new block.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::audio {

class LoudnessMeter {
 public:
  static constexpr std::size_t kBins = 1000;

  // Empty where the library refuses the configuration too: no channels,
  // more than 64, or a rate outside 16 Hz .. 2.8224 MHz.
  static std::optional<LoudnessMeter> create(std::uint32_t channels, std::uint32_t sample_rate);

  // Interleaved frames; a trailing partial frame is not read.
  void add_frames(std::span<const float> interleaved);

  // LUFS of everything added so far; minus infinity before the first block
  // above the absolute gate.
  double loudness_global();

  // Counts blocks entered into the histogram, so a caller can tell whether a
  // query could give anything new.
  std::uint64_t blocks() const { return blocks_; }

  // ---- one channel, for a caller that runs the filter inside its own loop ----
  //
  //   MonoRun run = meter.begin_mono();    // n <= meter.frames_to_block()
  //   for (i < n) run.ring[i] = run.step(x[i]);
  //   meter.end_mono(run, n);
  struct MonoRun {
    double a1, a2, a3, a4, b0, b1, b2, b3, b4;
    double v1, v2, v3, v4;
    double* ring;

    double step(double x) {
      double v0 = x - a1 * v1 - a2 * v2 - a3 * v3 - a4 * v4;
      double y = b0 * v0 + b1 * v1 + b2 * v2 + b3 * v3 + b4 * v4;
      v4 = v3;
      v3 = v2;
      v2 = v1;
      v1 = v0;
      return y;
    }
  };
  std::size_t frames_to_block() const { return needed_frames_; }
  MonoRun begin_mono() const;
  void end_mono(const MonoRun& run, std::size_t frames);

 private:
  LoudnessMeter(std::uint32_t channels, std::uint32_t sample_rate);

  // The library's filter over `frames` frames, into the ring at its index.
  void filter(const float* src, std::size_t frames);
  // Moves the ring index on by `frames`; enters a block when one is complete.
  void advance(std::size_t frames);
  void enter_block();
  double exact_block_energy() const;

  std::uint32_t channels_;
  std::size_t samples_in_100ms_;
  std::size_t ring_frames_;
  std::size_t needed_frames_;
  std::size_t ring_index_ = 0;  // in samples, as the library keeps it
  std::array<double, 5> a_{};
  std::array<double, 5> b_{};
  std::vector<std::array<double, 5>> v_;
  std::vector<double> weight_;  // per channel; 0 for a channel left out
  std::vector<double> ring_;
  // Sum of squares of each 100 ms segment of the ring, by channel.
  std::vector<double> segment_energy_;

  std::array<std::uint64_t, kBins> histogram_{};
  std::bitset<kBins> used_bins_;
  std::uint64_t blocks_ = 0;       // entered into the histogram
  std::uint64_t blocks_seen_ = 0;  // including those below the gate
  std::uint64_t loudness_blocks_ = ~std::uint64_t{0};
  double loudness_ = 0.0;
};

namespace detail {
// Decides every block's bin from its exact energy, as the library does; for
// tests of that path.
void set_exact_block_energy(bool always);
}  // namespace detail

}  // namespace quorvel::audio
