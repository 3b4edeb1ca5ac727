// A meeting's inferred-context document in meetings.inferred_context.
//
// The column operations are single statements on pooled connections; callers
// read the whole document, change it and write it back whole.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "database/pool.h"
#include "records/inferred_context_records.h"

namespace quorvel::summary {

// None for a NULL column, and for a text that does not decode (logged once
// per read at warn; the column keeps it). Errors: "database error: {}",
// "meeting not found: {}".
Result<std::optional<InferredDoc>> read_inferred_context(const database::Pool& pool, std::string_view meeting_id);

// The column's text as stored (none for NULL), with the same errors.
Result<std::optional<std::string>> read_inferred_context_text(const database::Pool& pool,
                                                              std::string_view meeting_id);

// Stores the document's compact text and sets updated_at. Errors:
// "database error: {}", "meeting not found: {}" when no row changed.
Status write_inferred_context(const database::Pool& pool, std::string_view meeting_id, const InferredDoc& doc);

// The process-wide lock of every read-modify-write of the column (the review
// commands, and an inference run's store, which re-reads the column under it),
// so that no change is overwritten by a writer that read before it. It covers
// database statements only, never a model call or any network wait.
std::unique_lock<std::mutex> lock_inferred_context();

// The current UTC time as the document stores it ("2026-03-09T14:05:00Z").
std::string inferred_time_now();

}  // namespace quorvel::summary
