// The commands with which the user reviews a meeting's inferred context:
// read it, take over the proposed title or a speaker name, dismiss
// proposals, and accept every pending decision and action item at once,
// which records them as accepted insights and queues a transcript push for
// the cloud sync. They change statuses, the accepted insights and their sent
// time only: nothing is renamed, no speaker-name map is written.
//
// Every change reads, changes and writes the document under the process-wide
// inferred-context lock. Replies are the document's value form (keys in byte
// order) or error strings.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "database/manager.h"
#include "json/value.h"

namespace quorvel::summary {

// The document, or null when the meeting has none.
Result<json::Value> api_get_inferred_context(std::shared_ptr<database::AppState> state, std::string meeting_id);

// Targets "title" and "speaker:<label>": a pending proposal becomes "applied".
Result<json::Value> api_mark_inferred_applied(std::shared_ptr<database::AppState> state, std::string meeting_id,
                                              std::string target);

// Targets "title", "meeting_type", "all", "speaker:<label>",
// "decision:<id>", "action_item:<id>": pending proposals become "dismissed".
Result<json::Value> api_dismiss_inferred(std::shared_ptr<database::AppState> state, std::string meeting_id,
                                         std::string target);

// {"accepted","context","queued","sent":true}, or
// {"reason":"nothing_pending","sent":false} when nothing was pending.
Result<json::Value> api_apply_inferred_insights(std::shared_ptr<database::AppState> state, std::string meeting_id);

}  // namespace quorvel::summary
