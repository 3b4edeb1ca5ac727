/*
 * Checks the path a captured sample takes on its way to the pipeline's 48 kHz mono format:
 * down-mixing, high-pass filtering, loudness normalising with a peak limiter, and resampling.
 * Signals are computed here, and results are compared with hand-worked values, with an independent
 * libebur128 meter or with a second run of the same stage. The filter, the normaliser and
 * SincResampler carry state from call to call, so several tests feed one signal whole and in
 * pieces and expect the same samples. The resampler kernel is a setting shared by the whole
 * program, and the tests that change it put Best back at the end.
 */
#include "audio/audio_processing.h"

#include <ebur128.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "audio/sinc_resampler.h"
#include "base/log.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {

// The phase starts at zero and the sum is done in double, so a tone made at another rate describes
// the same wave at the same moments. The resampling test relies on this for its ideal output.
std::vector<float> sine(double freq, double amplitude, std::uint32_t rate, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * i / rate));
  return out;
}

// The fixed seed gives the same samples on each run, all within half of full scale.
std::vector<float> noise(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> out(n);
  for (float& x : out) x = dist(gen);
  return out;
}

// Gives the integrated loudness of the whole mono buffer, from a meter that is separate from the
// one inside the normaliser under test.
double measured_lufs(const std::vector<float>& samples, std::uint32_t rate) {
  ebur128_state* st = ebur128_init(1, rate, EBUR128_MODE_I);
  ebur128_add_frames_float(st, samples.data(), samples.size());
  double lufs = 0;
  ebur128_loudness_global(st, &lufs);
  ebur128_destroy(&st);
  return lufs;
}

// ---- down-mixing ----

TEST(DownmixTest, AveragesTheFirstTwoChannelsOfEachFrame) {
  struct Case {
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<float> out;
  };
  // A missing second channel counts as zero and the sum is still halved: the lone 0.5 at the end
  // gives 0.25, and the lone 0.7 of a three-channel frame gives 0.35. One channel passes through
  // unchanged.
  const Case cases[] = {
      {{0.2f, 0.4f, 1.0f, -1.0f}, 2, {0.3f, 0.0f}},
      {{0.1f, 0.3f, 0.9f, 0.5f, 0.7f, -0.9f}, 3, {0.2f, 0.6f}},  // third channel ignored
      {{0.2f, 0.4f, 0.6f, 0.8f, 0.5f}, 2, {0.3f, 0.7f, 0.25f}},   // trailing half frame
      {{0.1f, 0.3f, 0.5f, 0.7f}, 3, {0.2f, 0.35f}},               // trailing partial frame of 3
      {{0.25f, -0.5f}, 1, {0.25f, -0.5f}},
      {{}, 2, {}},
  };
  for (const Case& c : cases) {
    std::vector<float> got = downmix_to_mono(c.in, c.channels);
    ASSERT_EQ(got.size(), c.out.size()) << "channels=" << c.channels;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]) << i;
  }
}

// ---- high-pass filter ----

TEST(HighPassFilterTest, MicrophoneCoefficientAndStepResponse) {
  log::ScopedCapture capture;
  HighPassFilter filter(80.0f, 48000);
  // The coefficient is RC / (RC + dt). With RC = 1 / (2π * 80) = 0.0019894 s and dt = 1 / 48000 =
  // 0.0000208 s that is 0.98964.
  EXPECT_FLOAT_EQ(filter.alpha(), 0.9896366f);
  EXPECT_TRUE(logged(capture, "Initializing high-pass filter: cutoff=80Hz @ 48000Hz"));

  // After the first sample a constant input has no change left to pass, so the output decays by
  // alpha each time: 0.98964, then its square 0.97938, then its cube 0.96923. The first value
  // shows that the filter starts from a previous input of zero.
  std::vector<float> out = filter.process(std::vector<float>(4, 1.0f));
  const float expected[] = {0.9896366f, 0.9793807f, 0.9692309f, 0.9591864f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], expected[i], 2e-7f) << i;
}

TEST(HighPassFilterTest, SplitBuffersMatchOneContinuousBuffer) {
  std::vector<float> signal = noise(1000);
  HighPassFilter whole(80.0f, 48000);
  std::vector<float> expected = whole.process(signal);

  HighPassFilter split(80.0f, 48000);
  std::vector<float> got;
  // The cuts give pieces of 1, 332, 1, 665 and 1 samples. Single-sample pieces show that the
  // previous input and output survive from one call to the next.
  const std::size_t bounds[] = {0, 1, 333, 334, 999, 1000};
  for (std::size_t b = 0; b + 1 < std::size(bounds); ++b) {
    std::vector<float> part = split.process(std::span(signal).subspan(bounds[b], bounds[b + 1] - bounds[b]));
    got.insert(got.end(), part.begin(), part.end());
  }
  // The comparison is exact, since the same arithmetic must run in the same order however the
  // signal is cut.
  EXPECT_EQ(got, expected);
}

// ---- loudness normaliser ----

TEST(LoudnessNormalizerTest, RejectedMeterConfigurationIsReported) {
  // A sample rate of zero is refused by the meter, and create hands that back as an error value.
  auto made = LoudnessNormalizer::create(1, 0);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("Failed to create EBU R128 normalizer: ")) << made.error();
}

TEST(LoudnessNormalizerTest, LimiterDelaysByDMinusOneAndHoldsPeaksAtTheCeiling) {
  auto normalizer = LoudnessNormalizer::create(1, 48000);
  ASSERT_TRUE(normalizer) << normalizer.error();
  EXPECT_EQ(normalizer->delay_length(), 480u);

  // The buffer is longer than the 480-sample delay line, so the first inputs come out within this
  // same call. It is also far shorter than the 400 ms the meter needs, so the gain is still 1.0
  // and only the limiter acts.
  std::vector<float> in(600, 0.0f);
  in[0] = 1.5f;
  in[1] = -2.0f;
  in[2] = 0.5f;
  in[3] = -0.8912509f;
  std::vector<float> out = normalizer->process(in);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t k = 0; k < 479; ++k) ASSERT_EQ(out[k], 0.0f) << k;
  // The ceiling is 10^(-1/20) = 0.8912509, one decibel below full scale. Input 0 leaves at index
  // 479, and both 1.5 and -2.0 are brought down to the ceiling with their signs kept.
  EXPECT_NEAR(out[479], 0.8912509f, 1e-7f);
  EXPECT_NEAR(out[480], -0.8912509f, 1e-7f);
  // The quiet neighbour of two limited peaks comes out exactly as it went in, and so does the
  // sample that sits right at the ceiling. The limiter must therefore not spread its reduction
  // over nearby samples.
  EXPECT_EQ(out[481], 0.5f);
  EXPECT_EQ(out[482], -0.8912509f);
  EXPECT_EQ(out[483], 0.0f);
}

TEST(LoudnessNormalizerTest, SplitBuffersMatchOneBuffer) {
  // Loud enough for the limiter to work and long enough for gain changes.
  std::vector<float> signal = sine(997.0, 1.2, 48000, 40000);
  auto whole = LoudnessNormalizer::create(1, 48000);
  ASSERT_TRUE(whole);
  std::vector<float> expected = whole->process(signal);

  auto split = LoudnessNormalizer::create(1, 48000);
  std::vector<float> got;
  // The sizes lie just below, at and above the 480-sample delay and the 512-sample gain step,
  // where an error in carrying state over would show.
  const std::size_t sizes[] = {1, 7, 478, 479, 480, 481, 511, 512, 513, 1000, 2047};
  // The index n moves on only after the body, so the length taken and the step forward use the
  // same size. Six rounds of 6509 samples reach 39054; pieces of 1, 7 and 478 follow, and the last
  // 479 is cut to the 460 samples that remain.
  for (std::size_t start = 0, n = 0; start < signal.size(); start += sizes[n++ % std::size(sizes)]) {
    std::size_t len = std::min(sizes[n % std::size(sizes)], signal.size() - start);
    std::vector<float> part = split->process(std::span(signal).subspan(start, len));
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, expected);
  // Equal gains show that the loudness meter, too, ended in the same state.
  EXPECT_EQ(split->gain(), whole->gain());
}

// Feeds a steady tone one sample at a time, so the gain in force for every
// input sample is known.
struct ToneRun {
  std::vector<float> input;
  std::vector<float> output;
  std::vector<float> gain_after;  // gain once sample k was processed
};

// Passing one sample per call makes it possible to read the gain after each of them. A call
// returns as many samples as it was given, so at(0) holds the delayed output.
ToneRun run_tone(double amplitude, std::size_t n) {
  ToneRun run;
  run.input = sine(997.0, amplitude, 48000, n);
  auto normalizer = LoudnessNormalizer::create(1, 48000);
  EXPECT_TRUE(normalizer);
  for (float x : run.input) {
    std::vector<float> y = normalizer->process(std::span(&x, 1));
    run.output.push_back(y.at(0));
    run.gain_after.push_back(normalizer->gain());
  }
  return run;
}

TEST(LoudnessNormalizerTest, GainStepsTowardsMinus23Lufs) {
  struct Case {
    double lufs;
    double expected_gain;
  };
  // The gain is 10^((-23 - loudness) / 20). A tone at -33 needs 10 dB more, a factor of 3.1623,
  // and one at -13 needs 10 dB less, a factor of 0.31623.
  for (Case c : {Case{-33.0, 3.1623}, Case{-13.0, 0.31623}}) {
    // A sine's loudness is its RMS level; the meter confirms it.
    double amplitude = std::sqrt(2.0) * std::pow(10.0, c.lufs / 20.0);
    std::vector<float> tone = sine(997.0, amplitude, 48000, 48000);
    double lufs = measured_lufs(tone, 48000);
    // If the tone itself were off its level, the gain checks below would mean nothing, so the test
    // stops here.
    ASSERT_NEAR(lufs, c.lufs, 0.2) << "amplitude " << amplitude;

    // Two seconds give the gain time to settle. Both tones end near a peak of 0.1 after the gain,
    // well under the limiter's ceiling, which is what allows the exact product to be checked at
    // the end.
    ToneRun run = run_tone(amplitude, 96000);
    // The tight limit of 2% is against the loudness the meter measured; the looser 5% below is
    // against the nominal level.
    EXPECT_NEAR(run.gain_after.back(), std::pow(10.0, (-23.0 - lufs) / 20.0), 0.02 * c.expected_gain);
    EXPECT_NEAR(run.gain_after.back(), c.expected_gain, 0.05 * c.expected_gain);

    // 1.0 until the first 400 ms block; afterwards it moves only on every 512th sample.
    for (std::size_t k = 0; k < 19200; ++k) ASSERT_EQ(run.gain_after[k], 1.0f) << k;
    for (std::size_t k = 1; k < run.gain_after.size(); ++k) {
      if (run.gain_after[k] != run.gain_after[k - 1]) {
        // k counts from zero, so the 512th sample is k = 511 and k + 1 is the number to divide.
        ASSERT_EQ((k + 1) % 512, 0u) << k;
      }
    }
    // The first block is complete after 19200 samples. Index 19967 closes the 39th step of 512,
    // the second step to end after that block, and by then the gain must have moved.
    EXPECT_NE(run.gain_after[19967], 1.0f);

    // Output k is input k - 479 under the gain in force when it arrived.
    for (std::size_t k = 479; k < run.output.size(); ++k)
      ASSERT_EQ(run.output[k], run.input[k - 479] * run.gain_after[k - 479]) << k;
  }
}

// If silence counted as quiet speech, the gain would climb in each pause and the next words would
// come out too loud.
TEST(LoudnessNormalizerTest, SilenceAfterSpeechLeavesTheGainAlone) {
  auto normalizer = LoudnessNormalizer::create(1, 48000);
  ASSERT_TRUE(normalizer);
  normalizer->process(sine(997.0, 0.05, 48000, 96000));
  // Blocks reaching into the tone still count; pure silence is gated out.
  normalizer->process(std::vector<float>(48000, 0.0f));
  // The gain is read after one second of silence, longer than a 400 ms block, so no later block
  // can still contain part of the tone.
  float settled = normalizer->gain();
  normalizer->process(std::vector<float>(96000, 0.0f));
  EXPECT_EQ(normalizer->gain(), settled);
}

// ---- resampling ----

TEST(ResamplingStrategyTest, TableAndExactBoundaries) {
  struct Case {
    std::uint32_t from;
    std::size_t sinc_len;
    SincInterpolation interpolation;
    const char* name;
  };
  // The ratio is 48000 / from, and its limits are tested from both sides. 24000 gives exactly 2.0
  // and takes the top row, while 24001 gives 1.99992 and falls to the next. Likewise 95999 gives
  // just over 0.5 and 96000 exactly 0.5.
  const Case cases[] = {
      {8000, 512, SincInterpolation::Cubic, "High-quality upsampling"},
      {24000, 512, SincInterpolation::Cubic, "High-quality upsampling"},  // exactly 2.0
      {24001, 384, SincInterpolation::Cubic, "Moderate upsampling"},
      {32000, 384, SincInterpolation::Cubic, "Moderate upsampling"},  // exactly 1.5
      {32001, 256, SincInterpolation::Linear, "Small upsampling"},
      {44100, 256, SincInterpolation::Linear, "Small upsampling"},
      {88200, 384, SincInterpolation::Linear, "Moderate downsampling"},
      {95999, 384, SincInterpolation::Linear, "Moderate downsampling"},
      {96000, 512, SincInterpolation::Cubic, "Anti-aliased downsampling"},  // exactly 0.5
      {192000, 512, SincInterpolation::Cubic, "Anti-aliased downsampling"},
  };
  for (const Case& c : cases) {
    ResamplingStrategy s = resampling_strategy(48000.0 / c.from);
    EXPECT_EQ(s.sinc_len, c.sinc_len) << c.from;
    EXPECT_EQ(s.interpolation, c.interpolation) << c.from;
    EXPECT_EQ(s.name, c.name) << c.from;
    EXPECT_TRUE(s.description.starts_with(c.name)) << c.from;
    // The oversampling factor follows the filter length of the chosen strategy, while the cutoff
    // stays at 0.95 for each rate in the table.
    SincResamplerParams p = sinc_params_for(c.from, 48000, 512);
    EXPECT_EQ(p.oversampling_factor, c.sinc_len);
    EXPECT_EQ(p.f_cutoff, 0.95);
  }
  EXPECT_EQ(resampling_strategy(48000.0 / 44100).description, "Small upsampling (sinc_len=256, Linear)");
  EXPECT_EQ(resampling_strategy(2.0).description,
            "High-quality upsampling (sinc_len=512, Cubic interpolation)");
}

TEST(ResampleAudioTest, LogsTheStrategyAndTheLengths) {
  log::ScopedCapture capture;
  // 441 samples at 44100 Hz last 10 ms, which is exactly 480 samples at 48000 Hz. The ratio 1.088
  // is logged rounded to 1.09.
  std::vector<float> out = resample_audio(std::vector<float>(441, 0.1f), 44100, 48000);
  EXPECT_EQ(out.size(), 480u);
  EXPECT_TRUE(logged(capture, "Small upsampling: 44100Hz → 48000Hz (ratio: 1.09x)"));
  EXPECT_TRUE(logged(capture, "Resampling complete: 441 samples → 480 samples"));

  capture->clear();
  resample_audio(std::vector<float>(960, 0.1f), 96000, 48000);
  EXPECT_TRUE(logged(capture, "Anti-aliased downsampling: 96000Hz → 48000Hz (ratio: 0.50x)"));
}

TEST(ResampleAudioTest, EmptyEqualAndImpossibleRates) {
  log::ScopedCapture capture;
  // Empty input returns before anything is logged.
  EXPECT_TRUE(resample_audio({}, 44100, 48000).empty());
  EXPECT_TRUE(capture->records().empty());

  std::vector<float> signal = noise(100);
  EXPECT_EQ(resample_audio(signal, 48000, 48000), signal);

  // A rate that cannot be resampled gives back the input untouched and reports the failure in the
  // log, so a caller cannot tell it from the return value alone.
  EXPECT_EQ(resample_audio(signal, 0, 48000), signal);
  EXPECT_TRUE(logged(capture, "Resampling failed: "));
  EXPECT_TRUE(logged(capture, ", returning original audio"));
}

TEST(ResampleAudioTest, SineKeepsItsFrequencyAndLevel) {
  struct Case {
    std::uint32_t from;
    std::uint32_t to;
  };
  for (Case c : {Case{44100, 48000}, Case{48000, 44100}, Case{16000, 48000}, Case{96000, 48000},
                 Case{22050, 48000}, Case{32000, 48000}, Case{48000, 8000}, Case{44101, 48000}}) {
    std::size_t n = c.from / 4;  // 250 ms
    std::vector<float> out = resample_audio(sine(1000.0, 0.5, c.from, n), c.from, c.to);
    // Division rounded up: 5512 samples at 22050 Hz make 11998.9 at 48000 Hz, so 11999 are
    // expected.
    std::size_t expected_len = (static_cast<std::uint64_t>(n) * c.to + c.from - 1) / c.from;
    ASSERT_EQ(out.size(), expected_len) << c.from << "->" << c.to;

    // The ideal tone starts at phase zero like the input, so a shift in time counts as an error as
    // much as a wrong level does.
    std::vector<float> ideal = sine(1000.0, 0.5, c.to, out.size());
    std::size_t edge = out.size() / 5;  // the filter sees silence near the ends
    double err = 0, ref = 0;
    for (std::size_t i = edge; i + edge < out.size(); ++i) {
      err += (out[i] - ideal[i]) * (out[i] - ideal[i]);
      ref += ideal[i] * ideal[i];
    }
    // The error's RMS must stay below 1% of the tone's. One fifth of the output is left out at
    // each end, so for 12000 samples the middle 7200 are compared.
    EXPECT_LT(std::sqrt(err / ref), 0.01) << c.from << "->" << c.to;
  }
}

TEST(SincResamplerTest, ChunksAgreeWithOneRunOverTheWholeInput) {
  for (std::uint32_t from : {44100u, 32000u, 96000u, 11025u}) {
    std::vector<float> signal = noise(512 * 20, from);
    auto whole = SincResampler::create(sinc_params_for(from, 48000, signal.size()));
    ASSERT_TRUE(whole) << whole.error();
    std::vector<float> expected;
    // process_last also flushes the tail, so this run is the longer one and holds the full result.
    ASSERT_TRUE(whole->process_last(signal, expected));

    auto chunked = SincResampler::create(sinc_params_for(from, 48000, 512));
    ASSERT_TRUE(chunked);
    std::vector<float> got;
    std::size_t outputs_after_first = 0;
    for (std::size_t i = 0; i < signal.size(); i += 512) {
      ASSERT_TRUE(chunked->process(std::span(signal).subspan(i, 512), got));
      if (i == 0) outputs_after_first = got.size();
    }
    // The stream lags the input by half a filter; what it has produced is
    // the one-shot result.
    double ratio = 48000.0 / from;
    // At 44100 Hz the filter has 256 taps, so half is 128. The first chunk gives about (512 - 128)
    // * 1.0884 = 418 samples and all twenty about (10240 - 128) * 1.0884 = 11006.
    std::size_t half = sinc_params_for(from, 48000, 512).sinc_len / 2;
    EXPECT_NEAR(static_cast<double>(got.size()), (signal.size() - half) * ratio, 2.0) << from;
    EXPECT_NEAR(static_cast<double>(outputs_after_first), (512.0 - half) * ratio, 2.0) << from;
    ASSERT_LE(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-6f) << from << " @" << i;
  }
}

// Kernels may round differently, so a small difference is allowed. A kernel this processor lacks
// is skipped, and the Generic result serves as the reference.
TEST(SincResamplerTest, EveryInstructionSetGivesTheSameOutput) {
  using detail::ResamplerKernel;
  std::vector<float> signal = noise(4000, 3);
  // 44100 and 96000 filter per phase, 44101 interpolates the tables per output.
  for (std::uint32_t from : {44100u, 96000u, 44101u}) {
    // Generic must be set again for each rate, because the loop below leaves another kernel
    // selected.
    detail::set_resampler_kernel(ResamplerKernel::Generic);
    std::vector<float> reference = resample_audio(signal, from, 48000);
    for (ResamplerKernel kernel : {ResamplerKernel::Avx2, ResamplerKernel::Avx512}) {
      if (!detail::resampler_kernel_available(kernel)) continue;
      detail::set_resampler_kernel(kernel);
      std::vector<float> got = resample_audio(signal, from, 48000);
      ASSERT_EQ(got.size(), reference.size());
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], reference[i], 1e-5f) << from << " kernel " << static_cast<int>(kernel) << " @" << i;
    }
  }
  // The selection outlives this test, so the default is put back for those that run after it.
  detail::set_resampler_kernel(ResamplerKernel::Best);
}

// Every output bit of a streamed run, as the resampler gave it before its
// per-phase filters were laid out in the order they are read: any change to
// the filters or the arithmetic changes a fingerprint. Per instruction set,
// since each sums in an order of its own.
TEST(SincResamplerTest, StreamsGiveTheRecordedOutputsBitForBit) {
  using detail::ResamplerKernel;
  struct Case {
    ResamplerKernel kernel;
    std::uint32_t from;
    std::size_t chunk;
    std::size_t outputs;
    std::uint64_t fingerprint;
  };
  const Case cases[] = {
      {ResamplerKernel::Generic, 44100, 512, 156457, 0xd58559a164308115},
      {ResamplerKernel::Generic, 44100, 441, 156341, 0x8dda6e0adb7ad020},
      {ResamplerKernel::Generic, 16000, 512, 430848, 0xfb16d66594793b41},
      {ResamplerKernel::Generic, 32000, 1024, 214752, 0x1ddf79952086a654},
      {ResamplerKernel::Generic, 96000, 512, 71808, 0xeec4a5fbc372af00},
      {ResamplerKernel::Generic, 44101, 512, 156453, 0x4a94d239f3f07f51},  // tables interpolated per output
      {ResamplerKernel::Generic, 11025, 441, 624806, 0xe014152a57f35740},
      {ResamplerKernel::Avx2, 44100, 512, 156457, 0x9cc90f80b68505a0},
      {ResamplerKernel::Avx2, 16000, 512, 430848, 0x2e28d2e5831cb9f4},
      {ResamplerKernel::Avx2, 44101, 512, 156453, 0x8c372f6d939f092c},
      {ResamplerKernel::Avx512, 44100, 512, 156457, 0xf734282d4b6bc9f5},
      {ResamplerKernel::Avx512, 16000, 512, 430848, 0x2e28d2e5831cb9f4},
      {ResamplerKernel::Avx512, 44101, 512, 156453, 0x37c9c9daeedf72aa},
  };
  // The recorded fingerprints belong to exactly this signal. Another seed, range or length would
  // change them all.
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> dist(-0.7f, 0.7f);
  std::vector<float> signal(48000 * 3);
  for (float& x : signal) x = dist(gen);
  for (const Case& c : cases) {
    if (!detail::resampler_kernel_available(c.kernel)) continue;
    detail::set_resampler_kernel(c.kernel);
    auto rs = SincResampler::create(sinc_params_for(c.from, 48000, c.chunk));
    ASSERT_TRUE(rs);
    std::vector<float> out;
    // Only whole chunks are fed and nothing is flushed. For 16000 Hz that is 281 chunks, or 143872
    // samples; less half of the 512-tap filter and times 3, this gives the 430848 outputs in the
    // table.
    for (std::size_t i = 0; i + c.chunk <= signal.size(); i += c.chunk)
      ASSERT_TRUE(rs->process(std::span(signal).subspan(i, c.chunk), out));
    std::uint64_t fingerprint = 1469598103934665603ull;  // FNV-1a over the output bits
    // Each step takes in a whole 32-bit sample rather than one byte. Working on the bits tells
    // apart values that compare equal, such as 0.0 and -0.0.
    for (float y : out) fingerprint = (fingerprint ^ std::bit_cast<std::uint32_t>(y)) * 1099511628211ull;
    EXPECT_EQ(out.size(), c.outputs) << c.from << " in " << c.chunk << ", kernel " << static_cast<int>(c.kernel);
    EXPECT_EQ(fingerprint, c.fingerprint) << c.from << " in " << c.chunk << ", kernel " << static_cast<int>(c.kernel);
  }
  detail::set_resampler_kernel(ResamplerKernel::Best);
}

TEST(SincResamplerTest, RejectsWrongChunksAndRunsAfterTheEnd) {
  // A chunk size of zero and an odd filter length are both refused when the resampler is made,
  // before any audio is taken.
  EXPECT_FALSE(SincResampler::create(sinc_params_for(44100, 48000, 0)));
  SincResamplerParams odd = sinc_params_for(44100, 48000, 512);
  odd.sinc_len = 255;
  EXPECT_FALSE(SincResampler::create(odd));

  auto rs = SincResampler::create(sinc_params_for(44100, 48000, 512));
  ASSERT_TRUE(rs);
  std::vector<float> out;
  // A chunk of the wrong size is refused as a whole: nothing is written to the output, and the
  // resampler still accepts the correct chunk that follows.
  auto wrong = rs->process(std::vector<float>(441), out);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "expected a chunk of 512 frames, got 441");
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(rs->process_last(std::vector<float>(512), out));
  EXPECT_EQ(out.size(), 558u);  // ceil(512 * 48000 / 44100)
  // process_last ends the stream, so even a chunk of the right size is refused afterwards.
  EXPECT_FALSE(rs->process(std::vector<float>(512), out));
}

}  // namespace
}  // namespace quorvel::audio
