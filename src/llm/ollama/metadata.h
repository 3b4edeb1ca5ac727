// The context window of a model served by an Ollama server: asked of the
// server (POST /api/show), read from the model's metadata, its Modelfile or a
// table of model families, and kept in a cache its user owns.
//
// 4000 stands for "nothing found" in each reader and is the last default, so
// a reader answering exactly 4000 counts as having found nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/provider_addresses.h"
#include "json/value.h"

namespace quorvel::llm::ollama {

inline constexpr uint64_t kUnknownContextSize = 4000;

struct OllamaModelMetadata {
  std::string name;            // as asked
  std::string family;          // as the server reports it (maybe empty)
  std::string parameter_size;  // as the server reports it; "unknown" in the fallback record
  uint64_t context_size = 0;   // tokens
  friend bool operator==(const OllamaModelMetadata&, const OllamaModelMetadata&) = default;
};

// Answers keyed "<model>::<endpoint as given>" or "<model>::default", fresh
// for the time to live after they were stored. Copies share one map; nothing
// is ever removed, a later successful lookup replaces an entry.
class OllamaMetadataCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit OllamaMetadataCache(std::chrono::milliseconds time_to_live = std::chrono::seconds(300),
                               Now now = &Clock::now);

  static std::string key(std::string_view model_name, const std::optional<std::string>& endpoint);

  std::optional<OllamaModelMetadata> fresh(const std::string& key) const;
  void store(const std::string& key, OllamaModelMetadata metadata) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct OllamaMetadataSettings {
  // Used when the caller names no endpoint.
  std::string default_endpoint = config::provider_addresses().base_url(LLMProvider::Ollama);
  // The whole exchange, from connecting until the body has been read.
  std::chrono::milliseconds request_limit = std::chrono::seconds(5);
};

// The model's metadata from the cache or the server. A given endpoint is used
// verbatim with "/api/show" appended. A non-2xx reply gives the fallback
// record (cached too); request and decoding failures are errors, not cached.
// No lock is held while the request runs.
Result<OllamaModelMetadata> fetch_ollama_model_metadata(const OllamaMetadataCache& cache,
                                                        const std::string& model_name,
                                                        const std::optional<std::string>& endpoint,
                                                        const OllamaMetadataSettings& settings = {});

// "<family>.context_length", "<family>.context_size", "context_length",
// "context_size": the first that holds a non-negative JSON integer, or 4000.
uint64_t context_length_from_model_info(const std::map<std::string, json::Value, std::less<>>& model_info,
                                        std::string_view family);

// The first "PARAMETER num_ctx N" of a Modelfile, or 4000.
uint64_t parse_modelfile_num_ctx(std::string_view modelfile);

// The family table's size for the first family name found in the lower-cased
// text (a plain substring test), or 4000.
uint64_t ollama_family_default_context(std::string_view text);

}  // namespace quorvel::llm::ollama
