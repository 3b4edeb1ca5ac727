// The meeting data commands: storing a finished meeting, listing, reading,
// paging and searching meetings, renaming and deleting them, and their
// speaker names and consent.
//
// Every body takes what the command table supplies (the application handle,
// unused here, and AppState), then its JSON arguments in table order. It
// answers a JSON value, or the text the front end gets as the call's error.
// Logs go to "app_lib::api::api"; an authToken is accepted, never used, and
// its value is never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "database/manager.h"
#include "framework/app.h"
#include "json/value.h"
#include "platform/opener.h"
#include "records/meeting_data_records.h"

namespace quorvel::api {

using AppStatePtr = std::shared_ptr<database::AppState>;
using OptionalText = std::optional<std::string>;

// {"message": message, "status": "success"}, the commands' plain success.
json::Value success_object(std::string_view message);

// ---- saving a meeting ----

// {"meeting_id", "message", "status"} once the meeting and its segments are
// stored (all or nothing); a repeated save of one id changes nothing.
Result<json::Value> api_save_transcript(framework::AppHandle app, AppStatePtr state, std::string meeting_title,
                                        std::vector<json::Value> transcripts, OptionalText folder_path,
                                        OptionalText meeting_id, OptionalText auth_token);

// ---- renaming and deleting ----

Result<json::Value> api_save_meeting_title(framework::AppHandle app, AppStatePtr state, std::string meeting_id,
                                           std::string title, OptionalText auth_token);
Result<json::Value> api_delete_meeting(framework::AppHandle app, AppStatePtr state, std::string meeting_id,
                                       OptionalText auth_token);

// ---- reading ----

// Both lists answer the text of a std::vector of their records, written
// straight from the rows.
Result<json::Prewritten> api_get_meetings(framework::AppHandle app, AppStatePtr state, OptionalText auth_token);
Result<MeetingDetails> api_get_meeting(framework::AppHandle app, AppStatePtr state, std::string meeting_id,
                                       OptionalText auth_token);
Result<MeetingMetadata> api_get_meeting_metadata(framework::AppHandle app, AppStatePtr state,
                                                 std::string meeting_id);
Result<TranscriptsPage> api_get_meeting_transcripts(framework::AppHandle app, AppStatePtr state,
                                                    std::string meeting_id, int64_t limit, int64_t offset);

// Whether segments lie past this page. A negative offset reads from the first
// segment, so it counts as 0; the sum saturates instead of overflowing.
bool page_has_more(int64_t offset, std::size_t returned, int64_t total);

// ---- search ----

Result<json::Prewritten> api_search_transcripts(framework::AppHandle app, AppStatePtr state, std::string query,
                                                OptionalText auth_token);

// ---- speaker names and consent ----

// The stored form of a names argument: labels and names trimmed, blank ones
// skipped, of labels equal once trimmed the later one in byte order winning,
// written compactly in byte order of label. Fails with the answer text when
// `names` is no object or a value is no string.
Result<std::string> speaker_names_json(const json::Value& names);

Result<json::Value> api_save_speaker_names(framework::AppHandle app, AppStatePtr state, std::string meeting_id,
                                           json::Value names);
// The stored map; {} when none was saved or the stored text is no object.
Result<json::Value> api_get_speaker_names(framework::AppHandle app, AppStatePtr state, std::string meeting_id);
Result<json::Value> api_set_meeting_consent(framework::AppHandle app, AppStatePtr state, std::string meeting_id,
                                            bool acknowledged);

// ---- handing links and folders to the desktop ----

// Only http and https links (scheme case ignored) reach the opener, as they
// came and as one argument: other schemes start arbitrary handlers.
Result<json::Value> open_external_url(std::string url);
Result<json::Value> open_external_url_with(platform::Opener& opener, std::string_view url);
// Whether the URL is one `open_external_url` opens: http or https.
bool opens_as_link(std::string_view url);

// Opens the meeting's recording folder. Only a directory is handed over (an
// existing file would have its handler run).
Result<json::Value> open_meeting_folder(framework::AppHandle app, AppStatePtr state, std::string meeting_id);
Result<json::Value> open_meeting_folder_with(platform::Opener& opener, const AppStatePtr& state,
                                             std::string_view meeting_id);

}  // namespace quorvel::api
