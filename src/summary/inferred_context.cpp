/*
 * Loads and stores one meeting's inferred document as text in a database column, and supplies the
 * lock and timestamp used when it is changed. The decoded read builds on the raw text read, which
 * tells a missing meeting from an empty column. Neither the reads nor the write take the lock, so
 * a caller that changes the document must hold it from its read to its write.
 */
#include "summary/inferred_context.h"

#include <utility>

#include <chrono>

#include "base/log.h"
#include "base/time.h"
#include "database/models.h"

namespace quorvel::summary {
namespace {

constexpr std::string_view kInferredContextTarget = "app_lib::summary::inference";

}  // namespace

// The mutex is not recursive, so a thread that holds the lock must not call this again. It is
// released when the returned object is destroyed.
std::unique_lock<std::mutex> lock_inferred_context() {
  static std::mutex mutex;
  return std::unique_lock<std::mutex>(mutex);
}

std::string inferred_time_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return time::format_utc_whole_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Result<std::optional<std::string>> read_inferred_context_text(const database::Pool& pool,
                                                              std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return Errf("database error: {}", conn.error().text());
  // Two layers of optional: the outer is empty when no row matched, the inner when the row's
  // column is NULL. Only the first is an error.
  auto row = (*conn)->query_optional<std::optional<std::string>>(
      "SELECT inferred_context FROM meetings WHERE id = ?", meeting_id);
  if (!row) return Errf("database error: {}", row.error().text());
  if (!*row) return Errf("meeting not found: {}", meeting_id);
  return std::move(**row);
}

Result<std::optional<InferredDoc>> read_inferred_context(const database::Pool& pool, std::string_view meeting_id) {
  const std::optional<std::string> text = TRY(read_inferred_context_text(pool, meeting_id));
  if (!text) return std::optional<InferredDoc>{};
  auto doc = inferred_doc_from_json(*text);
  if (!doc) {
    log::warn(kInferredContextTarget, "inference: corrupt inferred_context for {} ({}) — treating as absent",
              meeting_id, doc.error());
    return std::optional<InferredDoc>{};
  }
  return std::optional<InferredDoc>(std::move(*doc));
}

// The record writer cannot fail, so there is no serialisation error to report.
Status write_inferred_context(const database::Pool& pool, std::string_view meeting_id, const InferredDoc& doc) {
  const std::string text = serialize_inferred_doc(doc);
  auto conn = pool.acquire();
  if (!conn) return Errf("database error: {}", conn.error().text());
  auto changed = (*conn)->execute("UPDATE meetings SET inferred_context = ?, updated_at = ? WHERE id = ?", text,
                                  database::DateTimeUtc::now(), meeting_id);
  if (!changed) return Errf("database error: {}", changed.error().text());
  // An update that matches no row still succeeds as a statement, so the row count is what reveals
  // an unknown id.
  if (*changed == 0) return Errf("meeting not found: {}", meeting_id);
  return Ok();
}

}  // namespace quorvel::summary
