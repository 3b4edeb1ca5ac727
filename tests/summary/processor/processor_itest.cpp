// The passes through the real chat client against a fake Ollama server.
#include <thread>

#include <gtest/gtest.h>

#include "json/json.h"
#include "summary/processor/processor.h"
#include "summary/processor/prompts.h"
#include "summary/text_helpers.h"
#include "support/fake_http_server.h"

namespace quorvel::summary {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::RecordedRequest;
using quorvel::testing::Reply;

struct Sent {
  std::string model;
  std::string system;
  std::string user;
};

Sent decode(const RecordedRequest& r) {
  auto body = json::parse(r.body);
  EXPECT_TRUE(body) << r.body;
  if (!body) return {};
  const auto& messages = body->find("messages")->as_array();
  return {body->find("model")->as_string(), messages.at(0).find("content")->as_string(),
          messages.at(1).find("content")->as_string()};
}

Reply answer(std::string_view content) {
  return Reply::json(200, quorvel::format(R"({{"choices":[{{"message":{{"content":{}}}}}]}})",
                                          json::to_text(json::Value(content))));
}

SummaryMarkdownInputs ollama_inputs(const FakeHttpServer& server) {
  SummaryMarkdownInputs in;
  in.provider = llm::LLMProvider::Ollama;
  in.model_name = "llama-test";
  in.ollama_endpoint = server.url();
  std::string text;
  while (text.size() < 1500) text += "Bob said the launch moves to March. ";
  in.transcript = text;
  in.template_id = "standard_meeting";
  in.summary_template = {.name = "Notes",
                         .description = "d",
                         .sections = {{"Summary", "Summarize", "paragraph", std::nullopt, std::nullopt}}};
  in.token_threshold = 400;  // chunks of 100 tokens
  in.target_language = "fr";
  return in;
}

TEST(SummaryProcessorOllamaTest, SendsAChunkedRunInOrder) {
  FakeHttpServer server;
  server.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) {
    Sent sent = decode(r);
    if (sent.system == CHUNK_SYSTEM_PROMPT) return answer("chunk summary");
    if (sent.system == COMBINE_SYSTEM_PROMPT) return answer("combined summary");
    if (sent.system.starts_with("You are a precise translator.")) return answer("<think>fr</think># Rapport");
    return answer("```markdown\n# Report\n```");
  });
  auto in = ollama_inputs(server);
  const auto chunks = chunk_text_by_tokens(in.transcript, 100, 100);
  ASSERT_GE(chunks.size(), 3u);

  // The job reaches the processor through its interface.
  SummaryProcessor processor = generate_summary_markdown;
  auto result = processor(in, {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (SummaryMarkdownResult{"# Rapport", "# Report", chunks.size()}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), chunks.size() + 3);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].path, "/v1/chat/completions");
    Sent sent = decode(requests[i]);
    EXPECT_EQ(sent.model, "llama-test");
    if (i < chunks.size()) {
      EXPECT_EQ(sent.system, CHUNK_SYSTEM_PROMPT);
      EXPECT_EQ(sent.user, chunk_user_prompt(chunks[i]));
    }
  }
  std::string joined = "chunk summary";
  for (std::size_t i = 1; i < chunks.size(); ++i) joined += "\n---\nchunk summary";
  EXPECT_EQ(decode(requests[chunks.size()]).user, combine_user_prompt(joined));
  EXPECT_EQ(decode(requests[chunks.size() + 1]).user, final_user_prompt("combined summary", ""));
  EXPECT_EQ(decode(requests[chunks.size() + 2]).user, translation_user_prompt("French", "# Report"));
}

TEST(SummaryProcessorOllamaTest, ACancelWhileTheHeadIsHeldSendsNothingMore) {
  FakeHttpServer server;
  Reply held = answer("chunk summary");
  held.delay = 10s;
  server.route("POST", "/v1/chat/completions", held);
  auto in = ollama_inputs(server);
  std::stop_source source;
  std::jthread firing([&] {
    server.wait_for_requests(1, 5s);
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = generate_summary_markdown(in, source.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Summary generation was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace quorvel::summary
