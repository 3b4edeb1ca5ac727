// Transcript segments: the save that creates a meeting with its segments,
// the search over every segment, and the snippet shown for a search hit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/meeting_data_records.h"
#include "api/transcript_segment.h"
#include "database/pool.h"

namespace quorvel::database {

// Creates the meeting unless it exists and, when it has no segments yet,
// inserts the given ones, all in one transaction. Answers the meeting id
// used: the trimmed given id, or a new "meeting-" id.
DbResult<std::string> save_meeting_transcripts(const Pool& pool, std::string_view title,
                                               const std::vector<api::TranscriptSegment>& segments,
                                               const std::optional<std::string>& folder_path,
                                               const std::optional<std::string>& meeting_id);

// One hit per matching segment; a blank query runs nothing and finds nothing.
// The query's own % and _ match as LIKE wildcards.
DbResult<std::vector<api::TranscriptSearchHit>> search_transcripts(const Pool& pool, std::string_view query);

// Up to 100 bytes on each side of the first case-insensitive occurrence of
// the query, with "..." where text was cut; the first 200 characters when
// the query does not occur. Never cuts inside a character, and the hit is
// located in the text itself even where lower-casing changed byte lengths.
std::string build_match_context(std::string_view text, std::string_view query);

// "<prefix>" followed by a new random UUID (hyphenated, lower case).
std::string new_prefixed_id(std::string_view prefix);

}  // namespace quorvel::database
