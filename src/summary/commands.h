// The summary commands of the front end that keep state outside a summary
// job: the summary language of a meeting (in its folder's "metadata.json")
// and saving a summary edited in the front end. Failures are answered as
// text; log lines go to "app_lib::summary::commands".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "database/manager.h"
#include "framework/app.h"
#include "json/value.h"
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

}  // namespace quorvel::summary
