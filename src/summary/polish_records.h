// What transcript polishing exchanges with the language model: the segment
// list written into each batch's prompt, and the corrected text per segment
// read back from the reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"

namespace quorvel::summary {

// One transcript row of a polishing batch.
struct PolishSegmentRow {
  std::string id;
  std::string transcript;
  std::optional<std::string> speaker;
  std::optional<double> audio_start_time;  // orders the batch; never sent
};

// One {"id","speaker","text"} object per row, in row order; a missing speaker
// is sent as "".
json::Array build_polish_prompt_segments(const std::vector<PolishSegmentRow>& rows);

struct PolishedItem {
  std::string id;
  std::string polished;
  friend bool operator==(const PolishedItem&, const PolishedItem&) = default;
};

constexpr auto json_record(json::Tag<PolishedItem>) {
  using T = PolishedItem;
  return json::record("PolishedItem", json::field("id", &T::id), json::field("polished", &T::polished));
}

// The reply text that is itself the array of items.
Result<std::vector<PolishedItem>> polished_items_from_json(std::string_view text);
// An array found inside a reply object.
Result<std::vector<PolishedItem>> polished_items_from_value(const json::Value& value);
// One item given as an object.
Result<PolishedItem> polished_item_from_value(const json::Value& value);

}  // namespace quorvel::summary
