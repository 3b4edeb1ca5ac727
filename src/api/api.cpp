/*
 * Answers the app's meeting commands from the database and hands links and recording folders to
 * the desktop. A database command takes the pool from the shared state, makes its call and sorts
 * the outcome: a database failure and a missing meeting become error texts for the caller,
 * anything else becomes the reply. The meeting list and the search write their JSON while the rows
 * are being walked, whereas the other readers build a value or struct first. The two opening
 * commands pass the system's opener to a `_with` variant that does the work, so another opener can
 * be put in its place. Nothing is kept here between calls.
 */
#include "api/api.h"

#include <filesystem>
#include <limits>

#include "base/ascii.h"
#include "base/debug_quote.h"
#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "database/repositories/meeting.h"
#include "database/repositories/transcript.h"
#include "json/json.h"
#include "platform/paths.h"

namespace quorvel::api {

namespace {

constexpr std::string_view kApiTarget = "app_lib::api::api";
// Serves both as a log format and, through not_found, as the reply, so the two read alike. It must
// keep exactly one placeholder.
constexpr std::string_view kNoMeeting = "No meeting found with id {}";

// Whether a token came, never what it is.
std::string_view given(const OptionalText& auth_token) { return auth_token ? "true" : "false"; }

// Has no "status" member, unlike success_object. Renaming, speaker names and consent answer with
// this one, deleting with the other, so swapping them changes what the caller receives.
json::Value message_object(std::string_view message) { return json::Object{{"message", message}}; }

std::string not_found(std::string_view meeting_id) { return quorvel::format(kNoMeeting, meeting_id); }

}  // namespace

json::Value success_object(std::string_view message) {
  return json::Object{{"message", message}, {"status", "success"}};
}

// ---- saving a meeting ----

Result<json::Value> api_save_transcript(framework::AppHandle, AppStatePtr state, std::string meeting_title,
                                        std::vector<json::Value> transcripts, OptionalText folder_path,
                                        OptionalText meeting_id, OptionalText auth_token) {
  log::info(kApiTarget, "api_save_transcript called for meeting: {}, transcripts: {}, folder_path: {}, auth_token: {}",
            meeting_title, transcripts.size(), debug_optional(folder_path), given(auth_token));
  // The level is asked first because json::to_text would otherwise write out a whole segment for a
  // line nobody logs. The empty check guards front().
  if (!transcripts.empty() && log::enabled(log::Level::Debug, kApiTarget)) {
    log::debug(kApiTarget, "First transcript data: {}", json::to_text(transcripts.front()));
  }

  // The raw list is moved away here, which is why its size and first entry are logged above.
  auto segments = parse_transcript_segments(std::move(transcripts));
  if (!segments) {
    log::error(kApiTarget, "Failed to parse transcript segments: {}", segments.error());
    return Err(
        quorvel::format("Invalid transcript data format: {}. Please check the data structure.", segments.error()));
  }
  // Segments are checked for emptiness again, since an empty list gets this far and is saved like
  // any other. The text is cut to 50 characters for the log.
  if (!segments->empty() && log::enabled(log::Level::Debug, kApiTarget)) {
    const TranscriptSegment& first = segments->front();
    log::debug(kApiTarget, "First parsed segment: text='{}', audio_start_time={}, audio_end_time={}, duration={}",
               database::first_chars(first.text, 50), debug_optional(first.audio_start_time),
               debug_optional(first.audio_end_time), debug_optional(first.duration));
  }

  // The caller's meeting_id is optional and is passed on as it came; the id in the reply is the
  // one the save returns.
  auto saved = database::save_meeting_transcripts(pool_of(state), meeting_title, *segments, folder_path, meeting_id);
  if (!saved) {
    const std::string cause = saved.error().text();
    log::error(kApiTarget, "Error saving transcript for meeting '{}': {}", meeting_title, cause);
    return Err("Failed to save transcript: " + cause);
  }
  // Logged before the reply is built, because the next statement moves the id out.
  log::info(kApiTarget, "Successfully saved transcript and created meeting with id: {}", *saved);
  return json::Object{{"meeting_id", std::move(*saved)},
                      {"message", "Transcript saved successfully"},
                      {"status", "success"}};
}

// ---- renaming and deleting ----

Result<json::Value> api_save_meeting_title(framework::AppHandle, AppStatePtr state, std::string meeting_id,
                                           std::string title, OptionalText auth_token) {
  log::info(kApiTarget, "api_save_meeting_title called for meeting_id: {}, auth_token: {}", meeting_id,
            given(auth_token));
  // Two layers: an error means the database failed, while a good result holding false means no
  // meeting has this id. The speaker name and consent setters below are read the same way.
  auto changed = database::update_meeting_title(pool_of(state), meeting_id, title);
  if (!changed) {
    const std::string cause = changed.error().text();
    log::error(kApiTarget, "Failed to update meeting {}", cause);
    return Err("Failed to update meeting: " + cause);
  }
  if (!*changed) {
    log::error(kApiTarget, kNoMeeting, meeting_id);
    return Err(not_found(meeting_id));
  }
  log::info(kApiTarget, "Successfully saved meeting title");
  return message_object("Meeting title saved successfully");
}

Result<json::Value> api_delete_meeting(framework::AppHandle, AppStatePtr state, std::string meeting_id,
                                       OptionalText auth_token) {
  log::info(kApiTarget, "api_delete_meeting called for meeting_id(native): {}, auth_token: {}", meeting_id,
            given(auth_token));
  auto deleted = database::delete_meeting_records(pool_of(state), meeting_id);
  if (!deleted) {
    const std::string cause = deleted.error().text();
    log::error(kApiTarget, "Error deleting meeting {}: {}", meeting_id, cause);
    return Err("Failed to delete meeting: " + cause);
  }
  // False means there was nothing to delete, as when the same meeting is deleted a second time. It
  // is logged as a warning but is still an error to the caller.
  if (!*deleted) {
    log::warn(kApiTarget, "Meeting not found or already deleted: {}", meeting_id);
    return Err("Meeting not found or could not be deleted: " + meeting_id);
  }
  log::info(kApiTarget, "Successfully deleted meeting {}", meeting_id);
  return success_object("Meeting deleted successfully");
}

// ---- reading ----

Result<json::Prewritten> api_get_meetings(framework::AppHandle, AppStatePtr state, OptionalText auth_token) {
  log::info(kApiTarget, "api_get_meetings called with auth_token(native) : {}", given(auth_token));
  json::Prewritten reply;
  // The writer appends straight to the reply's text, so the meetings are never gathered into a
  // list first.
  json::Writer w(reply.text);
  w.begin_array();
  auto count = database::each_meeting(pool_of(state), [&](const database::MeetingRowView& row) {
    // Announces the next array entry, so it has to come before each item is written.
    w.element();
    write_meeting_list_item(w, row.id, row.title);
  });
  // The walk may fail after some rows were written. The half-finished array is then dropped with
  // `reply`, and the caller gets only the error.
  if (!count) {
    const std::string cause = count.error().text();
    log::error(kApiTarget, "Error getting meetings: {}", cause);
    return Err(cause);
  }
  w.end_array();
  log::info(kApiTarget, "Successfully got {} meetings", *count);
  return reply;
}

Result<MeetingDetails> api_get_meeting(framework::AppHandle, AppStatePtr state, std::string meeting_id,
                                       OptionalText auth_token) {
  log::info(kApiTarget, "api_get_meeting called(native) for meeting_id: {}, auth_token: {}", meeting_id,
            given(auth_token));
  auto details = database::get_meeting_with_transcripts(pool_of(state), meeting_id);
  if (!details) {
    // This lookup reports a missing meeting as an error of its own kind, so it is picked out
    // before the general failure. api_get_meeting_metadata gets an empty optional instead.
    if (details.error().kind == database::DbError::Kind::RowNotFound) {
      log::warn(kApiTarget, "Meeting not found: {}", meeting_id);
      return Err("Meeting not found: " + meeting_id);
    }
    const std::string cause = details.error().text();
    log::error(kApiTarget, "Error retrieving meeting {}: {}", meeting_id, cause);
    return Err("Failed to retrieve meeting: " + cause);
  }
  log::info(kApiTarget, "Successfully retrieved meeting {}", meeting_id);
  return std::move(*details);
}

Result<MeetingMetadata> api_get_meeting_metadata(framework::AppHandle, AppStatePtr state,
                                                 std::string meeting_id) {
  log::info(kApiTarget, "api_get_meeting_metadata called for meeting_id: {}", meeting_id);
  auto row = database::get_meeting_metadata(pool_of(state), meeting_id);
  if (!row) {
    const std::string cause = row.error().text();
    log::error(kApiTarget, "Error retrieving meeting metadata {}: {}", meeting_id, cause);
    return Err("Failed to retrieve meeting metadata: " + cause);
  }
  // The lookup succeeded but found no row; failures were dealt with above.
  if (!*row) {
    log::warn(kApiTarget, "Meeting not found: {}", meeting_id);
    return Err("Meeting not found: " + meeting_id);
  }
  log::info(kApiTarget, "Successfully retrieved meeting metadata {}", meeting_id);
  // A reference into `row`, whose strings are moved into the reply next, so `row` must not be read
  // after that.
  database::MeetingRow& meeting = **row;
  return MeetingMetadata{std::move(meeting.id), std::move(meeting.title), meeting.created_at.to_rfc3339(),
                         meeting.updated_at.to_rfc3339(), std::move(meeting.folder_path)};
}

// Tells whether rows remain beyond this page. With offset 100 and 50 rows returned, the page ends
// at 150: a total of 151 means more, a total of 150 does not. An empty page still says more when
// its offset lies below the total.
bool page_has_more(int64_t offset, std::size_t returned, int64_t total) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // A negative offset counts from the start, as SQLite itself treats a negative OFFSET.
  const int64_t start = offset < 0 ? 0 : offset;
  const int64_t count = returned > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(returned);
  // Tests against the room left instead of adding first, as signed overflow is undefined. Ten
  // below the maximum with 50 rows gives the maximum, which no total exceeds, so the answer is
  // false.
  const int64_t end = start > kMax - count ? kMax : start + count;
  return end < total;
}

Result<TranscriptsPage> api_get_meeting_transcripts(framework::AppHandle, AppStatePtr state,
                                                    std::string meeting_id, int64_t limit, int64_t offset) {
  log::info(kApiTarget, "api_get_meeting_transcripts called for meeting_id: {}, limit: {}, offset: {}", meeting_id,
            limit, offset);
  auto page = database::get_meeting_transcripts_page(pool_of(state), meeting_id, limit, offset);
  if (!page) {
    const std::string cause = page.error().text();
    log::error(kApiTarget, "Error retrieving transcripts for meeting {}: {}", meeting_id, cause);
    return Err("Failed to retrieve transcripts: " + cause);
  }
  const auto total = static_cast<int64_t>(page->total_count);
  TranscriptsPage reply;
  // Has to be worked out before the rows are moved into the reply two lines below, since it needs
  // their number.
  reply.has_more = page_has_more(offset, page->rows.size(), total);
  reply.total_count = page->total_count;
  reply.transcripts = collect_api_transcripts(std::move(page->rows));
  // Counts the reply's transcripts, as the page's own rows have been moved out by now.
  log::info(kApiTarget, "Successfully retrieved {} transcripts for meeting {} (total: {})", reply.transcripts.size(),
            meeting_id, total);
  return reply;
}

// ---- search ----

Result<json::Prewritten> api_search_transcripts(framework::AppHandle, AppStatePtr state, std::string query,
                                                OptionalText auth_token) {
  log::info(kApiTarget, "api_search_transcripts called with query: '{}', auth_token: {}", query, given(auth_token));
  json::Prewritten reply;
  json::Writer w(reply.text);
  w.begin_array();
  // Each hit is written inside the callback, while its view is valid, just as in api_get_meetings.
  auto count = database::each_search_hit(pool_of(state), query, [&](const database::SearchHitView& hit) {
    w.element();
    write_transcript_search_hit(w, hit.id, hit.title, hit.matchContext, hit.timestamp);
  });
  // A failure part of the way through discards the hits already written, so the caller never sees
  // a cut-off array.
  if (!count) {
    const std::string cause = count.error().text();
    log::error(kApiTarget, "Error searching transcripts for query '{}': {}", query, cause);
    return Err("Failed to search transcripts: " + cause);
  }
  w.end_array();
  log::info(kApiTarget, "Search completed successfully with {} results.", *count);
  return reply;
}

// ---- speaker names and consent ----

Result<std::string> speaker_names_json(const json::Value& names) {
  // Anything but an object is refused, null and arrays included.
  if (!names.is_object()) return Err(std::string("Invalid speaker names: expected an object of label -> name"));
  // The object holds its members in byte order of label, as this walk must.
  json::Object cleaned;
  for (const auto& [label, name] : names.as_object()) {
    // One value that isn't a string refuses the whole object, so no part of it is stored.
    if (!name.is_string()) return Err(quorvel::format("Invalid speaker name for label '{}': expected a string", label));
    const std::string_view trimmed_label = unicode::trim(label);
    const std::string_view trimmed_name = unicode::trim(name.as_string());
    // An entry with a blank label or name is left out without an error: {" 1 ": " Ann ", "2": " "}
    // becomes {"1":"Ann"}. If nothing is left, the result is "{}".
    if (trimmed_label.empty() || trimmed_name.empty()) continue;
    // Labels can become equal once trimmed, and then the later one wins. Of " 1" and "1", the one
    // with the blank sorts first, so the name under "1" is kept.
    cleaned.insert_or_assign(trimmed_label, json::Value(trimmed_name));
  }
  return json::to_text(json::Value(std::move(cleaned)));
}

Result<json::Value> api_save_speaker_names(framework::AppHandle, AppStatePtr state, std::string meeting_id,
                                           json::Value names) {
  log::info(kApiTarget, "api_save_speaker_names called for meeting_id: {}", meeting_id);
  // Returns the error at once when the names are malformed, before the database is touched.
  const std::string stored = TRY(speaker_names_json(names));
  auto changed = database::store_meeting_speaker_names(pool_of(state), meeting_id, stored);
  if (!changed) {
    const std::string text = "Failed to save speaker names: " + changed.error().text();
    log::error(kApiTarget, "{}", text);
    return Err(text);
  }
  if (!*changed) {
    log::error(kApiTarget, kNoMeeting, meeting_id);
    return Err(not_found(meeting_id));
  }
  return message_object("Speaker names saved");
}

Result<json::Value> api_get_speaker_names(framework::AppHandle, AppStatePtr state, std::string meeting_id) {
  log::info(kApiTarget, "api_get_speaker_names called for meeting_id: {}", meeting_id);
  // Three layers to unwrap: an error is a database failure, an empty outer optional a missing
  // meeting, and an empty inner one a meeting without stored names.
  auto stored = database::load_meeting_speaker_names(pool_of(state), meeting_id);
  if (!stored) {
    const std::string text = "Failed to get speaker names: " + stored.error().text();
    log::error(kApiTarget, "{}", text);
    return Err(text);
  }
  if (!*stored) {
    log::error(kApiTarget, kNoMeeting, meeting_id);
    return Err(not_found(meeting_id));
  }
  const std::optional<std::string>& text = **stored;
  if (text) {
    auto parsed = json::parse(*text);
    // Stored text that doesn't parse, or parses to something other than an object, is passed over
    // and answered like no names at all. The caller therefore always gets an object on success.
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return json::Value(json::Object{});
}

Result<json::Value> api_set_meeting_consent(framework::AppHandle, AppStatePtr state, std::string meeting_id,
                                            bool acknowledged) {
  log::info(kApiTarget, "api_set_meeting_consent called for meeting_id: {}, acknowledged: {}", meeting_id,
            acknowledged);
  // The flag is passed on as it is, so false is recorded through the same call as true.
  auto changed = database::record_meeting_consent(pool_of(state), meeting_id, acknowledged);
  if (!changed) {
    const std::string text = "Failed to record consent: " + changed.error().text();
    log::error(kApiTarget, "{}", text);
    return Err(text);
  }
  if (!*changed) {
    log::error(kApiTarget, kNoMeeting, meeting_id);
    return Err(not_found(meeting_id));
  }
  return message_object("Consent recorded");
}

// ---- handing links and folders to the desktop ----

namespace {

// The scheme of an absolute URI, lower-cased; empty when there is none.
std::string url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  // Without a colon, or with nothing before it, there is no scheme.
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool later = i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
    if (!letter && !later) return {};
    scheme.push_back(ascii::lower(c));
  }
  return scheme;
}

}  // namespace

Result<json::Value> open_external_url(std::string url) { return open_external_url_with(platform::system_opener(), url); }

bool opens_as_link(std::string_view url) {
  const std::string scheme = url_scheme(url);
  return scheme == "http" || scheme == "https";
}

Result<json::Value> open_external_url_with(platform::Opener& opener, std::string_view url) {
  // The check comes before the opener is called, so a refused address never reaches the desktop.
  if (!opens_as_link(url)) {
    return Err("Failed to open URL: only http and https links are opened");
  }
  if (auto opened = opener.open_url(url); !opened) return Errf("Failed to open URL: {}", opened.error());
  // Success carries no data, only a JSON null.
  return json::Value();
}

Result<json::Value> open_meeting_folder(framework::AppHandle, AppStatePtr state, std::string meeting_id) {
  return open_meeting_folder_with(platform::system_opener(), state, meeting_id);
}

Result<json::Value> open_meeting_folder_with(platform::Opener& opener, const AppStatePtr& state,
                                             std::string_view meeting_id) {
  namespace fs = std::filesystem;
  log::info(kApiTarget, "open_meeting_folder called for meeting_id: {}", meeting_id);
  // A blank id names no meeting: it is answered as one that is not there.
  std::optional<database::MeetingRow> meeting;
  // When the id fails the check, the lookup is skipped and `meeting` stays empty, which leads to
  // the same "not found" answer as an unknown id.
  if (database::check_meeting_id(meeting_id)) {
    auto row = database::get_meeting_metadata(pool_of(state), meeting_id);
    if (!row) return Errf("Database error: {}", row.error().text());
    meeting = std::move(*row);
  }
  if (!meeting) {
    log::warn(kApiTarget, "Meeting not found: {}", meeting_id);
    return Err("Meeting not found");
  }
  // No path recorded at all is answered differently from a recorded path that no longer leads to a
  // folder, tested further down.
  if (!meeting->folder_path) {
    log::warn(kApiTarget, "Meeting {} has no folder_path set", meeting_id);
    return Err("Recording folder path not available for this meeting");
  }
  // Refers into `meeting`, which lives to the end of the function and so outlasts the uses below.
  const std::string& folder = *meeting->folder_path;
  log::info(kApiTarget, "Opening meeting folder: {}", folder);
  std::error_code ec;
  const fs::path path(folder);
  // The error_code form returns false instead of throwing, so a path that can't be examined is
  // answered like a missing one. A path that names a plain file fails here too.
  if (folder.empty() || !fs::is_directory(path, ec)) {
    log::warn(kApiTarget, "Folder path does not exist: {}", folder);
    return Errf("Recording folder not found: {}", folder);
  }
  // The opener hands the folder over as an absolute path, never as an option.
  if (auto opened = opener.open_path(path); !opened) return Errf("Failed to open folder: {}", opened.error());
  log::info(kApiTarget, "Successfully opened folder: {}", folder);
  return json::Value();
}

}  // namespace quorvel::api
