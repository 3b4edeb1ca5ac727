/*
 * Turns transcript rows into the JSON list that a polishing prompt carries, and decodes the
 * model's corrected items; the decoders share the field mapping that json_record declares for
 * PolishedItem.
 */
#include "summary/polish_records.h"

namespace quorvel::summary {

json::Array build_polish_prompt_segments(const std::vector<PolishSegmentRow>& rows) {
  // No rows give an empty array, not a null value.
  json::Array segments;
  segments.reserve(rows.size());
  for (const auto& row : rows) {
    segments.emplace_back(json::Object{
        {"id", row.id},
        {"speaker", row.speaker.value_or("")},
        {"text", row.transcript},
    });
  }
  return segments;
}

Result<std::vector<PolishedItem>> polished_items_from_json(std::string_view text) {
  return json::from_text<std::vector<PolishedItem>>(text);
}

Result<std::vector<PolishedItem>> polished_items_from_value(const json::Value& value) {
  return json::from_value<std::vector<PolishedItem>>(value);
}

Result<PolishedItem> polished_item_from_value(const json::Value& value) {
  return json::from_value<PolishedItem>(value);
}

}  // namespace quorvel::summary
