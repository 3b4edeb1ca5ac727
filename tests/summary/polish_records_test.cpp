/*
 * Tests the records exchanged with the model when a transcript is polished: the segment list put
 * into the prompt, and the pairs of id and polished text that come back. Replies are decoded by
 * two routes, straight from text and from an already parsed JSON value, and the case tables pin
 * the error wording of each. Both routes accept an item as an object or as a two-element array,
 * and one bad item fails the whole list.
 */
#include "summary/polish_records.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/decode_error.h"

namespace quorvel::summary {
namespace {

using quorvel::testing::without_position;
using Items = std::vector<PolishedItem>;

TEST(PolishRecordsTest, PromptSegmentsKeepRowOrderAndSendEmptySpeaker) {
  // The rows follow neither id nor start time, so the output shows that the given order is kept. A
  // missing speaker and an empty one are both sent as an empty string, and the start time is left
  // out.
  std::vector<PolishSegmentRow> rows = {
      {"t-2", "same words", std::nullopt, 3.0},
      {"t-1", "same words", "Speaker 1", 1.0},
      {"t-3", "tab\there \"q\"", "", std::nullopt},
  };
  EXPECT_EQ(json::to_text(json::Value(build_polish_prompt_segments(rows))),
            R"([{"id":"t-2","speaker":"","text":"same words"},)"
            R"({"id":"t-1","speaker":"Speaker 1","text":"same words"},)"
            R"({"id":"t-3","speaker":"","text":"tab\there \"q\""}])");
  EXPECT_EQ(json::to_text(json::Value(build_polish_prompt_segments({}))), "[]");
}

TEST(PolishRecordsTest, ReplyTextDecodes) {
  struct Case {
    const char* text;
    Items items;
  };
  // Fields may come in any order and unknown ones are skipped. In the array form the id comes
  // first.
  const Case cases[] = {
      {"[]", {}},
      {" [{\"id\":\"a\",\"polished\":\"A.\",\"note\":{\"x\":[1]}},{\"polished\":\"B.\",\"id\":\"b\",\"n\":1}]\n",
       {{"a", "A."}, {"b", "B."}}},
      {R"([["a","A."]])", {{"a", "A."}}},
  };
  for (const auto& c : cases) {
    auto items = polished_items_from_json(c.text);
    ASSERT_TRUE(items) << c.text << ": " << items.error();
    EXPECT_EQ(*items, c.items) << c.text;
  }
}

TEST(PolishRecordsTest, ReplyTextErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A third array element is reported as trailing characters here, but as invalid length 3 by the
  // value decoder below.
  const Case cases[] = {
      {R"([["a","A.","extra"]])", "trailing characters"},
      {R"([{"id":"a"}])", "missing field `polished`"},
      {R"([{"id":1,"polished":"x"}])", "invalid type: integer `1`, expected a string"},
      {R"([{"id":"a","polished":"x"},5])", "invalid type: integer `5`, expected struct PolishedItem"},
      {R"({"segments":[]})", "invalid type: map, expected a sequence"},
      {R"([{"id":"a","id":"b","polished":"x"}])", "duplicate field `id`"},
      {R"([{"id":"a","polished":"x"},])", "trailing comma"},
      {R"([] [])", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto items = polished_items_from_json(c.text);
    ASSERT_FALSE(items) << c.text;
    // The position in the text is taken off, so the cases hold the wording alone.
    EXPECT_EQ(without_position(items.error()), c.error) << c.text;
  }
}

TEST(PolishRecordsTest, ValueDecoder) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: decodes to `items`
    Items items;
  };
  // Elements are checked in order: in [1,2] both are of the wrong type, and the first is the one
  // reported.
  const Case cases[] = {
      {R"([{"id":"a","polished":"A.","extra":true},["b","B."]])", nullptr, {{"a", "A."}, {"b", "B."}}},
      {"[]", nullptr, {}},
      {R"([[]])", "invalid length 0, expected struct PolishedItem with 2 elements", {}},
      {R"([["a"]])", "invalid length 1, expected struct PolishedItem with 2 elements", {}},
      {R"([["a","b","c"]])", "invalid length 3, expected fewer elements in array", {}},
      {R"([[1,"b"]])", "invalid type: integer `1`, expected a string", {}},
      {R"([[1,2]])", "invalid type: integer `1`, expected a string", {}},
      {R"([{"polished":"x"}])", "missing field `id`", {}},
      {R"([{"id":"a"}])", "missing field `polished`", {}},
      {R"([{"id":null,"polished":"x"}])", "invalid type: null, expected a string", {}},
      {R"([{"id":"a","polished":"x"},"b"])", "invalid type: string \"b\", expected struct PolishedItem", {}},
      {R"({"id":"a","polished":"x"})", "invalid type: map, expected a sequence", {}},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    // The JSON itself must parse, so that an error below comes from the decoder.
    ASSERT_TRUE(value) << value.error();
    auto items = polished_items_from_value(*value);
    if (c.error == nullptr) {
      ASSERT_TRUE(items) << c.json << ": " << items.error();
      EXPECT_EQ(*items, c.items) << c.json;
    } else {
      ASSERT_FALSE(items) << c.json;
      EXPECT_EQ(items.error(), c.error) << c.json;
    }
  }
}

TEST(PolishRecordsTest, SingleObjectDecoder) {
  auto value = json::parse(R"({"id":"a","polished":"A.","x":1})");
  ASSERT_TRUE(value);
  EXPECT_EQ(polished_item_from_value(*value), (PolishedItem{"a", "A."}));
  auto only_id = json::parse(R"({"id":"a"})");
  ASSERT_TRUE(only_id);
  EXPECT_EQ(polished_item_from_value(*only_id).error(), "missing field `polished`");
}

}  // namespace
}  // namespace quorvel::summary
