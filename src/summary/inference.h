// Meeting context inference: one model pass over a stored meeting proposes a
// title, a meeting type, names for unnamed speaker labels, decisions and
// action items. The text side (transcript lines, fitting them into the
// model's window, the prompts, taking the JSON object out of the reply and
// vetting it) is pure; the run reads the meeting, asks the model once and
// stores a fresh InferredDoc.
//
//   auto lines = build_transcript_lines(rows, names);
//   auto sent = truncate_transcript_lines(lines.text, budget);
//   ... system and user prompts, the model call ...
//   auto doc = normalize_inferred_doc(TRY(extract_json_object(reply)), sent.text, lines.speakers, ...);
//
// Nothing the model says is taken on its word: an evidence quote must occur
// verbatim in the text sent, a speaker name in it ignoring case. Characters
// are Unicode scalar values. Logs go to "app_lib::summary::inference".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/manager.h"
#include "database/models.h"
#include "framework/app.h"
#include "json/value.h"
#include "llm/client.h"
#include "llm/ollama/metadata.h"
#include "platform/keychain.h"
#include "records/speaker_names.h"
#include "summary/inferred_context.h"

namespace quorvel::summary {

inline constexpr std::size_t kInferredTitleMaxChars = 80;
inline constexpr std::size_t kInferredItemMaxChars = 200;
inline constexpr std::size_t kEvidenceQuoteMaxChars = 500;
inline constexpr std::size_t kInferredItemsMax = 25;
inline constexpr double kInferenceTokensPerChar = 0.35;

// One speaker label of the transcript, in order of first appearance.
struct SpeakerLabelEntry {
  std::string label;    // trimmed
  std::string display;  // speaker_display_name of the label
  bool named = false;   // the speaker-name map has the label
  friend bool operator==(const SpeakerLabelEntry&, const SpeakerLabelEntry&) = default;
};

struct TranscriptLines {
  std::string text;  // "display: text" or the text alone, one line per row
  std::vector<SpeakerLabelEntry> speakers;
};

// Rows in the order given; only `transcript` and `speaker` are read.
TranscriptLines build_transcript_lines(const std::vector<database::TranscriptRow>& rows, const SpeakerNames& names);

struct FittedTranscript {
  std::string text;
  bool truncated = false;
};

// The text unchanged while ceil(chars * 0.35) fits the budget; otherwise the
// leading whole lines within floor(budget / 0.35) characters (each counted
// with its line feed), joined by line feeds, or the first that many
// characters when no line fits.
FittedTranscript truncate_transcript_lines(std::string_view text, uint64_t token_budget);

// The 20-line system prompt; `unnamed_displays` are the labels the model may
// name, quoted as they are.
std::string build_inference_system_prompt(const std::vector<std::string>& unnamed_displays);
std::string build_inference_user_prompt(std::string_view text, bool truncated);

// The first JSON object among: a fenced body, the whole reply, the slice
// from its first "{" to its last "}" (think blocks removed first). Error:
// "the model did not return a valid JSON object".
Result<json::Value> extract_json_object(std::string_view reply);

// Kept items of a reply array (none or no array: nothing), ids `prefix` + 1,
// 2, ...; each rejected element adds one to `rejected`.
std::vector<InferredItem> normalize_inferred_items(const json::Value* items, std::string_view sent_text,
                                                   std::string_view prefix, uint32_t& rejected);

// A new document (version 1, created now, every proposal pending) from the
// reply object; of `previous` only the accepted insights and their sent time
// are kept.
InferredDoc normalize_inferred_doc(const json::Value& reply, std::string_view sent_text,
                                   const std::vector<SpeakerLabelEntry>& speakers, bool truncated,
                                   std::string_view provider, std::string_view model,
                                   const std::optional<InferredDoc>& previous);

// At most n characters; a cut text loses its trailing white space.
std::string cut_chars(std::string_view text, std::size_t n);

// ---- the run ----

// A run's number and its cancellation token (the run map holds the source
// too; a newer run of the same meeting fires it).
struct InferenceRun {
  uint64_t number = 0;
  std::stop_source token;
};

// Registers the meeting's newest run, numbered 1, 2, ... per process, and
// cancels the run it replaces.
InferenceRun begin_inference_run(std::string_view meeting_id);
// Removes the meeting's entry only while it still records `number`.
void end_inference_run(std::string_view meeting_id, uint64_t number);
// The run number registered for the meeting, if any (for tests).
std::optional<uint64_t> registered_inference_run(std::string_view meeting_id);

// One exchange with the model; the real one is generate_llm_completion.
using InferenceChat = std::function<Result<std::string>(const llm::LlmCompletionRequest&, std::stop_token)>;

inline constexpr std::chrono::milliseconds kInferenceMetadataTtl = std::chrono::seconds(300);

struct InferenceEnvironment {
  platform::Keychain* keychain = nullptr;                      // none: the process's credential store
  InferenceChat chat{};                                        // none: the real chat call
  const llm::ollama::OllamaMetadataCache* metadata_cache = nullptr;  // none: the run's own process-wide cache
  std::optional<llm::ollama::OllamaMetadataSettings> metadata{};     // none: the defaults
};

// The body of api_infer_meeting_context: {"context","status":"ok"}, an
// unavailable object, or an error text. Emits "inferred-context-ready" with
// the meeting id once the document is stored.
Result<json::Value> infer_meeting_context(const framework::AppHandle& app, const database::Pool& pool,
                                          std::string_view meeting_id, const InferenceEnvironment& env = {});

Result<json::Value> api_infer_meeting_context(framework::AppHandle app, std::shared_ptr<database::AppState> state,
                                              std::string meeting_id);

}  // namespace quorvel::summary
