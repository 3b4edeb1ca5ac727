// The summary job of each meeting, one summary_processes row per meeting.
// A running job keeps the previous result as a backup, which a failed or
// cancelled job puts back.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "database/models.h"
#include "database/pool.h"
#include "json/value.h"

namespace quorvel::database {

DbResult<std::optional<SummaryProcessRow>> get_summary_data(const Pool& pool, std::string_view meeting_id);

// Marks the job pending, keeping the current result as the backup. The
// connection form runs inside its caller's transaction.
DbResult<void> create_or_reset_process(const Pool& pool, std::string_view meeting_id);
DbResult<void> create_or_reset_process(Connection& conn, std::string_view meeting_id);
DbResult<void> mark_summary_completed(const Pool& pool, std::string_view meeting_id, std::string_view result,
                                      int64_t chunk_count, double processing_time);
// Both put the backup back in place of the result.
DbResult<void> mark_summary_failed(const Pool& pool, std::string_view meeting_id, std::string_view error);
DbResult<void> mark_summary_cancelled(const Pool& pool, std::string_view meeting_id);

// Stores an edited summary and touches the meeting; false when the meeting
// does not exist. A meeting without a job row gets one, completed, holding
// the text.
DbResult<bool> update_meeting_summary(const Pool& pool, std::string_view meeting_id, const json::Value& summary);

}  // namespace quorvel::database
