// The inferred meeting context of one meeting: what one language-model pass
// proposed (title, meeting type, speaker names, decisions, action items) and
// how the user dealt with it. Stored as compact text in
// meetings.inferred_context and answered to the front end as a JSON value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"

namespace quorvel::summary {

struct InferredField {
  std::string text;
  std::string status;
  friend bool operator==(const InferredField&, const InferredField&) = default;
};

struct InferredSpeaker {
  std::string label;
  std::string display;
  std::string name;
  std::string status;
  friend bool operator==(const InferredSpeaker&, const InferredSpeaker&) = default;
};

struct InferredItem {
  std::string id;
  std::string text;
  std::string evidence_quote;
  std::string status;
  friend bool operator==(const InferredItem&, const InferredItem&) = default;
};

struct AcceptedInsight {
  std::string type;
  std::string text;
  std::string evidence_quote;
  friend bool operator==(const AcceptedInsight&, const AcceptedInsight&) = default;
};

// Every field is defaulted, so "{}" and "[]" are complete documents.
struct InferredDoc {
  uint32_t version = 0;
  std::string created_at;
  std::string provider;
  std::string model;
  bool truncated = false;
  uint32_t dropped_no_evidence = 0;
  std::optional<InferredField> title;         // left out when none
  std::optional<InferredField> meeting_type;  // left out when none
  std::vector<InferredSpeaker> speaker_names;
  std::vector<InferredItem> decisions;
  std::vector<InferredItem> action_items;
  std::optional<std::string> insights_sent_at;  // written as null when none
  std::vector<AcceptedInsight> accepted_insights;  // oldest first
  friend bool operator==(const InferredDoc&, const InferredDoc&) = default;
};

constexpr auto json_record(json::Tag<InferredField>) {
  using T = InferredField;
  return json::record("InferredField", json::field("text", &T::text), json::field("status", &T::status));
}

constexpr auto json_record(json::Tag<InferredSpeaker>) {
  using T = InferredSpeaker;
  return json::record("InferredSpeaker", json::field("label", &T::label), json::field("display", &T::display),
                      json::field("name", &T::name), json::field("status", &T::status));
}

constexpr auto json_record(json::Tag<InferredItem>) {
  using T = InferredItem;
  return json::record("InferredItem", json::field("id", &T::id), json::field("text", &T::text),
                      json::field("evidence_quote", &T::evidence_quote), json::field("status", &T::status));
}

constexpr auto json_record(json::Tag<AcceptedInsight>) {
  using T = AcceptedInsight;
  return json::record("AcceptedInsight", json::field("type", &T::type), json::field("text", &T::text),
                      json::field("evidence_quote", &T::evidence_quote));
}

constexpr auto json_record(json::Tag<InferredDoc>) {
  using T = InferredDoc;
  return json::record("InferredDoc",
                      json::defaulted("version", &T::version),
                      json::defaulted("created_at", &T::created_at),
                      json::defaulted("provider", &T::provider),
                      json::defaulted("model", &T::model),
                      json::defaulted("truncated", &T::truncated),
                      json::defaulted("dropped_no_evidence", &T::dropped_no_evidence),
                      json::defaulted("title", &T::title).skip_if_none(),
                      json::defaulted("meeting_type", &T::meeting_type).skip_if_none(),
                      json::defaulted("speaker_names", &T::speaker_names),
                      json::defaulted("decisions", &T::decisions),
                      json::defaulted("action_items", &T::action_items),
                      json::defaulted("insights_sent_at", &T::insights_sent_at),
                      json::defaulted("accepted_insights", &T::accepted_insights));
}

// The status of a proposed field or item until the user applies or
// dismisses it.
inline constexpr std::string_view kPending = "pending";

// The column text.
Result<InferredDoc> inferred_doc_from_json(std::string_view text);
std::string serialize_inferred_doc(const InferredDoc& doc);
// The replies: the same keys as a JSON value (so sorted on output).
json::Value inferred_doc_to_value(const InferredDoc& doc);

// (type, text, evidence_quote) of an accepted insight.
using StringTriple = std::tuple<std::string, std::string, std::string>;
using StringTripleSet = std::set<StringTriple>;

void extend_string_triple_set(const std::vector<AcceptedInsight>& insights, StringTripleSet& set);

inline constexpr std::size_t kMaxAcceptedInsights = 50;

// Cuts the list back to its newest kMaxAcceptedInsights entries (the oldest
// go), so what the user has just accepted is never the part that is lost.
// Returns how many entries were removed.
std::size_t cap_accepted_insights(std::vector<AcceptedInsight>& insights);

// At most kMaxAcceptedInsights {"evidence_quote","text","type"} objects from
// the column text's "accepted_insights", read as plain JSON: only the two
// insight types, with text and quote trimmed and non-empty. Elements skipped
// do not count towards the limit.
json::Array collect_accepted_insights(const std::optional<std::string>& text);

}  // namespace quorvel::summary
