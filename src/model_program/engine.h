// One model kept loaded across requests and the generation loop over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "summary_engine/sidecar_records.h"

struct llama_model;
struct llama_context;

namespace quorvel::model_program {

// Sampling values used where a request leaves one null: the library's own
// defaults for its samplers.
struct SamplingDefaults {
  static constexpr float kTemperature = 0.8f;
  static constexpr int32_t kTopK = 40;
  static constexpr float kTopP = 0.95f;
  static constexpr float kPresencePenalty = 0.0f;
  static constexpr float kFrequencyPenalty = 0.0f;
  static constexpr float kRepeatPenalty = 1.0f;
  static constexpr int32_t kPenaltyLastN = 64;
};

// Threads for evaluating a model of this many bytes: a small model is done
// before several threads have met at their barrier, and on a busy machine
// waiting for them costs far more than the work. Others get the library's
// default.
inline int32_t threads_for_model(uint64_t model_bytes, int32_t library_default) {
  constexpr uint64_t kSmallModelBytes = uint64_t{64} << 20;
  return model_bytes < kSmallModelBytes ? 1 : library_default;
}

class Engine {
 public:
  // `stop` is watched between two tokens and inside each evaluation.
  explicit Engine(const std::atomic<bool>& stop);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  summary_engine::Response generate(const summary_engine::SidecarRequest& request);

 private:
  Status use_model(const std::string& path);
  Status use_context(uint32_t n_ctx);
  void drop_context();

  const std::atomic<bool>& stop_;
  llama_model* model_ = nullptr;
  std::string model_path_;
  llama_context* context_ = nullptr;
  uint32_t context_request_ = 0;  // the size asked for; 0 is the model's own
};

}  // namespace quorvel::model_program
