/*
 * Turns the saved recording of a stored meeting into transcript rows through a remote job. A run
 * checks the meeting, its existing rows, the audio file and the credential first, so that cheap
 * refusals come before the upload. It then submits the Base64 text, polls the job until it ends,
 * groups the tokens into segments and stores them in one transaction. No database connection is
 * held while the remote work goes on, which is why the existing rows are counted twice: once to
 * avoid a useless upload and once, decisively, inside the transaction.
 */
#include "audio/recover/transcript_recovery.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/import/imported_meeting.h"
#include "audio/recover/recover.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/unicode.h"
#include "database/models.h"
#include "database/repositories/transcript.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"
#include "stt_engine/preferences.h"
#include "stt_engine/relay_config.h"
#include "stt_engine/relay_messages.h"
#include "stt_engine/relay_segments.h"
#include "vorlis_sync/tool_call.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTranscriptRecoveryTarget = "app_lib::audio::recover";
constexpr const char* kSubmitTool = "submit_stt_job";
constexpr const char* kPollTool = "get_stt_job";
constexpr double kMegabyte = 1'048'576.0;
// Used only in the message and has to agree with kTranscriptionSizeLimit: 25 * 1'048'576 =
// 26'214'400.
constexpr int kLimitMegabytes = 25;
// Used only in the timeout message; it matches the default deadline of 600'000 ms.
constexpr int kTimeoutMinutes = 10;

// A member's value when it is a JSON string; else none (also for a result
// that is no object).
const std::string* text_member(const json::Value& result, std::string_view key) {
  const json::Value* member = result.find(key);
  // The pointer refers into `result`, so it must not be used once that value is moved from or
  // destroyed.
  return member && member->is_string() ? &member->as_string() : nullptr;
}

// The service's own refusal inside a successful reply: "detail" when it is
// text, else "error"; none when "error" is not text.
std::optional<std::string> in_band_refusal(const json::Value& result) {
  // "error" alone decides: a reply with a "detail" but no text "error" is not a refusal.
  const std::string* error = text_member(result, "error");
  if (!error) return std::nullopt;
  if (const std::string* detail = text_member(result, "detail")) return *detail;
  return *error;
}

json::Value already_has_transcript(int64_t count) {
  // It has no "recovered" key, and the caller of store_segments recognises this reply by that
  // absence.
  return json::Object{{"count", count}, {"error", "already_has_transcript"}};
}

// The whole recording, read on a blocking worker; held to the limit also
// when it grew since its size was checked.
Result<std::string> read_recording(const fs::path& path) {
  // The lambda holds its own copy of the path. The join gives two layers of result: the outer one
  // fails when the worker did, the inner one when the read did.
  auto read =
      runtime::spawn([path] { return platform::read_whole_regular_file(path, kTranscriptionSizeLimit); }).join();
  if (!read) return Err(quorvel::format("Reading the recording failed: {}", read.error()));
  if (!*read) return Err(read_recording_file_error(read->error().reason));
  return std::move(**read);
}

// Writes the segments in one transaction. Answers the reply object.
Result<json::Value> store_segments(const database::Pool& pool, std::string_view meeting_id, bool force,
                                   const std::vector<stt_engine::RelaySegment>& segments,
                                   const std::string& timestamp) {
  auto conn = pool.acquire();
  if (!conn) return Err(quorvel::format("Database error: {}", conn.error().text()));
  auto tx = (*conn)->begin();
  if (!tx) return Err(quorvel::format("Database error: {}", tx.error().text()));

  // Counted again because the first count dates from before the upload and the polling, and rows
  // may have been added since.
  auto count = (*conn)->query_one<int64_t>("SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?", meeting_id);
  if (!count) return Err(quorvel::format("Could not recheck the existing transcript: {}", count.error().text()));
  if (*count > 0 && !force) {
    // Written meanwhile by another run or writer: theirs stays.
    if (auto rolled = tx->rollback(); !rolled)
      return Err(quorvel::format("Database rollback failed: {}", rolled.error().text()));
    return already_has_transcript(*count);
  }
  // Rows that exist at this point imply `force`. Deleting them in the same transaction as the
  // inserts means that the old transcript is given up only if the new one is committed.
  if (*count > 0) {
    if (auto deleted = (*conn)->execute("DELETE FROM transcripts WHERE meeting_id = ?", meeting_id); !deleted)
      return Err(quorvel::format("Could not replace the existing transcript: {}", deleted.error().text()));
  }
  // Each row gets a fresh id while all of them share one timestamp; the audio start and end times
  // tell the segments apart.
  for (const auto& segment : segments) {
    auto inserted = (*conn)->execute(
        "INSERT INTO transcripts (id, meeting_id, transcript, "
        "timestamp, audio_start_time, audio_end_time, "
        "duration, speaker) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        database::new_prefixed_id("transcript-"), meeting_id, segment.text, timestamp, segment.start, segment.end,
        segment.duration, segment.speaker);
    if (!inserted) return Err(quorvel::format("Could not save the recovered transcript: {}", inserted.error().text()));
  }
  if (auto committed = tx->commit(); !committed)
    return Err(quorvel::format("Could not save the recovered transcript: {}", committed.error().text()));
  return json::Object{{"count", static_cast<int64_t>(segments.size())}, {"recovered", true}};
}

}  // namespace

TranscriptRecoverySettings transcript_recovery_settings(const framework::AppHandle& app) {
  if (auto managed = app.try_state<TranscriptRecoverySettings>()) return *managed;
  return {};
}

Result<json::Value> recover_meeting_transcript(const framework::AppHandle& app, const database::Pool& pool,
                                               std::string_view meeting_id_arg, bool force) {
  // The trimmed copy is used for every query, event and job argument from here on, so " meeting-1
  // " and "meeting-1" are the same meeting.
  const std::string meeting_id(unicode::trim(meeting_id_arg));
  if (meeting_id.empty()) return Err("meeting_id cannot be empty");
  const TranscriptRecoverySettings settings = transcript_recovery_settings(app);

  std::string folder;
  {
    // The scope ends the use of this connection before the upload and the polling, which can take
    // minutes.
    auto conn = pool.acquire();
    if (!conn) return Err(quorvel::format("Could not read the meeting: {}", conn.error().text()));
    // Three layers: the query may fail, the row may be missing, and folder_path may be NULL. The
    // checks below peel them off in that order, each with its own message.
    auto row = (*conn)->query_optional<std::optional<std::string>>("SELECT folder_path FROM meetings WHERE id = ?",
                                                                   meeting_id);
    if (!row) return Err(quorvel::format("Could not read the meeting: {}", row.error().text()));
    if (!*row) return Err("This meeting no longer exists.");
    if (!**row || unicode::is_blank(***row)) return Err("This meeting has no saved recording folder.");
    folder = std::string(unicode::trim(***row));

    auto count = (*conn)->query_one<int64_t>("SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?", meeting_id);
    if (!count) return Err(quorvel::format("Could not read the existing transcript: {}", count.error().text()));
    // Saves an upload whose result would be turned away. It is not the final word, as
    // store_segments counts again.
    if (*count > 0 && !force) return already_has_transcript(*count);
  }

  const auto audio_path = meeting_audio_path(folder);
  if (!audio_path) return Err(no_recording_file_error());
  // Only the name sent to the service falls back to "audio.mp4"; the file is still read through
  // its real path.
  const std::string file_name = utf8_str_or_none(audio_path->filename()).value_or("audio.mp4");

  std::error_code ec;
  const std::uintmax_t size = fs::file_size(*audio_path, ec);
  if (ec) return Err(read_recording_file_error(platform::os_error_text(ec)));
  if (size == 0) return Err("The saved recording for this meeting is empty.");
  // Exactly 26'214'400 bytes still pass. A file of 31'457'280 bytes is refused as "30.0 MB".
  if (size > kTranscriptionSizeLimit) {
    return Err(
        quorvel::format("This recording is {:.1f} MB. Transcription accepts "
                        "recordings up to {} MB, so it can't "
                        "be recovered this way \u2014 the audio file is "
                        "untouched in the meeting folder.",
                        static_cast<double>(size) / kMegabyte, kLimitMegabytes));
  }

  auto loaded = stt_engine::load_relay_config(app);
  // A storage failure and a device that was never connected are told apart, since the user has to
  // do something different for each.
  if (!loaded) {
    return Err(
        quorvel::format("Credential storage is unavailable ({}) \u2014 "
                        "reconnect to Vorlis in Settings, then try again.",
                        loaded.error()));
  }
  if (!*loaded)
    return Err(
        "Connect this device to Vorlis in Settings to transcribe the "
        "saved recording.");
  const stt_engine::RelayConfig config = std::move(**loaded);

  std::vector<std::string> hints;
  // Languages are only hints to the service, so failing to load them falls back to the defaults
  // instead of ending the run.
  if (auto preferences = stt_engine::load_language_preferences(app)) {
    hints = std::move(*preferences);
  } else {
    log::warn(kTranscriptRecoveryTarget,
              "recover: could not load language preferences ({}); using "
              "English + Bengali",
              preferences.error());
    hints = stt_engine::default_language_hints();
  }

  emit_transcript_recovery_progress(app, meeting_id, "uploading");
  std::string content_b64;
  std::size_t bytes_read = 0;
  {
    // Base64 makes four characters of three bytes, so a recording at the limit becomes about 35
    // million characters. The scope keeps the raw bytes from staying in memory beside them during
    // the request.
    std::string bytes = TRY(read_recording(*audio_path));
    bytes_read = bytes.size();
    content_b64 = base64::encode(bytes);
  }  // the raw bytes go here, before the request is built
  log::info(kTranscriptRecoveryTarget, "recover: submitting {} ({} bytes) for meeting {}", file_name, bytes_read,
            meeting_id);

  const vorlis_sync::ToolCallOptions options{.timeout = settings.tool_timeout};
  auto submitted = vorlis_sync::call_vorlis_tool(
      config, kSubmitTool, build_stt_job_args(std::move(content_b64), file_name, meeting_id, hints), options);
  if (!submitted) return Err(stt_job_error_message(config.credential, kSubmitTool, submitted.error()));
  // A call that succeeded can still carry a refusal. It is tested before the job id so that the
  // user sees the service's own reason and not the message about a missing job.
  if (auto refusal = in_band_refusal(*submitted)) {
    log::warn(kTranscriptRecoveryTarget, "recover: submit_stt_job refused for {}: {}", meeting_id, *refusal);
    return Err(std::move(*refusal));
  }
  const std::string* job_member = text_member(*submitted, "job_id");
  // A missing, non-text or blank id all become empty and end the run, because polling needs an id.
  const std::string job_id = job_member ? std::string(unicode::trim(*job_member)) : std::string();
  if (job_id.empty()) return Err("Vorlis accepted the recording but returned no transcription job.");
  const std::string* submit_status = text_member(*submitted, "status");
  emit_transcript_recovery_progress(app, meeting_id, submit_status ? *submit_status : "queued");
  // Starts after the submit was accepted, so the time spent uploading does not count.
  const auto deadline = runtime::Clock::now() + settings.deadline;

  json::Value job;
  for (;;) {
    runtime::sleep_for(settings.poll_interval);
    // With the defaults the 300th wake-up comes at 600 seconds or later, so at most 299 polls are
    // made. A poll begun just before the deadline may still finish, and its result is used.
    if (runtime::Clock::now() >= deadline) {
      return Err(
          quorvel::format("Transcription is taking longer than {} minutes. "
                          "Nothing was changed \u2014 the "
                          "recording is still saved, so you can try again.",
                          kTimeoutMinutes));
    }
    auto polled = vorlis_sync::call_vorlis_tool(config, kPollTool, json::Object{{"job_id", job_id}}, options);
    // One failed poll ends the run; there is no retry, and the remote job is left as it is.
    if (!polled) return Err(stt_job_error_message(config.credential, kPollTool, polled.error()));
    if (auto refusal = in_band_refusal(*polled)) return Err(std::move(*refusal));
    const std::string* status_member = text_member(*polled, "status");
    const std::string status = status_member ? *status_member : std::string();
    emit_transcript_recovery_progress(app, meeting_id, status);
    // Only "error" and "completed" end the loop here. Any other status, including a missing one
    // read as empty text, means another round until the deadline.
    if (status == "error")
      return Err(
          "Transcription failed on the Vorlis server. Nothing was "
          "changed \u2014 the recording is still saved.");
    if (status == "completed") {
      job = std::move(*polled);
      break;
    }
  }

  std::vector<stt_engine::RelayToken> tokens;
  // Missing or null tokens count as an empty list and lead to the "no_speech" reply; a value that
  // cannot be decoded is an error.
  if (const json::Value* listed = job.find("tokens"); listed && !listed->is_null()) {
    auto decoded = stt_engine::relay_tokens_from_value(*listed);
    if (!decoded) return Err(unexpected_transcript_error(decoded.error()));
    tokens = std::move(*decoded);
  }
  // The tokens are filtered before they are grouped, so those which are not final cannot shape a
  // segment.
  const auto segments =
      stt_engine::group_tokens_into_segments(stt_engine::retain_final_relay_tokens(std::move(tokens)));
  // Returns before the database is touched, so even with `force` a silent result leaves the
  // existing transcript alone.
  if (segments.empty()) {
    log::info(kTranscriptRecoveryTarget, "recover: job {} produced no speech for {}", job_id, meeting_id);
    return json::Object{{"reason", "no_speech"}, {"recovered", false}};
  }

  const std::string timestamp = database::DateTimeUtc::now().to_rfc3339();
  json::Value reply = TRY(store_segments(pool, meeting_id, force, segments, timestamp));
  if (reply.find("recovered") == nullptr) return reply;  // rows appeared meanwhile

  log::info(kTranscriptRecoveryTarget, "recover: wrote {} segment(s) for meeting {} from {}", segments.size(),
            meeting_id, audio_path->native());
  // The poll has already passed on the job's own "completed"; this second event follows the
  // commit, when the rows can be read.
  emit_transcript_recovery_progress(app, meeting_id, "completed");
  return reply;
}

Result<json::Value> api_recover_transcript(framework::AppHandle app, std::shared_ptr<database::AppState> state,
                                           std::string meeting_id, std::optional<bool> force) {
  // The shared pointer taken by value keeps the state, and with it the pool passed by reference,
  // alive for the whole run.
  return recover_meeting_transcript(app, state->db_manager.pool(), meeting_id, force.value_or(false));
}

}  // namespace quorvel::audio
