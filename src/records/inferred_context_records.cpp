#include "records/inferred_context_records.h"

namespace quorvel::summary {

Result<InferredDoc> inferred_doc_from_json(std::string_view text) { return json::from_text<InferredDoc>(text); }

std::string serialize_inferred_doc(const InferredDoc& doc) { return json::to_text(doc); }

json::Value inferred_doc_to_value(const InferredDoc& doc) { return json::to_value(doc); }

void extend_string_triple_set(const std::vector<AcceptedInsight>& insights, StringTripleSet& set) {
  for (const auto& i : insights) set.emplace(i.type, i.text, i.evidence_quote);
}

std::size_t cap_accepted_insights(std::vector<AcceptedInsight>& insights) {
  if (insights.size() <= kMaxAcceptedInsights) return 0;
  std::size_t removed = insights.size() - kMaxAcceptedInsights;
  insights.erase(insights.begin(), insights.begin() + static_cast<std::ptrdiff_t>(removed));
  return removed;
}

}  // namespace quorvel::summary
