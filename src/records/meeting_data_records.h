// The replies of the meeting data commands and the list mappings that build
// them from database rows. The mappings are templates over the row types so
// any row with the named fields serves (the repositories' rows, test rows).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "records/transcript_segment.h"

namespace quorvel::api {

struct MeetingListItem {
  std::string id;
  std::string title;
  friend bool operator==(const MeetingListItem&, const MeetingListItem&) = default;
};

struct TranscriptSearchHit {
  std::string id;  // the meeting's id
  std::string title;
  std::string matchContext;
  std::string timestamp;
  friend bool operator==(const TranscriptSearchHit&, const TranscriptSearchHit&) = default;
};

// Every optional key is left out when it has no value.
struct ApiTranscript {
  std::string id;
  std::string text;
  std::string timestamp;
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<std::string> speaker;
  std::optional<std::string> polished;
  friend bool operator==(const ApiTranscript&, const ApiTranscript&) = default;
};

// Times are the rows' RFC 3339 texts, already formatted.
struct MeetingDetails {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::vector<ApiTranscript> transcripts;
};

struct MeetingMetadata {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> folder_path;  // left out when none
};

struct TranscriptsPage {
  std::vector<ApiTranscript> transcripts;
  uint64_t total_count = 0;
  bool has_more = false;
};

// These two carry API keys: no printer, and only the reply writers below.
struct ModelConfigReply {
  std::string provider;
  std::string model;
  std::string whisperModel;
  std::optional<std::string> apiKey;
  std::optional<std::string> ollamaEndpoint;
};

struct TranscriptConfigReply {
  std::string provider;
  std::string model;
  std::optional<std::string> apiKey;
};

struct LegacyDatabaseCheck {
  bool exists = false;
  uint64_t size = 0;
};

constexpr auto json_record(json::Tag<MeetingListItem>) {
  using T = MeetingListItem;
  return json::record("MeetingListItem", json::field("id", &T::id), json::field("title", &T::title));
}

constexpr auto json_record(json::Tag<TranscriptSearchHit>) {
  using T = TranscriptSearchHit;
  return json::record("TranscriptSearchHit", json::field("id", &T::id), json::field("title", &T::title),
                      json::field("matchContext", &T::matchContext), json::field("timestamp", &T::timestamp));
}

constexpr auto json_record(json::Tag<ApiTranscript>) {
  using T = ApiTranscript;
  return json::record("ApiTranscript", json::field("id", &T::id), json::field("text", &T::text),
                      json::field("timestamp", &T::timestamp),
                      json::skip_if_none("audio_start_time", &T::audio_start_time),
                      json::skip_if_none("audio_end_time", &T::audio_end_time),
                      json::skip_if_none("duration", &T::duration), json::skip_if_none("speaker", &T::speaker),
                      json::skip_if_none("polished", &T::polished));
}

constexpr auto json_record(json::Tag<MeetingDetails>) {
  using T = MeetingDetails;
  return json::record("MeetingDetails", json::field("id", &T::id), json::field("title", &T::title),
                      json::field("created_at", &T::created_at), json::field("updated_at", &T::updated_at),
                      json::field("transcripts", &T::transcripts));
}

constexpr auto json_record(json::Tag<MeetingMetadata>) {
  using T = MeetingMetadata;
  return json::record("MeetingMetadata", json::field("id", &T::id), json::field("title", &T::title),
                      json::field("created_at", &T::created_at), json::field("updated_at", &T::updated_at),
                      json::skip_if_none("folder_path", &T::folder_path));
}

constexpr auto json_record(json::Tag<TranscriptsPage>) {
  using T = TranscriptsPage;
  return json::record("TranscriptsPage", json::field("transcripts", &T::transcripts),
                      json::field("total_count", &T::total_count), json::field("has_more", &T::has_more));
}

constexpr auto json_record(json::Tag<LegacyDatabaseCheck>) {
  using T = LegacyDatabaseCheck;
  return json::record("LegacyDatabaseCheck", json::field("exists", &T::exists), json::field("size", &T::size));
}

std::string meeting_list_items_to_json(const std::vector<MeetingListItem>& items);
std::string transcript_search_hits_to_json(const std::vector<TranscriptSearchHit>& hits);
// One MeetingListItem / TranscriptSearchHit from texts it need not own, the
// same bytes as its record writes.
void write_meeting_list_item(json::Writer& w, std::string_view id, std::string_view title);
void write_transcript_search_hit(json::Writer& w, std::string_view id, std::string_view title,
                                 std::string_view match_context, std::string_view timestamp);
void api_transcript_to_json(const ApiTranscript& transcript, std::string& out);
std::string meeting_details_to_json(const MeetingDetails& details);
std::string meeting_metadata_to_json(const MeetingMetadata& metadata);
std::string transcripts_page_to_json(const TranscriptsPage& page);
// The optional replies: "null" when there is no record.
std::string model_config_reply_to_json(const std::optional<ModelConfigReply>& reply);
std::string transcript_config_reply_to_json(const std::optional<TranscriptConfigReply>& reply);
std::string legacy_database_check_to_json(const std::optional<LegacyDatabaseCheck>& check);

// Meeting rows (id, title, ...) to list items, in row order.
template <class MeetingRowT>
std::vector<MeetingListItem> collect_meeting_list_items(std::vector<MeetingRowT> rows) {
  std::vector<MeetingListItem> items;
  items.reserve(rows.size());
  for (auto& row : rows) items.push_back({std::move(row.id), std::move(row.title)});
  return items;
}

// Transcript rows to the front end's segments; the row's meeting_id,
// summary, action_items and key_points are dropped.
template <class TranscriptRowT>
std::vector<ApiTranscript> collect_api_transcripts(std::vector<TranscriptRowT> rows) {
  std::vector<ApiTranscript> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    out.push_back({std::move(row.id), std::move(row.transcript), std::move(row.timestamp),
                   row.audio_start_time, row.audio_end_time, row.duration,
                   std::move(row.speaker), std::move(row.polished)});
  }
  return out;
}

// One row of the transcript search: a meeting joined with one matching
// transcript row.
struct TranscriptSearchRow {
  std::string meeting_id;
  std::string meeting_title;
  std::string transcript;
  std::string timestamp;
};

// The snippet shown for a hit, from the transcript text and the search text.
using MatchContextFn = std::function<std::string(std::string_view text, std::string_view query)>;

// One hit per row, in row order; the full transcript text is not kept.
std::vector<TranscriptSearchHit> collect_transcript_search_hits(
    std::vector<TranscriptSearchRow> rows, std::string_view query,
    const MatchContextFn& match_context);

// The entries under "segments" of an imported meeting's "transcripts.json":
// one object per segment (sorted keys), sequence_id its position from 0, a
// missing or non-finite time and a missing speaker as null.
json::Array build_transcript_json_entries(const std::vector<TranscriptSegment>& segments);

inline constexpr std::size_t kMaxContextTerms = 64;

// Trimmed (Unicode white space), blanks skipped, case-insensitive repeats
// skipped (the first spelling wins), at most kMaxContextTerms.
std::vector<std::string> collect_context_terms(const std::vector<std::string>& terms);

}  // namespace quorvel::api
