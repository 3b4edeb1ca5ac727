// A meeting's inferred-context document in meetings.inferred_context, and the
// helpers the cloud push shares with inference: the speaker-name map, how a
// speaker label is shown, and the accepted insights as the push sends them.
//
// The column operations are single statements on pooled connections; callers
// read the whole document, change it and write it back whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "database/pool.h"
#include "json/value.h"
#include "summary/inferred_context_records.h"

namespace quorvel::summary {

// None for a NULL column, and for a text that does not decode (logged once
// per read at warn; the column keeps it). Errors: "database error: {}",
// "meeting not found: {}".
Result<std::optional<InferredDoc>> read_inferred_context(const database::Pool& pool, std::string_view meeting_id);

// Stores the document's compact text and sets updated_at. Errors:
// "database error: {}", "meeting not found: {}" when no row changed.
Status write_inferred_context(const database::Pool& pool, std::string_view meeting_id, const InferredDoc& doc);

// Raw speaker label to person name.
using SpeakerNames = std::unordered_map<std::string, std::string>;

// The speaker_names column: empty unless the text is one JSON object whose
// values are all strings.
SpeakerNames parse_speaker_names(const std::optional<std::string>& text);

// The mapped name; else "S" + the label when it is made of ASCII digits only
// (7 -> S7, 07 -> S07); else the label unchanged.
std::string speaker_display_name(std::string_view label, const SpeakerNames& names);

// At most kMaxAcceptedInsights {"evidence_quote","text","type"} objects from
// the column text's "accepted_insights", read as plain JSON: only the two
// insight types, with text and quote trimmed and non-empty. Elements skipped
// do not count towards the limit.
json::Array collect_accepted_insights(const std::optional<std::string>& text);

}  // namespace quorvel::summary
