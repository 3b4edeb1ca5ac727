// The transcript text a summary job works from, one row per meeting.
#pragma once

#include <cstdint>
#include <string_view>

#include "database/pool.h"

namespace quorvel::database {

// Creates the meeting's row or replaces its text, models and chunking.
DbResult<void> save_transcript_data(const Pool& pool, std::string_view meeting_id, std::string_view text,
                                    std::string_view model, std::string_view model_name, int32_t chunk_size,
                                    int32_t overlap);
// The same inside the caller's transaction.
DbResult<void> save_transcript_data(Connection& conn, std::string_view meeting_id, std::string_view text,
                                    std::string_view model, std::string_view model_name, int32_t chunk_size,
                                    int32_t overlap);

}  // namespace quorvel::database
