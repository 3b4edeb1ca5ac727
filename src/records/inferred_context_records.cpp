/*
 * Converts a meeting's inferred context between its typed record, its stored text and a JSON
 * value, and handles the list of accepted insights. The whole-document conversions go through the
 * record descriptions in the header. collect_accepted_insights instead walks the parsed JSON
 * itself, so it can skip unusable elements one at a time.
 */
#include "records/inferred_context_records.h"

#include "base/unicode.h"
#include "json/json.h"

namespace quorvel::summary {
namespace {

// The member's text, or "" when it is absent or no string.
std::string_view string_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? std::string_view(value->as_string()) : std::string_view();
}

}  // namespace

Result<InferredDoc> inferred_doc_from_json(std::string_view text) { return json::from_text<InferredDoc>(text); }

std::string serialize_inferred_doc(const InferredDoc& doc) { return json::to_text(doc); }

json::Value inferred_doc_to_value(const InferredDoc& doc) { return json::to_value(doc); }

void extend_string_triple_set(const std::vector<AcceptedInsight>& insights, StringTripleSet& set) {
  // Adds to whatever the set already holds; a triple that is already there is ignored, so several
  // lists can be merged by repeated calls.
  for (const auto& i : insights) set.emplace(i.type, i.text, i.evidence_quote);
}

std::size_t cap_accepted_insights(std::vector<AcceptedInsight>& insights) {
  if (insights.size() <= kMaxAcceptedInsights) return 0;
  // The list runs oldest first, so the surplus is at the front: 53 entries give removed = 3, and
  // the first three are erased.
  std::size_t removed = insights.size() - kMaxAcceptedInsights;
  insights.erase(insights.begin(), insights.begin() + static_cast<std::ptrdiff_t>(removed));
  return removed;
}

// Absent text, text that does not parse, and a missing or non-array list all give an empty array,
// with no error reported.
json::Array collect_accepted_insights(const std::optional<std::string>& text) {
  json::Array out;
  if (!text) return out;
  auto value = json::parse(*text);
  if (!value) return out;
  const json::Value* insights = value->find("accepted_insights");
  if (insights == nullptr || !insights->is_array()) return out;
  for (const json::Value& element : insights->as_array()) {
    // Reading starts at the front, so a longer list yields its earliest usable entries, whereas
    // cap_accepted_insights keeps the newest.
    if (out.size() >= kMaxAcceptedInsights) break;
    std::string_view type = string_member(element, "type");
    std::string_view insight = unicode::trim(string_member(element, "text"));
    std::string_view quote = unicode::trim(string_member(element, "evidence_quote"));
    // The type must match exactly, as it is not trimmed. A missing or non-string member arrives
    // here as "" and fails the same test.
    if ((type != "meeting_decision" && type != "meeting_action_item") || insight.empty() || quote.empty()) continue;
    out.emplace_back(json::Object{{"evidence_quote", json::Value(quote)},
                                  {"text", json::Value(insight)},
                                  {"type", json::Value(type)}});
  }
  return out;
}

}  // namespace quorvel::summary
