/*
 * Fetches the OpenAI model list from a fake server and checks what the caller gets. A decodable
 * reply is filtered down to chat models, and an undecodable one is replaced by a built-in list, so
 * the caller sees no error in either case. The contents of that list are pinned separately.
 */
#include "llm/openai/openai.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace quorvel::llm::openai {
namespace {

using quorvel::testing::FakeHttpServer;
using quorvel::testing::Reply;

std::string model(std::string_view id) {
  return quorvel::format(R"({{"id":"{}","object":"model","owned_by":"system"}})", id);
}

TEST(OpenAIModelsTest, AnswersTheChatModelsOrFallsBackOnAnUndecodableEntry) {
  std::vector<std::string> ids = {"GPT-4O",       "text-embedding-3-small", "chatgpt-4o-latest",
                                  "o2-x",         "gpt-4o-realtime-preview", "o1-mini",
                                  "gpt-4o-audio-preview", "gpt-4o-mini-tts", "gpt-3.5-turbo-instruct",
                                  "dall-e-3",     "o3-mini",                "o4-mini"};
  std::string all;
  for (const auto& id : ids) all += (all.empty() ? "" : ",") + model(id);
  struct Case {
    std::string body;
    std::vector<OpenAIModelEntry> expected;
  };
  // Of the twelve ids, five pass and keep the server's order. In the second case those five would
  // still be usable, but none is salvaged: the answer is the fallback list alone.
  std::vector<Case> cases = {
      {R"({"data":[)" + all + "]}", {{"GPT-4O"}, {"chatgpt-4o-latest"}, {"o1-mini"}, {"o3-mini"}, {"o4-mini"}}},
      // One entry without owned_by makes the whole reply undecodable.
      {R"({"data":[)" + all + R"(,{"id":"gpt-5","object":"model"}]})", openai_fallback_models()},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.route("GET", "/v1/models", Reply::json(200, c.body));
    llm::ModelListSettings settings;
    settings.addresses.base_url(LLMProvider::OpenAI) = server.url();
    // The key ends in the expected count, 5 for the first case and 23 for the second, so the two
    // calls never share a key.
    EXPECT_EQ(get_openai_models("openai-filter-key-" + std::to_string(c.expected.size()), settings), c.expected);
  }
}

// Ids are compared exactly, so the capital P at positions 18 and 20 must survive any edit, and
// adding or removing an id means updating the count and these positions.
TEST(OpenAIModelsTest, FallbackHoldsTwentyThreeIdsTwoWithCapitalP) {
  auto fallback = openai_fallback_models();
  ASSERT_EQ(fallback.size(), 23u);
  EXPECT_EQ(fallback.front().id, "gpt-5");
  EXPECT_EQ(fallback[18].id, "gpt-4-0125-Preview");
  EXPECT_EQ(fallback[20].id, "gpt-4-1106-Preview");
  EXPECT_EQ(fallback.back().id, "gpt-3.5-turbo-1106");
}

}  // namespace
}  // namespace quorvel::llm::openai
