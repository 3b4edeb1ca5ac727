/*
 * Checks how an OpenRouter reply is decoded, mapped to flat entries and written back as JSON.
 * Decoding rejects the whole reply on one bad field. Mapping then settles what is absent: a name
 * gets a placeholder, a context length may come from either of two places, and prices stay empty.
 * The mapping tests go through entries_of, while the error test calls the decoder directly to see
 * its message.
 */
#include "llm/openrouter/openrouter_records.h"

#include <gtest/gtest.h>

#include "support/decode_error.h"

namespace quorvel::llm::openrouter {
namespace {

using quorvel::testing::without_position;

// Wraps a bare array in the reply object, then decodes and maps it. ASSERT macros cannot be used
// in a function that returns a value, so a failed decode is recorded and an empty list returned.
// Callers that index the result check its size first.
std::vector<OpenRouterModelEntry> entries_of(const std::string& data) {
  auto reply = openrouter_response_from_json(R"({"data":)" + data + "}");
  EXPECT_TRUE(reply) << data << ": " << reply.error();
  if (!reply) return {};
  return map_openrouter_models(std::move(reply->data));
}

// The provider's figure wins even when it is smaller, 65536 over 131072, and a 0 from it counts as
// a value. The model's own figure is used when the provider is missing or null, or has no length
// or a null one. With neither, the length stays empty.
TEST(OpenRouterTest, ContextLengthPrefersTheTopProvider) {
  struct Case {
    const char* model;
    std::optional<uint32_t> context_length;
  };
  const Case cases[] = {
      {R"({"id":"a","context_length":131072,"top_provider":{"context_length":65536}})", 65536},
      {R"({"id":"a","context_length":131072,"top_provider":null})", 131072},
      {R"({"id":"a","context_length":131072})", 131072},
      {R"({"id":"a","context_length":131072,"top_provider":{"context_length":null}})", 131072},
      {R"({"id":"a","context_length":131072,"top_provider":{"max_completion_tokens":5}})", 131072},
      {R"({"id":"a","top_provider":{"context_length":0}})", 0u},
      {R"({"id":"a"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto entries = entries_of(std::string("[") + c.model + "]");
    ASSERT_EQ(entries.size(), 1u) << c.model;
    EXPECT_EQ(entries[0].context_length, c.context_length) << c.model;
  }
}

// A null name and a missing one both become "Unknown". Prices remain text, so "0.000001" is not
// rounded, and one may be present without the other. The array form is read by position: id, name,
// context length. Its last two values may be left off.
TEST(OpenRouterTest, NamesAndPrices) {
  auto entries = entries_of(
      R"([{"id":"x/one","name":"One","pricing":{"prompt":"0.000001","completion":"0.000002","image":"0"}},)"
      R"({"id":"x/two","name":null,"pricing":null},)"
      R"({"id":"x/three","pricing":{"prompt":"0"}},)"
      R"(["x/four",null,4096]])");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (OpenRouterModelEntry{"x/one", "One", std::nullopt, "0.000001", "0.000002"}));
  EXPECT_EQ(entries[1], (OpenRouterModelEntry{"x/two", "Unknown", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(entries[2], (OpenRouterModelEntry{"x/three", "Unknown", std::nullopt, "0", std::nullopt}));
  EXPECT_EQ(entries[3], (OpenRouterModelEntry{"x/four", "Unknown", 4096, std::nullopt, std::nullopt}));

  // Absent values are written as null instead of being dropped, so all five keys appear in each
  // object.
  EXPECT_EQ(openrouter_model_entries_to_json(entries),
            R"([{"id":"x/one","name":"One","context_length":null,"prompt_price":"0.000001","completion_price":"0.000002"},)"
            R"({"id":"x/two","name":"Unknown","context_length":null,"prompt_price":null,"completion_price":null},)"
            R"({"id":"x/three","name":"Unknown","context_length":null,"prompt_price":"0","completion_price":null},)"
            R"({"id":"x/four","name":"Unknown","context_length":4096,"prompt_price":null,"completion_price":null}])");
  EXPECT_EQ(openrouter_model_entries_to_json({}), "[]");
  EXPECT_TRUE(entries_of("[]").empty());
}

TEST(OpenRouterTest, ReplyErrors) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Context lengths must be whole numbers that fit 32 bits: 4294967296 is one above the largest,
  // and 131072.0 is refused for its form although its value is whole. Three entries with one
  // lacking an id fail together. A repeated key is an error, not a case of the last one winning.
  const Case cases[] = {
      {R"({"data":[{"id":"a","pricing":{"prompt":1}}]})", "invalid type: integer `1`, expected a string"},
      {R"({"data":[{"id":"a","context_length":131072.0}]})",
       "invalid type: floating point `131072.0`, expected u32"},
      {R"({"data":[{"id":"a","context_length":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"data":[{"id":"a","context_length":-1}]})", "invalid value: integer `-1`, expected u32"},
      {R"({"data":[{"id":"a"},{"name":"no id"},{"id":"c"}]})", "missing field `id`"},
      {R"({"data":[["a",null]]})", "invalid length 2, expected struct OpenRouterApiModel with 5 elements"},
      {R"({"data":[{"id":"a","top_provider":[]}]})", "invalid length 0, expected struct TopProvider with 1 element"},
      {R"({"data":[{"id":"a","pricing":["1"]}]})", "invalid length 1, expected struct Pricing with 2 elements"},
      {R"({})", "missing field `data`"},
      {R"({"data":null})", "invalid type: null, expected a sequence"},
      {R"({"data":[],"data":[]})", "duplicate field `data`"},
      {R"({"data":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    auto reply = openrouter_response_from_json(c.body);
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(without_position(reply.error()), c.error) << c.body;
  }
}

}  // namespace
}  // namespace quorvel::llm::openrouter
