// get_ollama_models: the models installed on an Ollama server, read from its
// HTTP API (three attempts within an overall limit) or, when a local server
// does not answer, from the table that `ollama list` prints. Also a model's
// context size for the front end, and pulling and deleting models.
//
// Failures are the texts of OllamaListError. Where a text names the
// endpoint, its user-info and query are left out.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/provider_addresses.h"
#include "framework/app.h"
#include "json/record.h"
#include "llm/ollama/metadata.h"
#include "llm/ollama/ollama_records.h"

namespace quorvel::llm::ollama {

struct OllamaListError {
  enum class Kind { Timeout, Network, InvalidEndpoint, ServerError, NoModelsFound, ParseError };
  Kind kind;
  std::string text;  // the kind's full message

  static OllamaListError timeout(std::chrono::milliseconds limit);
  static OllamaListError network(std::string_view detail);
  static OllamaListError invalid_endpoint(std::string_view detail);
  static OllamaListError server_error(std::string_view detail);
  static OllamaListError no_models_found();
  static OllamaListError parse_error(std::string_view detail);
};

template <class T>
using OllamaListResult = Result<T, OllamaListError>;

struct OllamaListSettings {
  // Used when the caller names no endpoint.
  std::string default_endpoint = config::provider_addresses().base_url(LLMProvider::Ollama);
  // The whole listing, counted from the start, waits included.
  std::chrono::milliseconds overall_limit = std::chrono::seconds(5);
  // One attempt's exchange (cut to what remains of the overall limit).
  std::chrono::milliseconds attempt_limit = std::chrono::seconds(3);
  // After attempt 0 and after attempt 1.
  std::chrono::milliseconds first_retry_wait = std::chrono::milliseconds(300);
  std::chrono::milliseconds second_retry_wait = std::chrono::milliseconds(600);
  // `ollama list` is killed after this long.
  std::chrono::milliseconds cli_limit = std::chrono::seconds(10);
};

// The endpoint without user-info, query or fragment, for messages.
std::string endpoint_for_display(std::string_view endpoint);

// GET {base}/api/tags, base being the endpoint verbatim (even when empty) or
// the default one; at most three attempts, stopping early on a 404 or an
// invalid endpoint. The list may be empty. When `deadline` passes (during an
// attempt or a wait) the answer is the Timeout error.
OllamaListResult<std::vector<OllamaModelEntry>> list_ollama_models_http(
    const std::optional<std::string>& endpoint, const OllamaListSettings& settings = {},
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt, std::stop_token stop = {});

// `ollama list`, found on PATH only; a non-empty list or the error.
OllamaListResult<std::vector<OllamaModelEntry>> list_ollama_models_cli(const OllamaListSettings& settings = {});

// The `ollama list` table: the first line is skipped, a row needs four
// fields (name, id, size number, size unit), the rest is the modified text.
std::vector<OllamaModelEntry> parse_ollama_list_table(std::string_view output);

// The IPC command: never an empty list.
Result<std::vector<OllamaModelEntry>> get_ollama_models(const std::optional<std::string>& endpoint,
                                                        const OllamaListSettings& settings = {},
                                                        std::stop_token stop = {});

// The IPC command: the model's context size through one process-wide cache;
// 4000, with a warning, whenever the lookup fails.
uint64_t get_ollama_model_context(const std::string& model_name, const std::optional<std::string>& endpoint,
                                  const OllamaMetadataSettings& settings = {});

inline constexpr std::string_view kDownloadProgressEvent = "ollama-model-download-progress";
inline constexpr std::string_view kDownloadCompleteEvent = "ollama-model-download-complete";
inline constexpr std::string_view kDownloadErrorEvent = "ollama-model-download-error";

struct OllamaDownloadProgress {
  std::string model_name;
  uint32_t progress = 0;  // whole percent, 0 to 255
};

constexpr auto json_record(json::Tag<OllamaDownloadProgress>) {
  using T = OllamaDownloadProgress;
  return json::record("OllamaDownloadProgress", json::field("modelName", &T::model_name),
                      json::field("progress", &T::progress));
}

struct OllamaManageSettings {
  // Used when the caller names no endpoint.
  std::string default_endpoint = config::provider_addresses().base_url(LLMProvider::Ollama);
  // A pull waits this long for the reply head, and at most this long for
  // each piece of its stream; the whole pull has no bound, as a large model
  // may take hours.
  std::chrono::milliseconds pull_head_limit = std::chrono::seconds(600);
  std::chrono::milliseconds pull_stall_limit = std::chrono::seconds(600);
  // The longest line of the pull's report; a report line is a few hundred
  // bytes, so a longer one ends the pull as a broken stream.
  std::size_t pull_line_limit = std::size_t{1} << 20;
  // The whole delete exchange.
  std::chrono::milliseconds delete_limit = std::chrono::seconds(30);
};

// POST {base}/api/pull, relaying the streamed report as the download events
// until it ends. One pull per model name at a time; the name is free again
// before the answer, whatever the outcome.
Status pull_ollama_model(const framework::AppHandle& app, const std::string& model_name,
                         const std::optional<std::string>& endpoint, const OllamaManageSettings& settings = {});

// DELETE {base}/api/delete. Does not look at the pulls under way.
Status delete_ollama_model(const std::string& model_name, const std::optional<std::string>& endpoint,
                           const OllamaManageSettings& settings = {});

}  // namespace quorvel::llm::ollama
