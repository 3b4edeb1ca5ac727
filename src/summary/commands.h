// The summary commands of the front end: starting a meeting's summary job,
// polling and cancelling it, the chosen and the detected summary language of
// a meeting (in its folder's "metadata.json"), and saving a summary edited
// in the front end. Failures are answered as text; log lines go to
// "app_lib::summary::commands".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/manager.h"
#include "framework/app.h"
#include "json/value.h"
#include "summary/service/job.h"
#include "summary/summary_reply_records.h"

namespace quorvel::summary {

// The meeting's folder as stored, or nothing when it has none (null or
// blank). Fails "Meeting not found: {id}" and "Failed to load meeting
// metadata: {database error}".
Result<std::optional<std::string>> load_meeting_for_summary(const database::Pool& pool,
                                                            std::string_view meeting_id);

// Without a folder both answer {"language": null, "storage": "local_fallback"}
// and touch no file.
Result<SummaryLanguageReply> api_save_meeting_summary_language(framework::AppHandle app,
                                                               std::shared_ptr<database::AppState> state,
                                                               std::string meeting_id,
                                                               std::optional<std::string> summary_language);
Result<SummaryLanguageReply> api_get_meeting_summary_language(framework::AppHandle app,
                                                              std::shared_ptr<database::AppState> state,
                                                              std::string meeting_id);

// Stores `summary` as compact sorted JSON in the meeting's job row (creating
// a completed row when there is none), touches the meeting, and queues the
// summary push before answering {"message":"Meeting summary saved successfully"}.
Result<json::Value> api_save_meeting_summary(framework::AppHandle app, std::shared_ptr<database::AppState> state,
                                             std::string meeting_id, json::Value summary,
                                             std::optional<std::string> auth_token);

// Resets the meeting's job row to PENDING (the previous result kept as its
// backup) and stores the transcript and model choice, both or neither, then
// starts the job detached and answers at once. An absent id is a new
// "meeting-<uuid>"; `chunkSize` and `overlap` are only stored.
Result<ProcessStarted> api_process_transcript(framework::AppHandle app, std::shared_ptr<database::AppState> state,
                                              std::string text, std::string model, std::string model_name,
                                              std::optional<std::string> meeting_id,
                                              std::optional<int32_t> chunk_size, std::optional<int32_t> overlap,
                                              std::optional<std::string> custom_prompt,
                                              std::optional<std::string> template_id,
                                              std::optional<std::string> summary_language,
                                              std::optional<std::string> auth_token);

// The product's job services: the real processor and the Ollama server's
// context size through a process-wide metadata cache.
const SummaryJobServices& product_summary_job_services();

// Runs summary_background_job to its end on the runtime; nothing awaits it.
// When the runtime cannot start it, the row is failed as the job would fail
// it, and the error is the answer.
Status spawn_summary_job(framework::AppHandle app, database::Pool pool, SummaryJobRequest request,
                         const SummaryJobServices& services = product_summary_job_services());

// The job row's status (lower-cased; "idle" without a row or without a
// transcript chunk row), times, parsed result and error, with the meeting's
// title.
Result<SummaryStatus> api_get_summary(framework::AppHandle app, std::shared_ptr<database::AppState> state,
                                      std::string meeting_id, std::optional<std::string> auth_token);

// Fires the running job's token, then marks the row cancelled with the
// previous result restored. Answers {"meeting_id", "message"}.
Result<json::Value> api_cancel_summary(framework::AppHandle app, std::shared_ptr<database::AppState> state,
                                       std::string meeting_id);

// Votes on the language of the texts; stores nothing.
Result<LanguageDetection> api_detect_transcript_summary_language(std::vector<std::string> transcript_texts);

// The detected language under "detected_summary_language"; a meeting
// without a folder answers "local_fallback" as above.
Result<SummaryLanguageReply> api_save_meeting_detected_summary_language(
    framework::AppHandle app, std::shared_ptr<database::AppState> state, std::string meeting_id,
    std::optional<std::string> detected_summary_language);
Result<SummaryLanguageReply> api_get_meeting_detected_summary_language(framework::AppHandle app,
                                                                       std::shared_ptr<database::AppState> state,
                                                                       std::string meeting_id);

}  // namespace quorvel::summary
