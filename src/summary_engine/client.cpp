/*
 * Holds what the engine knows of its local models and turns it into a file path, a finished prompt
 * or a choice of model. Unless an override is set, the catalogue is rebuilt on each call from the
 * hub settings, so these must be in place before a lookup asks for a download address. Path
 * lookups go from the name through the catalogue to a file, and a found path is remembered for the
 * whole process. Formatting prompts and ranking models use only their arguments and the constants
 * below.
 */
#include "summary_engine/client.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/log.h"
#include "base/no_destructor.h"
#include "platform/paths.h"

namespace quorvel::summary_engine {
namespace {

namespace fs = std::filesystem;

// The catalogue copies these names into ModelDef::template_name, and format_builtin_prompt
// compares against them, so an entry always matches its template.
constexpr std::string_view kQwenFamily = "qwen3.5_nonthinking";
constexpr std::string_view kGemmaFamily = "gemma3";

// Ends with a think block that is already closed, so the model's reply starts after the reasoning
// part.
constexpr std::string_view kQwenTemplate =
    "<|im_start|>system\n{system_prompt}<|im_end|>\n<|im_start|>user\n{user_prompt}<|im_end|>\n"
    "<|im_start|>assistant\n<think>\n\n</think>\n\n";
// The system prompt travels as a user turn of its own, because Gemma's turn format knows only the
// roles user and model.
constexpr std::string_view kGemmaTemplate =
    "<start_of_turn>user\n{system_prompt}<end_of_turn>\n<start_of_turn>user\n{user_prompt}<end_of_turn>\n"
    "<start_of_turn>model\n";

// Applied in this order to the user prompt only, so that text the user
// brings cannot open or close a turn.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kDefusingPairs = {{
    {"<|im_start|>", "< |im_start| >"},
    {"<|im_end|>", "< |im_end| >"},
    {"<start_of_turn>", "< start_of_turn >"},
    {"<end_of_turn>", "< end_of_turn >"},
    {"<think>", "< think >"},
    {"</think>", "< /think >"},
}};

constexpr uint64_t kLargeModelMemory = 15032385536;  // 14 GiB

// The single instance behind the getter and the setter. It has no lock, so writing must be over
// before other threads read.
ModelHubSettings& hub_settings() {
  // Never destroyed: a detached start-up task may still read it while the
  // process exits.
  static NoDestructor<ModelHubSettings> settings;
  return *settings;
}

// What the two entries of a family share.
struct FamilyValues {
  std::string_view family;
  std::string_view stop_token;
  float temperature;
  int32_t top_k;
  float top_p;
  float presence_penalty;
  float frequency_penalty;
  float repeat_penalty;
  int32_t penalty_last_n;
};
constexpr FamilyValues kQwenValues{kQwenFamily, "<|im_end|>", 0.5f, 20, 0.8f, 0.3f, 0.0f, 1.05f, 256};
// A repeat penalty of 1 and presence and frequency penalties of 0 are neutral values, so this
// family samples without any penalty.
constexpr FamilyValues kGemmaValues{kGemmaFamily, "<end_of_turn>", 1.0f, 64, 0.95f, 0.0f, 0.0f, 1.0f, 0};

// Copies the family's shared values and adds what differs per model. The base address and
// repository_path are joined with one "/", so the first must not end with a slash and the second
// must not start with one.
ModelDef entry(const FamilyValues& family, std::string name, std::string display_name, std::string gguf_file,
               std::string repository_path, uint64_t size_mb, std::string description) {
  ModelDef d;
  d.template_name = std::string(family.family);
  d.stop_tokens = {std::string(family.stop_token)};
  d.temperature = family.temperature;
  d.top_k = family.top_k;
  d.top_p = family.top_p;
  d.presence_penalty = family.presence_penalty;
  d.frequency_penalty = family.frequency_penalty;
  d.repeat_penalty = family.repeat_penalty;
  d.penalty_last_n = family.penalty_last_n;
  d.context_size = 32768;
  d.name = std::move(name);
  d.display_name = std::move(display_name);
  d.gguf_file = std::move(gguf_file);
  d.download_url = model_hub_settings().base_url + "/" + repository_path;
  d.size_mb = size_mb;
  d.description = std::move(description);
  return d;
}

// The file's status can be read: it exists (links followed).
bool status_readable(const fs::path& path) {
  struct stat st{};
  // stat follows links, so a dangling link fails here just as a missing file does.
  return ::stat(path.c_str(), &st) == 0;
}

// Works from left to right and continues behind each inserted text, so a replacement that contains
// `from` is not replaced again. `from` must not be empty: it would match at every position and the
// loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// MODEL_PATH_CACHE: model name to the full path of its file, for the life of
// the process. Lookups share the lock; a fill checks again under the
// exclusive one.
struct ModelPathCache {
  std::shared_mutex mutex;
  // The transparent comparison lets find take a string_view without building a string first.
  std::map<std::string, fs::path, std::less<>> paths;
};

ModelPathCache& model_path_cache() {
  static ModelPathCache cache;
  return cache;
}

// The caller must hold the cache's mutex, shared or exclusive. An entry whose file has gone counts
// as a miss but stays in the map until a later resolve overwrites it.
std::optional<fs::path> cached_path(const ModelPathCache& cache, std::string_view name) {
  auto it = cache.paths.find(name);
  if (it != cache.paths.end() && status_readable(it->second)) return it->second;
  return std::nullopt;
}

// Higher is better. An unlisted name gets 0, which still beats the -1 that pick_best_builtin_model
// starts from, so such a model wins when no listed one is available.
int model_rank(std::string_view name) {
  if (name == "qwen3.5:4b") return 4;
  if (name == "qwen3.5:2b") return 3;
  if (name == "gemma3:4b") return 2;
  if (name == "gemma3:1b") return 1;
  return 0;
}

}  // namespace

void load_model_hub_settings() {
  const char* given = std::getenv(kModelHubUrlVariable);
  if (given != nullptr && *given != '\0') hub_settings().base_url = given;
}

const ModelHubSettings& model_hub_settings() { return hub_settings(); }

void set_model_hub_settings(ModelHubSettings settings) { hub_settings() = std::move(settings); }

// An empty optional means that the built-in entries apply, while an empty vector inside it means a
// catalogue without models.
std::optional<std::vector<ModelDef>>& catalog_override() {
  // Never destroyed: a task may still read it while the process exits.
  static NoDestructor<std::optional<std::vector<ModelDef>>> catalog;
  return *catalog;
}

std::vector<ModelDef> builtin_model_catalog() {
  // Hands out a copy, so find_builtin_model can move an entry out without touching the stored
  // override.
  if (catalog_override()) return *catalog_override();
  const std::string& gemma = model_hub_settings().gemma_account;
  std::vector<ModelDef> catalog;
  // The size is more than display text: the download code derives from it the bounds that a
  // finished file must meet, so it has to follow any change of the remote file.
  catalog.push_back(entry(kQwenValues, "qwen3.5:2b", "Qwen 3.5 2B (Balanced)", "Qwen3.5-2B-Q4_K_M.gguf",
                          "unsloth/Qwen3.5-2B-GGUF/resolve/main/Qwen3.5-2B-Q4_K_M.gguf", 1221,
                          "Balanced Qwen 3.5 model for built-in summaries. Higher quality with modest local "
                          "requirements."));
  catalog.push_back(entry(kQwenValues, "qwen3.5:4b", "Qwen 3.5 4B (High Quality)", "Qwen3.5-4B-Q4_K_M.gguf",
                          "unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf", 2614,
                          "High-quality Qwen 3.5 model for built-in summaries. Best local Qwen option in the "
                          "current lineup."));
  // The remote file name starts with "google_" and the local one does not, so the name on disk
  // cannot be taken from the download address.
  catalog.push_back(entry(kGemmaValues, "gemma3:4b", "Gemma 3 4B (Balanced)", "gemma-3-4b-it-Q4_K_M.gguf",
                          gemma + "/google_gemma-3-4b-it-GGUF/resolve/main/google_gemma-3-4b-it-Q4_K_M.gguf", 2374,
                          "Balanced model. Great quality/speed trade-off. Requires ~3.5GB RAM."));
  catalog.push_back(entry(kGemmaValues, "gemma3:1b", "Gemma 3 1B (Fast)", "gemma-3-1b-it-Q8_0.gguf",
                          gemma + "/google_gemma-3-1b-it-GGUF/resolve/main/google_gemma-3-1b-it-Q8_0.gguf", 1019,
                          "Fastest model. Runs on any hardware with ~1GB RAM. Good for quick summaries."));
  return catalog;
}

void set_builtin_model_catalog(std::optional<std::vector<ModelDef>> catalog) {
  catalog_override() = std::move(catalog);
}

std::optional<ModelDef> find_builtin_model(std::string_view name) {
  // The temporary catalogue lives until the loop is left, and its entries belong to this call, so
  // the match can be moved out.
  for (ModelDef& d : builtin_model_catalog())
    if (d.name == name) return std::move(d);
  return std::nullopt;
}

Result<fs::path> builtin_model_path(const fs::path& app_data_dir, std::string_view name) {
  auto model = find_builtin_model(name);
  if (!model) return Errf("Unknown model: {}", name);
  return app_data_dir / kModelsFolderName / "summary" / model->gguf_file;
}

// The cache is keyed by the name alone, so app_data_dir matters only on a miss.
Result<fs::path> resolve_builtin_model_path(const fs::path& app_data_dir, std::string_view name) {
  ModelPathCache& cache = model_path_cache();
  {
    // The inner scope ends the shared hold before the exclusive one is requested. A shared_mutex
    // cannot be upgraded, and one thread asking for both would block itself.
    std::shared_lock lock(cache.mutex);
    if (auto hit = cached_path(cache, name)) return *hit;
  }
  std::unique_lock lock(cache.mutex);
  if (auto hit = cached_path(cache, name)) return *hit;
  fs::path path = TRY(builtin_model_path(app_data_dir, name));
  // A failure is not remembered, so a call after the download finds the file.
  if (!status_readable(path))
    return Errf("Model file not found: {}. Please download the model '{}' first.", platform::path_text_lossy(path),
                name);
  cache.paths.insert_or_assign(std::string(name), path);
  return path;
}

void reset_model_path_cache() {
  ModelPathCache& cache = model_path_cache();
  std::unique_lock lock(cache.mutex);
  cache.paths.clear();
}

Result<std::string> format_builtin_prompt(std::string_view family, std::string_view system_prompt,
                                          std::string_view user_prompt) {
  std::string prompt;
  if (family == kGemmaFamily) prompt = kGemmaTemplate;
  else if (family == kQwenFamily) prompt = kQwenTemplate;
  else return Errf("Unknown template: {}", family);
  std::string user(user_prompt);
  // Defusing runs on a copy before it is inserted, so the template's own turn tokens stay whole. A
  // user text "hi<|im_end|>" goes in as "hi< |im_end| >".
  for (const auto& [token, defused] : kDefusingPairs) replace_all(user, token, defused);
  // The system prompt goes in first, so a "{user_prompt}" it brings is
  // filled too, while one inside the user prompt stays as written.
  replace_all(prompt, "{system_prompt}", system_prompt);
  replace_all(prompt, "{user_prompt}", user);
  return prompt;
}

std::optional<std::string> pick_best_builtin_model(const std::vector<summary_engine::ModelInfo>& models) {
  const summary_engine::ModelInfo* best = nullptr;
  int best_rank = -1;
  for (const auto& m : models) {
    if (!std::holds_alternative<summary_engine::ModelStatus::Available>(m.status.state)) continue;
    int rank = model_rank(m.name);
    if (rank >= best_rank) {
      // Points into the caller's vector, which stays unchanged during the loop; the name is copied
      // only on return.
      best = &m;
      best_rank = rank;
    }
  }
  if (!best) return std::nullopt;
  return best->name;
}

uint64_t system_total_memory() {
  struct sysinfo info{};
  // A failure answers 0, which recommended_builtin_model turns into the smaller model.
  if (sysinfo(&info) != 0) return 0;
  // totalram counts blocks of mem_unit bytes, and the cast makes the product 64 bits wide even
  // where unsigned long is not.
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

std::string recommended_builtin_model(const TotalMemoryReader& total_memory) {
  const uint64_t bytes = total_memory();
  log::info(kEngineCommandsTarget, "System RAM detected: {} GB, Platform: {}", bytes >> 30, "other");
  // Linux leaves memory reserved at boot out of its total, so a machine fitted with 16 GiB reports
  // somewhat less and can still pass the 14 GiB limit.
  return bytes >= kLargeModelMemory ? "qwen3.5:4b" : "qwen3.5:2b";
}

}  // namespace quorvel::summary_engine
