/*
 * Turns an Ollama server's JSON replies into records and the installed-model list into display
 * entries. A body goes through ollama_api_response_from_json, then map_ollama_models, which
 * renders each size with format_byte_size; the last two functions write entries back out as JSON.
 */
#include "llm/ollama/ollama_records.h"

#include <limits>

#include "base/format.h"

namespace quorvel::llm::ollama {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = kKiB * 1024;
constexpr int64_t kGiB = kMiB * 1024;

}  // namespace

Result<OllamaApiResponse> ollama_api_response_from_json(std::string_view body) {
  return json::from_text<OllamaApiResponse>(body);
}

Result<OllamaShowResponse> ollama_show_response_from_json(std::string_view body) {
  return json::from_text<OllamaShowResponse>(body);
}

std::string format_byte_size(int64_t bytes) {
  // The unit is chosen before rounding: 1536 gives "1.5 KB", while 1048575, one byte short of a
  // megabyte, gives "1024.0 KB".
  if (bytes < kKiB) return quorvel::format("{} B", bytes);
  auto n = static_cast<double>(bytes);
  if (bytes < kMiB) return quorvel::format("{:.1f} KB", n / static_cast<double>(kKiB));
  if (bytes < kGiB) return quorvel::format("{:.1f} MB", n / static_cast<double>(kMiB));
  return quorvel::format("{:.1f} GB", n / static_cast<double>(kGiB));
}

std::string format_byte_size(uint64_t bytes) {
  // A size beyond the signed range must not wrap into a negative count.
  if (bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return quorvel::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  // The cast keeps its value, since larger counts have already returned.
  return format_byte_size(static_cast<int64_t>(bytes));
}

// Keeps the server's order and duplicates. An entry's id is the reply's `model` text, and the
// strings are moved out of the by-value argument.
std::vector<OllamaModelEntry> map_ollama_models(std::vector<OllamaApiModel> models) {
  std::vector<OllamaModelEntry> entries;
  entries.reserve(models.size());
  for (auto& m : models) {
    entries.push_back({std::move(m.name), std::move(m.model), format_byte_size(m.size), std::move(m.modified_at)});
  }
  return entries;
}

void ollama_model_entry_to_json(const OllamaModelEntry& entry, std::string& out) {
  json::Writer w(out);
  json::write(w, entry);
}

std::string ollama_model_entries_to_json(const std::vector<OllamaModelEntry>& entries) {
  return json::to_text(entries);
}

}  // namespace quorvel::llm::ollama
