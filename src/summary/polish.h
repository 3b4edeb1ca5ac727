// Transcript polishing: a meeting's segments go to the summary model in small
// batches, one request after another, and the corrected texts are stored in
// transcripts.polished in one transaction once every batch lined up with its
// segments; otherwise nothing is stored. The recognised text never changes.
//
// Expected obstacles (no segments, no model, not paired, a failed or
// unusable reply) answer an "unavailable" object, not an IPC error. A run
// cannot be cancelled; each request is bounded by the chat call's limits.
// Logs go to "app_lib::summary::polish".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/manager.h"
#include "framework/app.h"
#include "json/value.h"
#include "llm/client.h"
#include "platform/keychain.h"
#include "summary/polish_records.h"

namespace quorvel::summary {

inline constexpr std::size_t kPolishBatchMaxSegments = 25;
// Unicode scalar values of segment text per batch.
inline constexpr std::size_t kPolishBatchMaxChars = 6000;

// Consecutive segments in transcript order: a view into the meeting's rows.
using PolishBatch = std::span<const PolishSegmentRow>;

// Cuts the segments, in order, into batches of at most 25 segments and 6000
// characters of text; a longer segment forms a batch of its own.
std::vector<PolishBatch> cut_polish_batches(const std::vector<PolishSegmentRow>& segments);

// The system prompt of every batch (864 bytes).
std::string_view polish_system_prompt();

// The user prompt of one batch: its segments as one compact JSON array
// (non-ASCII text unescaped) between the fixed instruction lines. The JSON
// writer cannot fail, so neither can this.
std::string build_polish_prompt(PolishBatch batch);

// The items of a reply: think blocks stripped; the whole text as an array of
// items, else an object's "segments", "results" or "polished" array (the
// first that reads as items).
Result<std::vector<PolishedItem>> parse_polished_items(std::string_view reply);

// The items unchanged when they are exactly the batch's ids, in any order.
Result<std::vector<PolishedItem>> validate_polished_batch(PolishBatch batch, std::vector<PolishedItem> items);

// One exchange with the model; the real one is generate_llm_completion.
using PolishChat = std::function<Result<std::string>(const llm::LlmCompletionRequest&)>;

struct PolishEnvironment {
  platform::Keychain* keychain = nullptr;  // none: the process's credential store
  PolishChat chat{};                       // none: the real chat call
};

// The body of api_polish_transcript: {"count","polished":true}, an
// unavailable object, or an error text. `count` is the number of rows the
// writes changed.
Result<json::Value> polish_transcript(const framework::AppHandle& app, const database::Pool& pool,
                                      std::string_view meeting_id, const PolishEnvironment& env = {});

Result<json::Value> api_polish_transcript(framework::AppHandle app, std::shared_ptr<database::AppState> state,
                                          std::string meeting_id);

// Sets every polished text of the meeting back to NULL:
// {"cleared":true,"count": rows changed}.
Result<json::Value> api_clear_polished(framework::AppHandle app, std::shared_ptr<database::AppState> state,
                                       std::string meeting_id);

}  // namespace quorvel::summary
