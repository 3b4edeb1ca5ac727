/*
 * Upserts one meeting's transcript text and chunking settings into transcript_chunks, with the
 * statement held by the connection overload so that the pool overload and a caller's own
 * transaction run the same SQL.
 */
#include "database/repositories/transcript_chunk.h"

#include "base/log.h"
#include "database/models.h"

namespace quorvel::database {

DbResult<void> save_transcript_data(const Pool& pool, std::string_view meeting_id, std::string_view text,
                                    std::string_view model, std::string_view model_name, int32_t chunk_size,
                                    int32_t overlap) {
  auto conn = TRY(pool.acquire());
  return save_transcript_data(*conn, meeting_id, text, model, model_name, chunk_size, overlap);
}

DbResult<void> save_transcript_data(Connection& conn, std::string_view meeting_id, std::string_view text,
                                    std::string_view model, std::string_view model_name, int32_t chunk_size,
                                    int32_t overlap) {
  log::info("app_lib::database::repositories::transcript_chunk",
            "Saving transcript data to transcript_chunks for meeting_id: {}", meeting_id);
  // One statement covers both cases, so no look-up is needed first and no other writer can slip in
  // between. The conflict branch overwrites created_at as well: after a second save it holds the
  // time of that save, not of the first.
  TRY(conn.execute(
      "INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, chunk_size, overlap, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(meeting_id) DO UPDATE SET transcript_text = "
      "excluded.transcript_text, model = excluded.model, model_name = excluded.model_name, chunk_size = "
      "excluded.chunk_size, overlap = excluded.overlap, created_at = excluded.created_at",
      meeting_id, text, model, model_name, chunk_size, overlap, DateTimeUtc::now()));
  return {};
}

}  // namespace quorvel::database
