// The voice-activity session every recording's pipeline creates: an ONNX
// Runtime session on the voice-activity model built into the program. It is
// created (so the runtime and model must load) but never run.
//
// ONNX Runtime is loaded at run time from $ORT_DYLIB_PATH, else by the
// loader's default search path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"

namespace quorvel::audio {

inline constexpr const char* kVadTarget = "app_lib::audio::vad";
inline constexpr const char* kOrtDylibPathVariable = "ORT_DYLIB_PATH";
inline constexpr const char* kOrtDefaultLibrary = "libonnxruntime.so.1";

// The model bytes compiled into the program.
std::span<const unsigned char> vad_model_bytes();

struct VadConfig {
  std::uint32_t sample_rate = 16000;
  std::chrono::milliseconds redemption_time{400};
  std::chrono::milliseconds min_speech_time{250};
  float positive_speech_threshold = 0.5f;
  float negative_speech_threshold = 0.35f;
  std::chrono::milliseconds pre_speech_pad{100};
  std::chrono::milliseconds post_speech_pad{100};
};

class VadSession {
 public:
  // Fails with ONNX Runtime's text (a library that cannot be loaded included).
  static Result<VadSession> create(std::span<const unsigned char> model, const VadConfig& config);

  VadSession(VadSession&&) noexcept;
  VadSession& operator=(VadSession&&) noexcept;
  ~VadSession();

  const VadConfig& config() const;

 private:
  struct Impl;
  explicit VadSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class VadProcessor {
 public:
  static constexpr std::uint32_t kVadSampleRate = 16000;
  static constexpr std::size_t kFrameSize = 480;

  // input_rate: the pipeline's rate; redemption_ms: the session's
  // redemption time.
  static Result<VadProcessor> create(std::uint32_t input_rate, std::uint32_t redemption_ms);

  std::uint32_t input_rate() const { return input_rate_; }
  std::size_t frame_size() const { return frame_size_; }
  const VadSession& session() const { return session_; }

 private:
  VadProcessor(VadSession session, std::uint32_t input_rate);

  VadSession session_;
  std::uint32_t input_rate_;
  std::size_t frame_size_ = kFrameSize;
  std::vector<float> buffer_;
};

}  // namespace quorvel::audio
