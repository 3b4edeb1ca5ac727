/*
 * Checks the JSON bodies sent to chat providers and the decoding of their replies, with no HTTP
 * involved. Requests are built as structs, turned into JSON values and compared as compact text,
 * which has its keys in sorted order. Replies go the other way, from literal text to structs, and
 * failures are compared by message with the position taken off, so only the wording of the decoder
 * matters here.
 */
#include "llm/client_records.h"

#include <limits>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/decode_error.h"

namespace quorvel::llm {
namespace {

using quorvel::testing::without_position;

std::vector<ChatMessage> two_messages() {
  return {{"system", "Summarise the meeting."}, {"user", "Transcript text"}};
}

TEST(ChatRequestTest, OpenAIStyleBodies) {
  struct Case {
    ChatRequest request;
    const char* body;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // An option that isn't set leaves its key out, while a set one is written whatever its value:
  // max_tokens 0 stays in the body and a NaN temperature becomes null. The temperature is widened
  // to double before it is written, which turns 0.7f into 0.699999988079071, whereas 0.5 and 1.0
  // are exact.
  const Case cases[] = {
      {{"example-model", two_messages(), 2048, 0.7f, std::nullopt},
       R"({"max_tokens":2048,"messages":[{"content":"Summarise the meeting.","role":"system"},)"
       R"({"content":"Transcript text","role":"user"}],"model":"example-model","temperature":0.699999988079071})"},
      {{"m", {{"user", "hi"}}, std::nullopt, std::nullopt, std::nullopt},
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})"},
      {{"m", {}, 0, 1.0f, 0.5f}, R"({"max_tokens":0,"messages":[],"model":"m","temperature":1.0,"top_p":0.5})"},
      {{"m", {}, std::nullopt, nan, std::nullopt}, R"({"messages":[],"model":"m","temperature":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_text(chat_request_to_value(c.request)), c.body);
}

TEST(ChatRequestTest, AnthropicBodyAlwaysCarriesLimitAndSystem) {
  // Here the limit is a plain number and the system prompt a field beside the messages, so even an
  // empty prompt is sent as "system":"".
  ClaudeChatRequest request{"claude-sonnet-4-5-20250929", 4096, "", {{"user", "Transcript \"x\""}}};
  EXPECT_EQ(json::to_text(claude_request_to_value(request)),
            R"({"max_tokens":4096,"messages":[{"content":"Transcript \"x\"","role":"user"}],)"
            R"("model":"claude-sonnet-4-5-20250929","system":""})");
  EXPECT_EQ(json::to_text(chat_message_to_value({"user", "é\n"})), "{\"content\":\"é\\n\",\"role\":\"user\"}");
}

TEST(ChatResponseTest, Decodes) {
  struct Case {
    const char* body;
    std::vector<std::string> texts;
  };
  // Unknown fields are skipped. Each struct may also come as an array of its fields in order, so
  // in [[["hi"]]] the outer array is the list of choices, the next one a Choice and the innermost
  // its message. Likewise [[]] is a whole response whose only field, choices, is empty. Contents
  // keep their blanks at this level.
  const Case cases[] = {
      {R"({"id":"x","object":"chat.completion","choices":[{"index":0,"finish_reason":"stop",)"
       R"("message":{"role":"assistant","content":"Hello \u00e9","refusal":null}}],"usage":{"total_tokens":5}})",
       {"Hello é"}},
      {R"({"choices":[]})", {}},
      {R"({"choices":[{"message":{"content":" a "}},{"message":{"content":"b"}},{"message":{"content":"c"}}]})",
       {" a ", "b", "c"}},
      {R"({"choices":[[["hi"]]]})", {"hi"}},
      {" \r\n\t{\"choices\":[]} \n", {}},
      {R"([[]])", {}},
  };
  for (const auto& c : cases) {
    auto reply = chat_response_from_json(c.body);
    ASSERT_TRUE(reply) << c.body << ": " << reply.error();
    std::vector<std::string> texts;
    for (const auto& choice : reply->choices) texts.push_back(choice.message.content);
    EXPECT_EQ(texts, c.texts) << c.body;
  }
}

TEST(ChatResponseTest, Errors) {
  struct Case {
    const char* body;
    const char* error;
  };
  // One bad choice fails the whole reply, even after a good one. A repeated choices key is an
  // error here, unlike in json::parse, which keeps the last value. In [[[]]] the response and its
  // list are well formed, and the failure comes from the single Choice having no elements. Only
  // blanks may follow the first value.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":null}}]})", "invalid type: null, expected a string"},
      {R"({"choices":[{"message":{"text":"hi"}}]})", "missing field `content`"},
      {R"({"choices":[{"message":{"content":"a"}},{"delta":{}}]})", "missing field `message`"},
      {R"({"choices":[{"message":null}]})", "invalid type: null, expected struct MessageContent"},
      {R"({"choices":null})", "invalid type: null, expected a sequence"},
      {R"({"choices":{}})", "invalid type: map, expected a sequence"},
      {R"({"error":{"message":"bad key"}})", "missing field `choices`"},
      {R"({"choices":[],"choices":[]})", "duplicate field `choices`"},
      {R"([])", "invalid length 0, expected struct ChatResponse with 1 element"},
      {R"([[[]]])", "invalid length 0, expected struct Choice with 1 element"},
      {R"("hi")", "invalid type: string \"hi\", expected struct ChatResponse"},
      {R"({"choices":[]} {"choices":[]})", "trailing characters"},
      {R"({"choices":[]}x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto reply = chat_response_from_json(c.body);
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(without_position(reply.error()), c.error) << c.body;
  }
}

TEST(ClaudeResponseTest, DecodesAndFails) {
  auto two = claude_chat_response_from_json(
      R"({"id":"m","type":"message","content":[{"type":"text","text":"A"},{"type":"thinking","text":"B"}],)"
      R"("stop_reason":"end_turn"})");
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->content.size(), 2u);
  EXPECT_EQ(two->content[0].text, "A");
  EXPECT_EQ(two->content[1].text, "B");

  auto empty = claude_chat_response_from_json(R"({"content":[]})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->content.empty());

  struct Case {
    const char* body;
    const char* error;
  };
  // The block's type is not looked at: a thinking block with a text decodes like any other, while
  // a tool_use block fails the whole reply because it has no text.
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"A"},{"type":"tool_use","id":"t"}]})", "missing field `text`"},
      {R"({"content":[{"text":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"content":null})", "invalid type: null, expected a sequence"},
      {R"({"content":["A"]})", "invalid type: string \"A\", expected struct ClaudeChatContent"},
      {R"({"type":"error"})", "missing field `content`"},
  };
  for (const auto& c : cases) {
    auto reply = claude_chat_response_from_json(c.body);
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(without_position(reply.error()), c.error) << c.body;
  }
}

}  // namespace
}  // namespace quorvel::llm
