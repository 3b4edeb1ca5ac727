/*
 * Tests how a model listing is decoded, filtered and written back as JSON, without any network. A
 * reply body goes through anthropic_api_response_from_json, its data through
 * filter_anthropic_models, and the surviving entries through anthropic_model_entries_to_json. The
 * built-in fallback list is compared as exact text, order included.
 */
#include "llm/anthropic/anthropic_records.h"

#include <gtest/gtest.h>

#include "support/decode_error.h"

namespace quorvel::llm::anthropic {
namespace {

using quorvel::testing::without_position;

TEST(AnthropicModelsTest, PrefixTestIgnoresCaseAndKeepsTheId) {
  struct Case {
    const char* id;
    bool kept;
  };
  const Case cases[] = {
      {"claude-sonnet-4-5-20250929", true},
      {"Claude-3-Opus", true},
      {"CLAUDE-X", true},
      {"claude-", true},
      {"claude", false},
      {"my-claude-x", false},
      {"claude_3", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The kept entry carries only the id, in its original case, and the display name; the creation
    // date is dropped. The hyphen belongs to the prefix, so "claude-" passes while "claude" does
    // not.
    auto entries = filter_anthropic_models({{c.id, "Name", "2025-01-01"}});
    if (c.kept) {
      ASSERT_EQ(entries.size(), 1u) << c.id;
      EXPECT_EQ(entries[0], (AnthropicModelEntry{c.id, "Name"}));
    } else {
      EXPECT_TRUE(entries.empty()) << c.id;
    }
  }
}

TEST(AnthropicModelsTest, ListKeepsOrderAndWritesNullDisplayName) {
  // The second model has nothing but an id, so the other fields may be absent. It decodes without
  // error and is removed only by the filter.
  auto reply = anthropic_api_response_from_json(
      R"({"data":[{"type":"model","id":"claude-b","display_name":"B","created_at":"2025-02-01T00:00:00Z"},)"
      R"({"id":"other"},{"id":"claude-a","display_name":null}],"has_more":false})");
  ASSERT_TRUE(reply) << reply.error();
  auto entries = filter_anthropic_models(std::move(reply->data));
  EXPECT_EQ(anthropic_model_entries_to_json(entries),
            R"([{"id":"claude-b","display_name":"B"},{"id":"claude-a","display_name":null}])");
  EXPECT_EQ(anthropic_model_entries_to_json({}), "[]");
}

TEST(AnthropicModelsTest, FallbackList) {
  EXPECT_EQ(anthropic_model_entries_to_json(collect_anthropic_model_entries()),
            R"([{"id":"claude-sonnet-4-5-20250929","display_name":"Claude 4.5 Sonnet"},)"
            R"({"id":"claude-haiku-4-5-20251001","display_name":"Claude 4.5 Haiku"},)"
            R"({"id":"claude-opus-4-1-20250805","display_name":"Claude 4.1 Opus"},)"
            R"({"id":"claude-sonnet-4-20250514","display_name":"Claude 4 Sonnet"}])");
}

TEST(AnthropicModelsTest, ReplyErrors) {
  struct Case {
    const char* body;
    const char* error;
  };
  // A model may also be given as an array of its fields in order, but then all three must be
  // present: two elements fail even though the object form could leave the same field out.
  const Case cases[] = {
      {R"({"data":[{"display_name":"x"}]})", "missing field `id`"},
      {R"({"data":[["claude-a",null]]})", "invalid length 2, expected struct AnthropicApiModel with 3 elements"},
      {R"({"data":[{"id":"claude-a","created_at":5}]})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto reply = anthropic_api_response_from_json(c.body);
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(without_position(reply.error()), c.error) << c.body;
  }
}

}  // namespace
}  // namespace quorvel::llm::anthropic
