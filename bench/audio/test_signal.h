// One second of a speech-like signal: a few tones under a syllable envelope,
// interleaved, each further channel a little quieter.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

inline std::vector<float> test_signal(std::uint32_t rate, std::size_t channels) {
  std::vector<float> out(rate * channels);
  for (std::size_t i = 0; i < rate; ++i) {
    double t = static_cast<double>(i) / rate;
    double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
    double v = 0.1 * envelope *
               (std::sin(2 * std::numbers::pi * 220 * t) + 0.5 * std::sin(2 * std::numbers::pi * 1250 * t) +
                0.25 * std::sin(2 * std::numbers::pi * 3100 * t));
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<float>(v * (1.0 - 0.2 * c));
  }
  return out;
}
