/*
 * Fetches the OpenRouter model list over HTTP and checks both ways it can end: mapped entries or
 * an error text. The opening words of an error tell which stage failed: reaching the server, its
 * status, or reading and decoding the body. Each case gets a server of its own, so request counts
 * and routes do not carry over.
 */
#include "llm/openrouter/openrouter.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace quorvel::llm::openrouter {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::closed_port;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::Reply;

TEST(OpenRouterModelsTest, MapsEveryModelWithoutKey) {
  struct Case {
    std::string body;
    std::vector<OpenRouterModelEntry> expected;
  };
  // The first model takes 8192 from its provider over its own 4096. The second has an empty
  // provider object and falls back to 4096. An empty list is a success, not an error.
  std::vector<Case> cases = {
      {R"({"data":[)"
       R"({"id":"a/one","name":"One","context_length":4096,"top_provider":{"context_length":8192},)"
       R"("pricing":{"prompt":"0.000001","completion":"0.000002"}},)"
       R"({"id":"a/two","context_length":4096,"top_provider":{}},)"
       R"({"id":"a/three","pricing":{"completion":"0"}},)"
       R"({"id":"a/four","top_provider":{"context_length":null},"pricing":null}]})",
       {{"a/one", "One", 8192, "0.000001", "0.000002"},
        {"a/two", "Unknown", 4096, std::nullopt, std::nullopt},
        {"a/three", "Unknown", std::nullopt, std::nullopt, "0"},
        {"a/four", "Unknown", std::nullopt, std::nullopt, std::nullopt}}},
      {R"({"data":[]})", {}},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.route("GET", "/api/v1/models", Reply::json(200, c.body));
    auto listed = fetch_openrouter_models({.base_url = server.url()});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, c.expected);
    ASSERT_EQ(server.requests().size(), 1u);
    // The list is requested without credentials, in a single request.
    EXPECT_FALSE(server.requests()[0].header("Authorization"));
  }
}

TEST(OpenRouterModelsTest, FailuresAreErrorTexts) {
  // This reply sends no head, so the time-out counts as a failed request. The next one sends its
  // head and the start of a body and then stalls, so the same time-out is reported as a parse
  // failure.
  Reply silent = Reply::json(200, R"({"data":[]})");
  silent.hang = true;
  Reply cut = Reply::json(200, "");
  cut.chunks = {{std::chrono::milliseconds(0), R"({"da)"}};
  cut.end = Reply::End::Stall;
  struct Case {
    std::optional<Reply> reply;  // none: the port refuses connections
    std::string prefix;
  };
  // Just the beginning of a message is compared, since what follows can vary with the cause. The
  // 503 carries valid JSON to show that the status is judged before the body.
  std::vector<Case> cases = {
      {std::nullopt, "Failed to make HTTP request: "},
      // A time-out names its bound, before the head and after it.
      {silent, "Failed to make HTTP request: no complete reply within the 3 seconds limit ("},
      {cut, "Failed to parse JSON response: no complete reply within the 3 seconds limit ("},
      {Reply::json(503, "{}"), "HTTP request failed with status: 503 Service Unavailable"},
      {Reply::json(200, "[1]"), "Failed to parse JSON response: "},
      {Reply::json(200, R"({"data":[{"id":"x","context_length":4294967296}]})"), "Failed to parse JSON response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    FakeHttpServer server;
    if (c.reply) server.route("GET", "/api/v1/models", *c.reply);
    // Without a reply the address points at a closed port instead of the server, which is running
    // but not contacted.
    std::string base = c.reply ? server.url() : quorvel::format("http://127.0.0.1:{}", closed_port());
    // The 3 seconds must match the figure in the two time-out prefixes above.
    auto listed = fetch_openrouter_models({.base_url = base, .timeout = 3s});
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with(c.prefix)) << listed.error();
  }
}

}  // namespace
}  // namespace quorvel::llm::openrouter
