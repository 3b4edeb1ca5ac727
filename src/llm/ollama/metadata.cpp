/*
 * Finds how many tokens of context an Ollama model has and remembers the answer per model and
 * endpoint. fetch_ollama_model_metadata looks in the cache, then asks the server, then lets
 * context_size_of try model_info, the Modelfile and the family table in that order. A refused
 * request takes its size from the family table alone. The cache's mutex is held for one lookup or
 * insertion at a time, so two callers that miss on the same key both send a request and the later
 * store wins.
 */
#include "llm/ollama/metadata.h"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <re2/re2.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/unicode.h"
#include "json/json.h"
#include "llm/ollama/ollama.h"
#include "llm/ollama/ollama_records.h"
#include "net/http.h"

namespace quorvel::llm::ollama {
namespace {

constexpr std::string_view kMetadataTarget = "app_lib::ollama::metadata";

struct FamilyRow {
  std::string_view family;
  uint64_t context_size;
};

// The order matters because the first row found in the text wins. "codellama:7b" also contains
// "llama", so with those two rows swapped it would get 4096 in place of 16384.
constexpr std::array<FamilyRow, 8> kFamilies = {{{"codellama", 16384},
                                                 {"llama", 4096},
                                                 {"mistral", 8192},
                                                 {"phi", 2048},
                                                 {"qwen", 8192},
                                                 {"gemma", 8192},
                                                 {"deepseek", 16384},
                                                 {"neural-chat", 4096}}};

// An empty optional, not 4000, marks a miss, so context_size_of can tell a table hit from the last
// default and log only the hit.
std::optional<uint64_t> family_row(std::string_view text) {
  const std::string lower = unicode::to_lower(text);
  for (const auto& row : kFamilies)
    if (lower.find(row.family) != std::string::npos) return row.context_size;
  return std::nullopt;
}

const RE2& num_ctx_pattern() {
  // Compiled once, on first use. The match is case-sensitive and unanchored: "PARAMETER num_ctx
  // 8192" anywhere in the text captures "8192", a lower-case "parameter" does not match.
  static const RE2 pattern(R"(PARAMETER\s+num_ctx\s+(\d+))");
  return pattern;
}

OllamaModelMetadata fallback_record(const std::string& model_name) {
  // "llama3:8b" gives the family "llama3". Without a colon find answers npos and substr keeps the
  // whole name.
  OllamaModelMetadata record{model_name, model_name.substr(0, model_name.find(':')), "unknown",
                             ollama_family_default_context(model_name)};
  log::warn(kMetadataTarget, "Using fallback metadata for {}: context_size={}", model_name, record.context_size);
  return record;
}

uint64_t context_size_of(const OllamaShowResponse& shown, const std::string& model_name) {
  // model_info comes first, so a Modelfile's num_ctx counts only when model_info holds no usable
  // size: 131072 there and num_ctx 8192 give 131072.
  if (uint64_t size = context_length_from_model_info(shown.model_info, shown.details.family);
      size != kUnknownContextSize)
    return size;
  if (uint64_t size = parse_modelfile_num_ctx(shown.modelfile); size != kUnknownContextSize) return size;
  // The model name is searched only when the server reports no family. A reported family that is
  // not in the table ends in 4000, even if the name would have matched a row.
  const std::string& searched = shown.details.family.empty() ? model_name : shown.details.family;
  if (auto size = family_row(searched)) {
    log::info(kMetadataTarget, "No num_ctx in modelfile for {}, using family-based default: {} tokens", model_name,
              *size);
    return *size;
  }
  return kUnknownContextSize;
}

}  // namespace

// The state that copies of a cache have in common. The mutex guards entries; time_to_live and now
// are set in the constructor and only read afterwards, so store can call now before it takes the
// lock.
struct OllamaMetadataCache::Shared {
  struct Entry {
    OllamaModelMetadata metadata;
    Clock::time_point stored;
  };
  std::chrono::milliseconds time_to_live;
  Now now;
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, Entry> entries;
};

OllamaMetadataCache::OllamaMetadataCache(std::chrono::milliseconds time_to_live, Now now)
    : shared_(std::make_shared<Shared>()) {
  shared_->time_to_live = time_to_live;
  shared_->now = std::move(now);
}

std::string OllamaMetadataCache::key(std::string_view model_name, const std::optional<std::string>& endpoint) {
  // An endpoint given as an empty string makes "llama3::", a different key from the
  // "llama3::default" of an absent one.
  return quorvel::format("{}::{}", model_name, endpoint ? std::string_view(*endpoint) : std::string_view("default"));
}

std::optional<OllamaModelMetadata> OllamaMetadataCache::fresh(const std::string& key) const {
  std::shared_lock lock(shared_->mutex);
  auto found = shared_->entries.find(key);
  if (found == shared_->entries.end()) return std::nullopt;
  // The end of the time to live is exclusive: with 300 s an entry is served at 299 s and refused
  // at 300 s. A time to live of zero therefore never gives a hit.
  if (shared_->now() - found->second.stored >= shared_->time_to_live) return std::nullopt;
  // Copied out while the shared lock is still held, since a store may replace the entry as soon as
  // it is released.
  return found->second.metadata;
}

void OllamaMetadataCache::store(const std::string& key, OllamaModelMetadata metadata) const {
  const auto now = shared_->now();
  std::unique_lock lock(shared_->mutex);
  shared_->entries.insert_or_assign(key, Shared::Entry{std::move(metadata), now});
}

uint64_t context_length_from_model_info(const std::map<std::string, json::Value, std::less<>>& model_info,
                                        std::string_view family) {
  // The family's own keys are tried before the general ones, so for "llama" the key
  // "llama.context_length" beats a plain "context_length".
  const std::array<std::string, 4> candidates = {quorvel::format("{}.context_length", family),
                                                 quorvel::format("{}.context_size", family), "context_length",
                                                 "context_size"};
  for (const auto& candidate : candidates) {
    auto found = model_info.find(candidate);
    // A key that is present but holds another type, such as a string, is passed over and the next
    // candidate gets its turn.
    if (found == model_info.end() || !found->second.is_u64()) continue;
    log::info(kMetadataTarget, "Found context size in model_info[{}]: {} tokens", candidate, found->second.as_u64());
    return found->second.as_u64();
  }
  return kUnknownContextSize;
}

uint64_t parse_modelfile_num_ctx(std::string_view modelfile) {
  std::string digits;
  if (RE2::PartialMatch(re2::StringPiece(modelfile.data(), modelfile.size()), num_ctx_pattern(), &digits)) {
    // Digits that parse_u64 refuses end in the same default as a missing line; a later PARAMETER
    // line is not tried.
    if (auto value = ascii::parse_u64(digits)) return *value;
  }
  log::debug(kMetadataTarget, "num_ctx not found in modelfile, using default {}", kUnknownContextSize);
  return kUnknownContextSize;
}

uint64_t ollama_family_default_context(std::string_view text) {
  return family_row(text).value_or(kUnknownContextSize);
}

Result<OllamaModelMetadata> fetch_ollama_model_metadata(const OllamaMetadataCache& cache,
                                                        const std::string& model_name,
                                                        const std::optional<std::string>& endpoint,
                                                        const OllamaMetadataSettings& settings) {
  const std::string key = OllamaMetadataCache::key(model_name, endpoint);
  if (auto cached = cache.fresh(key)) {
    log::debug(kMetadataTarget, "Cache hit for model {}: context_size={}", model_name, cached->context_size);
    return std::move(*cached);
  }
  log::info(kMetadataTarget, "Fetching metadata for model: {}", model_name);

  // Binds to the caller's string or the settings' string without a copy; both outlive the request.
  const std::string& base = endpoint ? *endpoint : settings.default_endpoint;
  json::Value body = json::Object{{"name", model_name}, {"verbose", true}};
  auto sent = net::send({.method = "POST",
                         .url = base + "/api/show",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = json::to_text(body),
                         .timeout = settings.request_limit});
  if (!sent) {
    const net::Error& e = sent.error();
    if (e.kind == net::ErrorKind::Timeout) return Errf("Request timed out while fetching metadata for {}", model_name);
    if (e.kind == net::ErrorKind::Connect)
      return Errf("Cannot connect to {}. Ollama server may not be running.", endpoint_for_display(base));
    return Errf("Network error: {}", e.message);
  }

  OllamaModelMetadata metadata;
  if (sent->status() < 200 || sent->status() > 299) {
    metadata = fallback_record(model_name);
  } else {
    auto text = sent->read_all();
    // This return and the ones above it leave before the store, so the next call asks the server
    // again.
    if (!text) return Errf("Failed to parse API response: {}", text.error().message);
    auto shown = ollama_show_response_from_json(*text);
    if (!shown) return Errf("Failed to parse API response: {}", net::peer_excerpt(shown.error()));
    metadata = {model_name, shown->details.family, shown->details.parameter_size, context_size_of(*shown, model_name)};
  }
  // Stores a copy, because the record is still returned below.
  cache.store(key, metadata);
  return metadata;
}

}  // namespace quorvel::llm::ollama
