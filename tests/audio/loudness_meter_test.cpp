// Our loudness meter and the microphone chain built on it, held to
// libebur128 and to the normaliser as it was built on that library: every
// sample and every loudness query must come out bit for bit the same.
#include "audio/loudness_meter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_processing.h"
#include "audio/library_normalizer.h"

namespace quorvel::audio {
namespace {

// Passages a microphone delivers, `seconds` long in all: speech-like tones at
// several levels, loud noise past full scale, digital silence straight after
// sound (long enough for the meter's filter to decay into denormals), noise
// near the gate, and values down to denormals.
std::vector<float> varied_signal(std::uint32_t rate, std::size_t channels, double seconds, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const std::size_t frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out(frames * channels);
  struct Passage {
    double seconds;
    int kind;  // 0 tones, 1 noise, 2 silence, 3 tiny
    double level;
  };
  const Passage passages[] = {{2.5, 0, 0.3},  {1.5, 1, 1.6},  {1.2, 2, 0.0},   {1.0, 1, 0.001},
                              {0.7, 3, 1e-38}, {2.0, 0, 0.01}, {0.9, 2, 0.0},   {0.6, 3, 1e-44},
                              {1.8, 0, 0.9},   {1.1, 1, 3e-4}, {0.45, 0, 0.05}, {0.35, 2, 0.0},
                              {0.5, 1, 0.2},  {4.0, 2, 0.0}};
  std::size_t i = 0, p = 0;
  while (i < frames) {
    const Passage& passage = passages[p++ % std::size(passages)];
    std::size_t end = std::min(frames, i + static_cast<std::size_t>(passage.seconds * rate));
    for (; i < end; ++i) {
      double t = static_cast<double>(i) / rate;
      for (std::size_t c = 0; c < channels; ++c) {
        double v = 0.0;
        if (passage.kind == 0) {
          double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.7 * t);
          v = passage.level * envelope *
              (std::sin(2 * std::numbers::pi * (180 + 40 * c) * t) + 0.4 * std::sin(2 * std::numbers::pi * 1330 * t) +
               0.2 * unit(gen));
        } else if (passage.kind == 1 || passage.kind == 3) {
          v = passage.level * unit(gen);
        }
        out[i * channels + c] = static_cast<float>(v);
      }
    }
  }
  return out;
}

// Callback sizes that fall on and beside every boundary the code splits at.
const std::size_t kCallbackSizes[] = {480, 441, 1, 511, 512, 513, 4799, 7, 960, 2048, 4800, 333};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(LoudnessMeterTest, EveryQueryMatchesTheLibrary) {
  struct Case {
    std::uint32_t channels;
    std::uint32_t rate;
    bool exact;  // every block's bin from its exact energy
  };
  const Case cases[] = {{1, 48000, false}, {1, 44100, false}, {1, 48000, true}, {1, 44100, true},
                        {2, 48000, false}, {5, 44100, false}, {6, 48000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels at " << c.rate << (c.exact ? ", exact" : ""));
    detail::set_exact_block_energy(c.exact);
    const std::vector<float> signal = varied_signal(c.rate, c.channels, c.channels == 1 ? 40.0 : 12.0, c.rate);
    auto meter = LoudnessMeter::create(c.channels, c.rate);
    ASSERT_TRUE(meter);
    reference::LibraryMeter library(c.channels, c.rate);
    std::size_t queries = 0, finite = 0;
    for (std::size_t at = 0, n = 0; at < signal.size(); ++n) {
      std::size_t len = std::min(kCallbackSizes[n % std::size(kCallbackSizes)] * c.channels, signal.size() - at);
      std::span<const float> part = std::span(signal).subspan(at, len);
      meter->add_frames(part);
      ASSERT_TRUE(library.add_frames(part.data(), len / c.channels));
      at += len;
      double want = library.global();
      double got = meter->loudness_global();
      ASSERT_TRUE(same_bits(got, want)) << "after " << at << " samples: " << got << " vs " << want;
      ++queries;
      if (std::isfinite(want)) ++finite;
    }
    EXPECT_GT(finite, queries / 2);
  }
  detail::set_exact_block_energy(false);
}

TEST(LoudnessMeterTest, RefusesWhatTheLibraryRefuses) {
  EXPECT_FALSE(LoudnessMeter::create(0, 48000));
  EXPECT_FALSE(LoudnessMeter::create(65, 48000));
  EXPECT_FALSE(LoudnessMeter::create(1, 0));
  EXPECT_FALSE(LoudnessMeter::create(1, 2822401));
  EXPECT_TRUE(LoudnessMeter::create(64, 8000));
  EXPECT_TRUE(LoudnessMeter::create(1, 2822400));
}

// The microphone chain, high-pass and normaliser, run in turn and in one
// pass, and the normaliser on its own, against the library-built normaliser.
TEST(LoudnessNormalizerTest, ChainMatchesTheLibraryBuiltNormaliserSampleForSample) {
  struct Case {
    std::uint32_t channels;
    std::uint32_t rate;
  };
  std::size_t limited = 0;
  for (Case c : {Case{1, 48000}, Case{1, 44100}, Case{2, 48000}}) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels at " << c.rate);
    const std::vector<float> signal = varied_signal(c.rate, c.channels, c.channels == 1 ? 40.0 : 10.0, 11 + c.rate);
    HighPassFilter library_filter(80.0f, c.rate), split_filter(80.0f, c.rate), fused_filter(80.0f, c.rate);
    reference::LibraryNormalizer library(c.channels, c.rate), library_alone(c.channels, c.rate);
    auto split = LoudnessNormalizer::create(c.channels, c.rate);
    auto fused = LoudnessNormalizer::create(c.channels, c.rate);
    auto alone = LoudnessNormalizer::create(c.channels, c.rate);
    ASSERT_TRUE(split && fused && alone);
    for (std::size_t at = 0, n = 0; at < signal.size(); ++n) {
      std::size_t len = std::min(kCallbackSizes[n % std::size(kCallbackSizes)] * c.channels, signal.size() - at);
      std::span<const float> part = std::span(signal).subspan(at, len);
      const std::vector<float> want = library.process(library_filter.process(part));
      const std::vector<float> want_alone = library_alone.process(part);
      const struct {
        const char* name;
        std::vector<float> want, got;
      } runs[] = {{"in turn", want, split->process(split_filter.process(part))},
                  {"one pass", want, fused->process(part, fused_filter)},
                  {"normaliser alone", want_alone, alone->process(part)}};
      for (const auto& run : runs) {
        ASSERT_EQ(run.got.size(), len) << run.name;
        for (std::size_t i = 0; i < len; ++i)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(run.got[i]), std::bit_cast<std::uint32_t>(run.want[i]))
              << run.name << ", sample " << at + i << ": " << run.got[i] << " vs " << run.want[i];
      }
      for (float y : want) limited += std::abs(y) == LoudnessNormalizer::kPeakCeiling;
      ASSERT_EQ(split->gain(), library.gain()) << "after " << at + len;
      ASSERT_EQ(fused->gain(), library.gain()) << "after " << at + len;
      ASSERT_EQ(alone->gain(), library_alone.gain()) << "after " << at + len;
      at += len;
    }
  }
  EXPECT_GT(limited, 0u);
}

}  // namespace
}  // namespace quorvel::audio
