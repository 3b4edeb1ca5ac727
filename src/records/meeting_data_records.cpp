/*
 * Turns meeting data records into JSON reply text and builds the lists and entries that go with
 * them. Most writers hand a whole record to the json library, which follows its json_record
 * description; two write their keys by hand from borrowed texts. The collecting functions each
 * make one pass in input order, so their results keep the order of the rows, segments or terms
 * they were given.
 */
#include "records/meeting_data_records.h"

#include <unordered_set>

#include "base/unicode.h"

namespace quorvel::api {

// The two records that carry API keys are described here only, so no other
// code can print them generically.
constexpr auto json_record(json::Tag<ModelConfigReply>) {
  using T = ModelConfigReply;
  return json::record("ModelConfigReply", json::field("provider", &T::provider), json::field("model", &T::model),
                      json::field("whisperModel", &T::whisperModel), json::field("apiKey", &T::apiKey),
                      json::field("ollamaEndpoint", &T::ollamaEndpoint));
}

constexpr auto json_record(json::Tag<TranscriptConfigReply>) {
  using T = TranscriptConfigReply;
  return json::record("TranscriptConfigReply", json::field("provider", &T::provider),
                      json::field("model", &T::model), json::field("apiKey", &T::apiKey));
}

std::string meeting_list_items_to_json(const std::vector<MeetingListItem>& items) { return json::to_text(items); }

std::string transcript_search_hits_to_json(const std::vector<TranscriptSearchHit>& hits) {
  return json::to_text(hits);
}

// The keys and their order repeat the json_record of MeetingListItem by hand. A field added,
// renamed or moved there must be changed here too, or the two forms stop matching.
void write_meeting_list_item(json::Writer& w, std::string_view id, std::string_view title) {
  w.begin_object();
  w.key("id");
  w.string(id);
  w.key("title");
  w.string(title);
  w.end_object();
}

// Kept in step by hand with the json_record of TranscriptSearchHit, including the camel-case
// "matchContext" key.
void write_transcript_search_hit(json::Writer& w, std::string_view id, std::string_view title,
                                 std::string_view match_context, std::string_view timestamp) {
  w.begin_object();
  w.key("id");
  w.string(id);
  w.key("title");
  w.string(title);
  w.key("matchContext");
  w.string(match_context);
  w.key("timestamp");
  w.string(timestamp);
  w.end_object();
}

void api_transcript_to_json(const ApiTranscript& transcript, std::string& out) {
  json::Writer w(out);
  json::write(w, transcript);
}

std::string meeting_details_to_json(const MeetingDetails& details) { return json::to_text(details); }
std::string meeting_metadata_to_json(const MeetingMetadata& metadata) { return json::to_text(metadata); }
std::string transcripts_page_to_json(const TranscriptsPage& page) { return json::to_text(page); }

std::string model_config_reply_to_json(const std::optional<ModelConfigReply>& reply) {
  return json::to_text(reply);
}

std::string transcript_config_reply_to_json(const std::optional<TranscriptConfigReply>& reply) {
  return json::to_text(reply);
}

std::string legacy_database_check_to_json(const std::optional<LegacyDatabaseCheck>& check) {
  return json::to_text(check);
}

// Takes the rows by value so that their strings can be moved into the hits; a caller that still
// needs its rows must pass a copy. With at least one row, match_context must hold a callable,
// because calling an empty std::function throws.
std::vector<TranscriptSearchHit> collect_transcript_search_hits(std::vector<TranscriptSearchRow> rows,
                                                                std::string_view query,
                                                                const MatchContextFn& match_context) {
  std::vector<TranscriptSearchHit> hits;
  hits.reserve(rows.size());
  for (auto& row : rows) {
    // The transcript is only read, to make the snippet, and is dropped with the row. The
    // initializers follow the member order of TranscriptSearchHit, and since all four are strings,
    // a swapped pair would still compile.
    hits.push_back({std::move(row.meeting_id), std::move(row.meeting_title), match_context(row.transcript, query),
                    std::move(row.timestamp)});
  }
  return hits;
}

json::Array build_transcript_json_entries(const std::vector<TranscriptSegment>& segments) {
  // json::Value holds a non-finite number as null.
  auto number = [](const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(); };
  json::Array entries;
  entries.reserve(segments.size());
  // The index is needed for more than access: it becomes sequence_id, so three segments are
  // numbered 0, 1 and 2 in the order of the vector.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    entries.emplace_back(json::Object{
        {"id", s.id},
        {"text", s.text},
        {"timestamp", s.timestamp},
        {"audio_start_time", number(s.audio_start_time)},
        {"audio_end_time", number(s.audio_end_time)},
        {"duration", number(s.duration)},
        {"sequence_id", i},
        {"speaker", s.speaker ? json::Value(*s.speaker) : json::Value()},
    });
  }
  return entries;
}

// For example, " Alpha ", "alpha", "" and "Beta" give "Alpha" and "Beta": the second repeats the
// first once lowercased, and the third is blank.
std::vector<std::string> collect_context_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> taken;
  std::unordered_set<std::string> seen;
  for (const auto& term : terms) {
    // Counts the terms taken, not those looked at, so blanks and repeats do not use up the limit.
    if (taken.size() == kMaxContextTerms) break;
    std::string_view trimmed = unicode::trim(term);
    if (trimmed.empty()) continue;
    // The set holds lowercased forms for comparison only; insert reports false in its second
    // member when the form was already there.
    if (!seen.insert(unicode::to_lower(trimmed)).second) continue;
    // Stores the trimmed text in its original case, copied into a string of its own because
    // trimmed is only a view.
    taken.emplace_back(trimmed);
  }
  return taken;
}

}  // namespace quorvel::api
