/*
 * Answers the front end's summary requests from the meeting database, a meeting's metadata file
 * and the detached summary job. Starting a job commits the job row and the transcript row
 * together, then hands the request to the runtime; from there the job reports through its row,
 * which the status command reads back. The language commands share one path: find the meeting's
 * folder, then read or write one metadata key, or answer with the local fallback when there is no
 * folder. Cancelling fires the running job's token before it touches the row.
 */
#include "summary/commands.h"

#include "base/debug_quote.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/unicode.h"
#include "database/repositories/meeting.h"
#include "database/repositories/summary.h"
#include "database/repositories/transcript.h"
#include "database/repositories/transcript_chunk.h"
#include "json/json.h"
#include "llm/ollama/metadata.h"
#include "summary/language.h"
#include "summary/language_detection.h"
#include "summary/registry.h"
#include "vorlis_sync/queue.h"

namespace quorvel::summary {
namespace {

constexpr std::string_view kCommandsTarget = "app_lib::summary::commands";
// The chosen and the detected language have separate keys, so saving a detection is not a write to
// the user's choice.
constexpr std::string_view kSummaryLanguageKey = "summary_language";
constexpr std::string_view kDetectedLanguageKey = "detected_summary_language";
// Used only when the request has no template id; an id that is present but empty is passed on as
// it is.
constexpr std::string_view kDefaultTemplateId = "daily_standup";
// Both defaults replace an absent value only: a zero or negative number from the front end is
// passed to the store unchanged.
constexpr int32_t kDefaultChunkSize = 40000;
constexpr int32_t kDefaultOverlap = 1000;

// A successful answer, not an error: the storage tag tells the front end that no metadata file was
// involved.
SummaryLanguageReply local_fallback() { return {std::nullopt, SummaryLanguageStorage::LocalFallback}; }

// Keeps a failed read apart from a missing value: the failure becomes the command's error, while
// whatever the read yields, an empty value included, is a success tagged Metadata.
Result<SummaryLanguageReply> read_language(const std::string& folder, std::string_view key) {
  auto code = read_meeting_metadata_value(folder, key);
  if (!code) return Err(std::move(code.error().message));
  return SummaryLanguageReply{std::move(*code), SummaryLanguageStorage::Metadata};
}

// Only the outer messages of the file errors reach the front end.
Result<SummaryLanguageReply> save_meeting_language(const database::Pool& pool, std::string_view meeting_id,
                                                   std::string_view key, const std::optional<std::string>& value) {
  // TRY returns the lookup's error at once, so an unknown meeting ends here, while a known meeting
  // without a folder goes on to the fallback.
  const auto folder = TRY(load_meeting_for_summary(pool, meeting_id));
  if (!folder) return local_fallback();
  // An empty `value` is written through like any other rather than skipped.
  if (auto written = write_meeting_metadata_value(*folder, key, value); !written) {
    return Err(std::move(written.error().message));
  }
  // Read back after the write, so the answer is what the metadata now yields; it can differ from
  // `value` if another save came in between.
  return read_language(*folder, key);
}

// Same lookup as the save path without the write, so both treat a missing folder alike.
Result<SummaryLanguageReply> get_meeting_language(const database::Pool& pool, std::string_view meeting_id,
                                                  std::string_view key) {
  const auto folder = TRY(load_meeting_for_summary(pool, meeting_id));
  if (!folder) return local_fallback();
  return read_language(*folder, key);
}

// The job row reset and the transcript chunk row in one transaction: a
// failed second statement must not leave a PENDING row that no job will
// ever finish. The error is the command's answer.
Status prepare_summary_rows(const database::Pool& pool, const std::string& meeting_id, const std::string& text,
                            const std::string& model, const std::string& model_name, int32_t chunk_size,
                            int32_t overlap) {
  // Both statements and the transaction use this one connection. It is declared before `tx` so
  // that it is destroyed after it.
  auto conn = pool.acquire();
  if (!conn) return Errf("Failed to initialize process: {}", conn.error().text());
  // The early returns below leave without a commit, and the reset is then not kept. Work that must
  // stand or fall with the job row belongs between here and the commit.
  auto tx = (*conn)->begin();
  if (!tx) return Errf("Failed to initialize process: {}", tx.error().text());
  if (auto reset = database::create_or_reset_process(**conn, meeting_id); !reset) {
    return Errf("Failed to initialize process: {}", reset.error().text());
  }
  // Logged before the commit: the transaction can still fail after this, so the entry alone does
  // not prove that the reset was kept.
  log::info(kCommandsTarget, "✓ Summary process initialized for meeting_id: {}", meeting_id);
  auto saved = database::save_transcript_data(**conn, meeting_id, text, model, model_name, chunk_size, overlap);
  // The commit's outcome replaces `saved`, so a failing commit takes the same error path as a
  // failing insert. A failed insert skips the commit.
  if (saved) saved = tx->commit();
  if (!saved) return Errf("Failed to save transcript data: {}", saved.error().text());
  log::info(kCommandsTarget, "✓ Transcript chunks saved for meeting_id: {}", meeting_id);
  return Ok();
}

// RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::optional<std::string> reply_time(const std::optional<database::DateTimeUtc>& time) {
  // An unset time stays unset in the reply instead of becoming an empty string.
  if (!time) return std::nullopt;
  return time->to_rfc3339();
}

// The stored result as a value; the writer then sorts every object's keys.
std::optional<json::Value> parsed_result(const std::optional<std::string>& result) {
  // Text that does not parse gives the same empty answer as no result at all. Only the log tells
  // the two apart, and the status reply still goes out.
  if (!result) return std::nullopt;
  auto value = json::parse(*result);
  if (!value) {
    log::error(kCommandsTarget, "Failed to parse summary result JSON: {}", value.error());
    return std::nullopt;
  }
  return std::move(*value);
}

// The title for a job row, logged; none when the meeting is missing or unreadable.
std::optional<std::string> meeting_title(const database::Pool& pool, std::string_view meeting_id) {
  // Both failures end in an empty title rather than an error, so a status poll does not fail for
  // want of a title.
  auto meeting = database::get_meeting_metadata(pool, meeting_id);
  if (!meeting) {
    log::error(kCommandsTarget, "Failed to fetch meeting title: {}", meeting.error().text());
    return std::nullopt;
  }
  // Two levels to check: the outer result says whether the query worked, the inner optional
  // whether it found a row.
  if (!*meeting) {
    log::warn(kCommandsTarget, "Meeting not found for meeting_id: {}", meeting_id);
    return std::nullopt;
  }
  log::info(kCommandsTarget, "Fetched meeting title: {}", (*meeting)->title);
  // The title is moved out of the local row, so the log line that prints it has to come first.
  return std::move((*meeting)->title);
}

}  // namespace

// Callers rely on three distinct outcomes: an error, an empty optional and a path. Only a wholly
// blank path counts as none; one with spaces around it is returned untrimmed, and nothing here
// checks that the directory exists.
Result<std::optional<std::string>> load_meeting_for_summary(const database::Pool& pool,
                                                            std::string_view meeting_id) {
  auto row = database::get_meeting_metadata(pool, meeting_id);
  if (!row) return Errf("Failed to load meeting metadata: {}", row.error().text());
  if (!*row) return Errf("Meeting not found: {}", meeting_id);
  // A reference into `row`, so the reset and the move below act on the fetched row. The blank path
  // in the database is left as it is.
  std::optional<std::string>& folder = (*row)->folder_path;
  if (folder && unicode::is_blank(*folder)) folder.reset();
  return std::move(folder);
}

// No language is a valid argument and reaches the metadata write as an absent value.
Result<SummaryLanguageReply> api_save_meeting_summary_language(framework::AppHandle,
                                                               std::shared_ptr<database::AppState> state,
                                                               std::string meeting_id,
                                                               std::optional<std::string> summary_language) {
  log::info(kCommandsTarget, "api_save_meeting_summary_language called for meeting_id: {}, language: {}", meeting_id,
            debug_optional(summary_language));
  return save_meeting_language(pool_of(state), meeting_id, kSummaryLanguageKey, summary_language);
}

// Does not turn to the detected language when none was chosen; a caller that wants both has to ask
// for both.
Result<SummaryLanguageReply> api_get_meeting_summary_language(framework::AppHandle,
                                                              std::shared_ptr<database::AppState> state,
                                                              std::string meeting_id) {
  log::info(kCommandsTarget, "api_get_meeting_summary_language called for meeting_id: {}", meeting_id);
  return get_meeting_language(pool_of(state), meeting_id, kSummaryLanguageKey);
}

// Differs from saving the chosen language only in the key, so a change to save_meeting_language
// affects both commands.
Result<SummaryLanguageReply> api_save_meeting_detected_summary_language(
    framework::AppHandle, std::shared_ptr<database::AppState> state, std::string meeting_id,
    std::optional<std::string> detected_summary_language) {
  log::info(kCommandsTarget, "api_save_meeting_detected_summary_language called for meeting_id: {}, language: {}",
            meeting_id, debug_optional(detected_summary_language));
  return save_meeting_language(pool_of(state), meeting_id, kDetectedLanguageKey, detected_summary_language);
}

// An unknown meeting is an error here too; only a known meeting without a folder gets the
// fallback.
Result<SummaryLanguageReply> api_get_meeting_detected_summary_language(framework::AppHandle,
                                                                       std::shared_ptr<database::AppState> state,
                                                                       std::string meeting_id) {
  log::info(kCommandsTarget, "api_get_meeting_detected_summary_language called for meeting_id: {}", meeting_id);
  return get_meeting_language(pool_of(state), meeting_id, kDetectedLanguageKey);
}

// Works on the texts it is handed and needs neither pool nor meeting id. Keeping the answer takes
// a separate call to api_save_meeting_detected_summary_language.
Result<LanguageDetection> api_detect_transcript_summary_language(std::vector<std::string> transcript_texts) {
  return detect_summary_language(transcript_texts);
}

// Built on the first call and kept until the process exits. Detached jobs hold a reference to
// their services, and the static gives the default services the lifetime that this needs.
const SummaryJobServices& product_summary_job_services() {
  static const SummaryJobServices services = [] {
    SummaryJobServices out{.processor = &generate_summary_markdown};
    // Looks up the context size for one model. A failed lookup is passed on as an error; no
    // default size is chosen here.
    out.ollama_context = [](const std::optional<std::string>& endpoint, std::string_view model) -> Result<uint64_t> {
      // Static inside the lambda, so one cache serves all its calls. A plain local would start
      // empty for each job and fetch the metadata again.
      static const llm::ollama::OllamaMetadataCache cache;
      auto metadata = llm::ollama::fetch_ollama_model_metadata(cache, std::string(model), endpoint);
      if (!metadata) return Err(std::move(metadata.error()));
      return metadata->context_size;
    };
    return out;
  }();
  return services;
}

// The closure owns the app handle, its own pool handle and the request, but holds `services` by
// reference: a caller that passes its own must keep them alive until the detached job has ended,
// not just until this returns.
Status spawn_summary_job(framework::AppHandle app, database::Pool pool, SummaryJobRequest request,
                         const SummaryJobServices& services) {
  // Copied before the request moves into the closure, because the failure path below still needs
  // the id.
  const std::string meeting_id = request.meeting_id;
  // Nothing waits for the job; it reports through its row. A job that
  // cannot start fails the row, which would otherwise stay pending.
  auto started =
      runtime::start_detached([app = std::move(app), pool, request = std::move(request), &services]() mutable {
        summary_background_job(app, pool, std::move(request), services);
      });
  // The pool went into the closure as a copy, so this branch can still use the local one to write
  // the row.
  if (!started) {
    const std::string error = quorvel::format("Failed to start the summary job: {}", started.error());
    fail_summary_process(pool, meeting_id, error);
    return Err(error);
  }
  return Ok();
}

// The rows are committed before the job is spawned, since the job reports through its row. If the
// first step fails, no job is started; if the second fails, the row has already been marked as
// failed.
Result<ProcessStarted> api_process_transcript(framework::AppHandle app, std::shared_ptr<database::AppState> state,
                                              std::string text, std::string model, std::string model_name,
                                              std::optional<std::string> meeting_id,
                                              std::optional<int32_t> chunk_size, std::optional<int32_t> overlap,
                                              std::optional<std::string> custom_prompt,
                                              std::optional<std::string> template_id,
                                              std::optional<std::string> summary_language,
                                              std::optional<std::string>) {
  // Only an absent id leads to a new one; an id that is present but empty is used as given.
  std::string id = meeting_id ? std::move(*meeting_id) : database::new_prefixed_id("meeting-");
  log::info(kCommandsTarget, "api_process_transcript (native) called for meeting_id: {}, model: {}", id, model);
  database::Pool pool = pool_of(state);
  std::optional<std::string> language;
  // A blank language counts as none: two spaces trim to nothing and leave `language` unset, while
  // " fr " becomes "fr".
  if (summary_language) {
    if (const std::string_view trimmed = unicode::trim(*summary_language); !trimmed.empty()) language = trimmed;
  }
  // Borrows the strings, so it has to stay ahead of the job request, which moves the text and the
  // model names away.
  TRY(prepare_summary_rows(pool, id, text, model, model_name, chunk_size.value_or(kDefaultChunkSize),
                           overlap.value_or(kDefaultOverlap)));
  // The request gets a copy of `id`, which the log line and the reply still need. The other
  // strings are moved, as a transcript can be long.
  TRY(spawn_summary_job(std::move(app), std::move(pool),
                        {.meeting_id = id,
                         .text = std::move(text),
                         .model = std::move(model),
                         .model_name = std::move(model_name),
                         .custom_prompt = custom_prompt.value_or(""),
                         .template_id = template_id ? std::move(*template_id) : std::string(kDefaultTemplateId),
                         .summary_language = std::move(language)}));
  log::info(kCommandsTarget, "🚀 Background task spawned for meeting_id: {}", id);
  return ProcessStarted{"Summary generation started", std::move(id)};
}

// Tells three cases apart: a failed query is an error, no row is "idle", and a row is reported
// with its own status. The title comes from a second lookup, so a missing meeting costs only the
// title.
Result<SummaryStatus> api_get_summary(framework::AppHandle, std::shared_ptr<database::AppState> state,
                                      std::string meeting_id, std::optional<std::string>) {
  log::info(kCommandsTarget, "api_get_summary (native) called for meeting_id: {}", meeting_id);
  const database::Pool& pool = pool_of(state);
  // The job row alone: a summary saved by hand has no transcript chunk row
  // beside it, and is shown all the same.
  auto row = database::get_summary_data(pool, meeting_id);
  if (!row) {
    const std::string error = row.error().text();
    log::error(kCommandsTarget, "Error retrieving summary for {}: {}", meeting_id, error);
    return Errf("Failed to retrieve summary: {}", error);
  }
  if (!*row) {
    log::info(kCommandsTarget, "No summary process found for meeting_id: {}", meeting_id);
    std::optional<std::string> title;
    // Looks the title up without meeting_title, so a failure in this branch leaves the title empty
    // and writes no log line.
    if (auto meeting = database::get_meeting_metadata(pool, meeting_id); meeting && *meeting) {
      title = std::move((*meeting)->title);
    }
    return SummaryStatus{.status = "idle",
                         .meeting_name = std::move(title),
                         .meeting_id = std::move(meeting_id),
                         .start = std::nullopt,
                         .end = std::nullopt,
                         .data = std::nullopt,
                         .error = std::nullopt};
  }
  database::SummaryProcessRow& process = **row;
  // A stored "PENDING" goes out as "pending". The result is parsed independently of the status, so
  // a row whose result does not parse keeps its status and arrives without data.
  SummaryStatus reply{.status = unicode::to_lower(process.status),
                      .meeting_name = std::nullopt,
                      .meeting_id = meeting_id,
                      .start = reply_time(process.start_time),
                      .end = reply_time(process.end_time),
                      .data = parsed_result(process.result),
                      .error = std::move(process.error)};
  reply.meeting_name = meeting_title(pool, meeting_id);
  log::info(kCommandsTarget, "Summary status for {}: {}, has_data: {}, meeting_name: {}", meeting_id, reply.status,
            reply.data.has_value(), debug_optional(reply.meeting_name));
  return reply;
}

Result<json::Value> api_cancel_summary(framework::AppHandle, std::shared_ptr<database::AppState> state,
                                       std::string meeting_id) {
  log::info(kCommandsTarget, "api_cancel_summary called for meeting_id: {}", meeting_id);
  auto reply = [&](std::string_view message) {
    return json::Value(json::Object{{"meeting_id", meeting_id}, {"message", message}});
  };
  // With no running job the row is left untouched, so a summary that has already finished is not
  // marked as cancelled. The front end gets a normal answer with a different message, not an
  // error.
  if (!cancel_summary_generation(meeting_id)) {
    log::warn(kCommandsTarget, "No active summary generation found for meeting_id: {}", meeting_id);
    return reply("No active summary generation to cancel");
  }
  // The token stays fired whatever the update does, so the job still stops.
  if (auto marked = database::mark_summary_cancelled(pool_of(state), meeting_id); !marked) {
    const std::string error = marked.error().text();
    log::error(kCommandsTarget, "Failed to update DB status to cancelled for {}: {}", meeting_id, error);
    return Errf("Failed to update cancellation status: {}", error);
  }
  log::info(kCommandsTarget, "Successfully cancelled summary generation for meeting_id: {}", meeting_id);
  return reply("Summary generation cancelled successfully");
}

Result<json::Value> api_save_meeting_summary(framework::AppHandle, std::shared_ptr<database::AppState> state,
                                             std::string meeting_id, json::Value summary,
                                             std::optional<std::string>) {
  log::info(kCommandsTarget, "api_save_meeting_summary (native) called for meeting_id: {}", meeting_id);
  const database::Pool& pool = pool_of(state);
  // Answers on two levels: an error when the database failed, or false when nothing was saved.
  // Both fail the command, and the database's text goes out without a prefix.
  auto saved = database::update_meeting_summary(pool, meeting_id, summary);
  if (!saved) {
    const std::string error = saved.error().text();
    log::error(kCommandsTarget, "Failed to save meeting summary for {}: {}", meeting_id, error);
    return Err(error);
  }
  if (!*saved) {
    log::warn(kCommandsTarget, "Meeting not found or invalid JSON for meeting_id: {}", meeting_id);
    return Err("Meeting not found or can't convert the json");
  }
  log::info(kCommandsTarget, "Summary saved successfully for meeting_id: {}", meeting_id);
  // Comes after both checks, so a summary that was not saved is not queued. The reply does not
  // depend on what the queue does with it.
  vorlis_sync::enqueue_summary_push(pool, meeting_id);
  return json::Value(json::Object{{"message", "Meeting summary saved successfully"}});
}

}  // namespace quorvel::summary
