// A windowed-sinc resampler for mono f32 audio with a fixed input chunk.
//
//   auto rs = TRY(SincResampler::create(sinc_params_for(44100, 48000, 512)));
//   std::vector<float> out;
//   TRY(rs.process(chunk_of_512, out));   // appends about 557 samples
//
// Output sample j lies at input time j * from_rate / to_rate exactly (the
// position is kept as a fraction of integers, so it never drifts). Its filter
// is interpolated (linearly or cubically) between the two or four nearest of
// `oversampling_factor` sinc tables per input sample. The stream starts in
// silence, so the first outputs are aligned with the first input sample; an
// output is produced once the input reaches half a filter length past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::audio {

enum class SincInterpolation { Linear, Cubic };

// How a rate ratio (output rate / input rate) is resampled.
struct ResamplingStrategy {
  std::size_t sinc_len;
  SincInterpolation interpolation;
  std::string_view name;         // e.g. "Small upsampling"
  std::string_view description;  // e.g. "Small upsampling (sinc_len=256, Linear)"
};

// The strategy table: ratio >= 2 | [1.5, 2) | (1, 1.5) | (0.5, 1) | <= 0.5.
ResamplingStrategy resampling_strategy(double ratio);

struct SincResamplerParams {
  std::uint32_t from_rate = 0;
  std::uint32_t to_rate = 0;
  std::size_t chunk_size = 0;  // input frames per run
  std::size_t sinc_len = 0;    // taps per output sample; even
  std::size_t oversampling_factor = 0;
  double f_cutoff = 0.95;  // fraction of the lower of the two Nyquist frequencies
  SincInterpolation interpolation = SincInterpolation::Linear;
};

// The strategy table's sinc length and interpolation, an oversampling factor
// equal to the sinc length and a cut-off of 0.95.
SincResamplerParams sinc_params_for(std::uint32_t from_rate, std::uint32_t to_rate,
                                    std::size_t chunk_size);

namespace detail {
// The instruction set the dot products use; resamplers created afterwards
// take the chosen one (Best: the widest this processor has). For tests.
enum class ResamplerKernel { Best, Generic, Avx2, Avx512 };
bool resampler_kernel_available(ResamplerKernel kernel);
void set_resampler_kernel(ResamplerKernel kernel);
}  // namespace detail

class SincResampler {
 public:
  static Result<SincResampler> create(const SincResamplerParams& params);

  SincResampler(SincResampler&&) noexcept;
  SincResampler& operator=(SincResampler&&) noexcept;
  ~SincResampler();

  double ratio() const;
  std::size_t chunk_size() const;

  // Resamples exactly chunk_size() frames and appends the output to `out`;
  // the filter history carries over to the next call.
  Status process(std::span<const float> chunk, std::vector<float>& out);

  // As process(), then ends the stream: the input is taken as silent after
  // the chunk, so `out` receives every sample up to the end of the input
  // (ceil(frames * ratio) in total for the whole stream). Later calls fail.
  Status process_last(std::span<const float> chunk, std::vector<float>& out);

 private:
  struct State;
  explicit SincResampler(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::audio
