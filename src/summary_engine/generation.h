// One completion with a built-in model through the local model program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "summary_engine/client.h"

namespace quorvel::summary_engine {

// The catalogue entry's sampling values within the bounds the program accepts.
struct SamplingValues {
  float temperature = 0;
  int32_t top_k = 0;
  float top_p = 1;
  float presence_penalty = 0;
  float frequency_penalty = 0;
  float repeat_penalty = 1;
  int32_t penalty_last_n = 0;
};
SamplingValues sanitize_sampling(const ModelDef& model);

// The completion text as the program returned it, or the failure's text. A
// token that cannot be stopped (default) counts as none.
Result<std::string> generate_with_builtin_ai(std::string_view model_name, std::string_view system_prompt,
                                             std::string_view user_prompt, std::stop_token cancel,
                                             const std::filesystem::path& app_data_dir);

}  // namespace quorvel::summary_engine
