// The meetings table and what hangs off it: reading a meeting alone or with
// its transcript segments, listing, renaming, speaker names, consent and the
// all-or-nothing delete. Every operation takes the pool and runs on one
// pooled connection; the ones that answer whether a row changed run in a
// transaction of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/models.h"
#include "database/pool.h"
#include "records/meeting_data_records.h"

namespace quorvel::database {

// Fails with the invalid-data error "meeting_id cannot be empty" for an id
// that is blank after trimming.
DbResult<void> check_meeting_id(std::string_view meeting_id);

// Deletes the meeting's chunks, summary job, transcripts and row in one
// transaction. False when there is no such meeting.
DbResult<bool> delete_meeting_records(const Pool& pool, std::string_view meeting_id);

DbResult<std::optional<MeetingRow>> get_meeting_metadata(const Pool& pool, std::string_view meeting_id);

// The meeting with every segment, in storage (rowid) order whatever their
// start times. An unknown id is the row-not-found error.
DbResult<api::MeetingDetails> get_meeting_with_transcripts(const Pool& pool, std::string_view meeting_id);

// Every meeting, the latest created_at first.
DbResult<std::vector<MeetingRow>> list_meetings(const Pool& pool);
// The same rows handed to `each` as they arrive, with the same checks, so a
// caller that keeps only some fields copies nothing else. Answers how many.
DbResult<size_t> each_meeting(const Pool& pool, const std::function<void(const MeetingRowView&)>& each);

struct TranscriptPage {
  uint64_t total_count = 0;
  std::vector<TranscriptRow> rows;
};

// One page of a meeting's segments, ordered by start time and then by
// insertion, so that equal start times neither repeat nor go missing
// between pages.
DbResult<TranscriptPage> get_meeting_transcripts_page(const Pool& pool, std::string_view meeting_id,
                                                      int64_t limit, int64_t offset);

// True when a row changed (the meeting exists). A blank id is refused before
// any statement, as for the reads.
DbResult<bool> update_meeting_title(const Pool& pool, std::string_view meeting_id, std::string_view title);

// The rename a finished summary makes: the meeting's title and, when the
// meeting exists, the name kept with its transcript chunk.
DbResult<void> update_meeting_name(const Pool& pool, std::string_view meeting_id, std::string_view name);

// None when no meeting has the id, else the stored JSON text or none.
DbResult<std::optional<std::optional<std::string>>> load_meeting_speaker_names(const Pool& pool,
                                                                               std::string_view meeting_id);
// Replaces the stored names (JSON text) and refreshes updated_at; true when
// the meeting exists.
DbResult<bool> store_meeting_speaker_names(const Pool& pool, std::string_view meeting_id,
                                           std::string_view names_json);

// Sets or clears the acknowledgement and its time (one instant for it and
// updated_at); true when the meeting exists.
DbResult<bool> record_meeting_consent(const Pool& pool, std::string_view meeting_id, bool acknowledged);

}  // namespace quorvel::database
