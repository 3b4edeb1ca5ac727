// Transcript segments: the save that creates a meeting with its segments,
// the search over every segment, and the snippet shown for a search hit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "records/meeting_data_records.h"
#include "records/transcript_segment.h"

namespace quorvel::database {

// Creates the meeting unless it exists and, when it has no segments yet,
// inserts the given ones, all in one transaction. Answers the meeting id
// used: the trimmed given id, or a new "meeting-" id.
DbResult<std::string> save_meeting_transcripts(const Pool& pool, std::string_view title,
                                               const std::vector<api::TranscriptSegment>& segments,
                                               const std::optional<std::string>& folder_path,
                                               const std::optional<std::string>& meeting_id);

// The search's statement. It scans transcripts in rowid order and finds each
// hit's meeting by id: no index serves LOWER(...) LIKE '%...%', and full-text
// search would change which segments match.
inline constexpr std::string_view kSearchTranscriptsSql =
    "SELECT m.id, m.title, t.transcript, t.timestamp FROM meetings m JOIN transcripts t ON m.id = t.meeting_id "
    "WHERE LOWER(t.transcript) LIKE ?";

// One hit per matching segment; a blank query runs nothing and finds nothing.
// The query's own % and _ match as LIKE wildcards.
DbResult<std::vector<api::TranscriptSearchHit>> search_transcripts(const Pool& pool, std::string_view query);

// A hit as search_transcripts answers it, its texts viewing the row and a
// snippet buffer that the next hit reuses.
struct SearchHitView {
  std::string_view id;
  std::string_view title;
  std::string_view matchContext;
  std::string_view timestamp;
};

// The same hits handed to `each` as they arrive, with the same checks, so a
// caller that writes them out copies none. Answers how many.
DbResult<size_t> each_search_hit(const Pool& pool, std::string_view query,
                                 const std::function<void(const SearchHitView&)>& each);

// Up to 100 bytes on each side of the first case-insensitive occurrence of
// the query, with "..." where text was cut; the first 200 characters when
// the query does not occur. Never cuts inside a character, and the hit is
// located in the text itself even where lower-casing changed byte lengths.
std::string build_match_context(std::string_view text, std::string_view query);

// build_match_context for many texts and one query, lower-casing the query
// once. Not for use from two threads at once.
class MatchContext {
 public:
  explicit MatchContext(std::string_view query);
  std::string operator()(std::string_view text);
  // The same snippet, in place of what `out` held.
  void assign(std::string_view text, std::string& out);

 private:
  std::string lowered_query_;
  bool ascii_query_;
  std::string scratch_;
};

// The first `count` characters of the text (all of it when shorter).
std::string_view first_chars(std::string_view text, size_t count);

// A new row id: "<prefix>" followed by a new time-ordered UUID (hyphenated,
// lower case), so the rows of one meeting, made together, sit together in
// the id index. Ids already stored may carry any version.
std::string new_prefixed_id(std::string_view prefix);

}  // namespace quorvel::database
