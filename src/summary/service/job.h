// The background job behind one summary request: it settles the provider,
// key, endpoint, sizes, languages, template and cached English pass, runs
// the summary processor and records the outcome in the meeting's
// summary_processes row (completed, failed or cancelled), renames the
// meeting after the summary's title and queues the summary for the sync.
//
//   summary::summary_background_job(app, pool, request, {.processor = generate_summary_markdown});
//
// Nothing is answered to the starter; the row, the title, the sync queue and
// the log are the outcome. Logs under "app_lib::summary::service".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "database/pool.h"
#include "database/repositories/user_template.h"
#include "framework/app.h"
#include "platform/keychain.h"
#include "platform/paths.h"
#include "summary/language_detection.h"
#include "summary/processor/processor.h"
#include "summary/templates/loader.h"

namespace quorvel::summary {

inline constexpr std::string_view kInterruptedSummaryError =
    "Summary generation was interrupted by an application restart";

struct SummaryJobRequest {
  std::string meeting_id{};
  std::string text{};
  // The provider string exactly as the client sent it.
  std::string model{};
  std::string model_name{};
  std::string custom_prompt{};
  std::string template_id{};
  // Already trimmed; none when the client sent none.
  std::optional<std::string> summary_language{};
};

// An Ollama model's context size in tokens, or an error text.
using OllamaContextLookup =
    std::function<Result<uint64_t>(const std::optional<std::string>& endpoint, std::string_view model)>;

struct SummaryJobServices {
  // generate_summary_markdown in the product.
  SummaryProcessor processor;
  // Unset: Ollama jobs size to the fixed 4000 without asking the server.
  OllamaContextLookup ollama_context{};
  const platform::Paths* paths = &platform::system_paths();
  platform::Keychain* keychain = &platform::default_keychain();
  database::TemplateLoader template_loader = [](std::string_view id) { return load_template(id); };
  const LanguageDetector* detector = &default_language_detector();
  // The client settings handed to the processor: defaults for every job.
  llm::LlmClientSettings client{};
};

void summary_background_job(const framework::AppHandle& app, const database::Pool& pool, SummaryJobRequest request,
                            const SummaryJobServices& services);

// Logs the failure, marks the row "failed" and puts the previous result back.
void fail_summary_process(const database::Pool& pool, std::string_view meeting_id, std::string_view error);

// At start-up: every row still "PENDING" belongs to a job that died with the
// previous run; each is failed as fail_summary_process does. Answers the
// count, or the database error.
Result<uint64_t> fail_interrupted_summary_jobs(const database::Pool& pool);

}  // namespace quorvel::summary
