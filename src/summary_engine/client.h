// What the built-in engine knows of the models it can run: the catalogue of
// four models, where their files live (with a process-wide cache of resolved
// paths), their two prompt formats, the ranking of downloaded models and the
// recommendation from the machine's memory size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "summary_engine/sidecar_records.h"

namespace quorvel::summary_engine {

// The log target of the local engine's commands and of its client.
inline constexpr std::string_view kEngineCommandsTarget = "app_lib::summary::summary_engine::commands";

// The folder of the application data folder that holds the built-in models
// (in its "summary" folder).
inline constexpr const char* kModelsFolderName = "models";

// One catalogue entry; a plain value that callers own.
struct ModelDef {
  std::string name;  // catalogue key, e.g. "qwen3.5:2b"
  std::string display_name;
  std::string gguf_file;  // file name inside the models folder
  std::string template_name;  // prompt family: "qwen3.5_nonthinking" or "gemma3"
  std::string download_url;
  std::vector<std::string> stop_tokens;
  float temperature = 0;
  int32_t top_k = 0;
  float top_p = 0;
  float presence_penalty = 0;
  float frequency_penalty = 0;
  float repeat_penalty = 0;
  int32_t penalty_last_n = 0;
  std::string description;
  uint64_t size_mb = 0;  // expected file size, MB of 2^20 bytes
  uint32_t context_size = 0;
};

// Where the model files are downloaded from. The base address carries no
// trailing "/"; QUORVEL_MODEL_HUB_URL replaces it for a run of the program.
struct ModelHubSettings {
  std::string base_url = "https://huggingface.co";
  // The community account that publishes the GGUF builds of the Gemma models.
  std::string gemma_account = "bartowski";
};

inline constexpr const char* kModelHubUrlVariable = "QUORVEL_MODEL_HUB_URL";

// Reads QUORVEL_MODEL_HUB_URL (when set and not empty) once at start, before
// other threads run; afterwards the settings are only read.
void load_model_hub_settings();
const ModelHubSettings& model_hub_settings();
// For tests; not safe while other threads build catalogues.
void set_model_hub_settings(ModelHubSettings settings);

// The four entries in catalogue order, built afresh on every call.
std::vector<ModelDef> builtin_model_catalog();
// For tests (a model with the expected size of a small test file): the
// entries every lookup uses in place of the built-in ones; none restores
// those. Not safe while other threads build catalogues.
void set_builtin_model_catalog(std::optional<std::vector<ModelDef>> catalog);
// Exact, case-sensitive match on the name.
std::optional<ModelDef> find_builtin_model(std::string_view name);

// app_data_dir/models/summary/<gguf_file>, whether or not it exists;
// "Unknown model: {}" for a name outside the catalogue.
Result<std::filesystem::path> builtin_model_path(const std::filesystem::path& app_data_dir, std::string_view name);
// The path of the model's existing file, through the process-wide cache.
Result<std::filesystem::path> resolve_builtin_model_path(const std::filesystem::path& app_data_dir,
                                                         std::string_view name);
// Empties the process-wide path cache; for tests.
void reset_model_path_cache();

// The prompt of a family with special tokens in the user prompt defused;
// "Unknown template: {}" for another family name.
Result<std::string> format_builtin_prompt(std::string_view family, std::string_view system_prompt,
                                          std::string_view user_prompt);

// The name of the best-ranked available entry; of equal ranks the later one.
std::optional<std::string> pick_best_builtin_model(const std::vector<summary_engine::ModelInfo>& models);

// The machine's total physical memory in bytes.
using TotalMemoryReader = std::function<uint64_t()>;
uint64_t system_total_memory();
// "qwen3.5:4b" from 14 GiB of memory on, else "qwen3.5:2b".
std::string recommended_builtin_model(const TotalMemoryReader& total_memory = system_total_memory);

}  // namespace quorvel::summary_engine
