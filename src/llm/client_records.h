// The chat-completion traffic of the language-model client: the request
// bodies it sends (built as JSON values, so their keys go out sorted and
// 32-bit floats widened) and the reply bodies it reads the text from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"

namespace quorvel::llm {

struct ChatMessage {
  std::string role;
  std::string content;
};

// The OpenAI-style chat-completions body; absent options are left out.
struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
};

// The Anthropic messages body; the system prompt travels outside messages.
struct ClaudeChatRequest {
  std::string model;
  uint32_t max_tokens = 0;
  std::string system;
  std::vector<ChatMessage> messages;
};

constexpr auto json_record(json::Tag<ChatMessage>) {
  using T = ChatMessage;
  return json::record("ChatMessage", json::field("role", &T::role), json::field("content", &T::content));
}

constexpr auto json_record(json::Tag<ChatRequest>) {
  using T = ChatRequest;
  return json::record("ChatRequest", json::field("model", &T::model), json::field("messages", &T::messages),
                      json::skip_if_none("max_tokens", &T::max_tokens),
                      json::skip_if_none("temperature", &T::temperature),
                      json::skip_if_none("top_p", &T::top_p));
}

constexpr auto json_record(json::Tag<ClaudeChatRequest>) {
  using T = ClaudeChatRequest;
  return json::record("ClaudeChatRequest", json::field("model", &T::model),
                      json::field("max_tokens", &T::max_tokens), json::field("system", &T::system),
                      json::field("messages", &T::messages));
}

json::Value chat_message_to_value(const ChatMessage& message);
json::Value chat_request_to_value(const ChatRequest& request);
json::Value claude_request_to_value(const ClaudeChatRequest& request);

struct MessageContent {
  std::string content;
};

struct Choice {
  MessageContent message;
};

struct ChatResponse {
  std::vector<Choice> choices;
};

struct ClaudeChatContent {
  std::string text;
};

struct ClaudeChatResponse {
  std::vector<ClaudeChatContent> content;
};

constexpr auto json_record(json::Tag<MessageContent>) {
  return json::record("MessageContent", json::field("content", &MessageContent::content));
}
constexpr auto json_record(json::Tag<Choice>) {
  return json::record("Choice", json::field("message", &Choice::message));
}
constexpr auto json_record(json::Tag<ChatResponse>) {
  return json::record("ChatResponse", json::field("choices", &ChatResponse::choices));
}
constexpr auto json_record(json::Tag<ClaudeChatContent>) {
  return json::record("ClaudeChatContent", json::field("text", &ClaudeChatContent::text));
}
constexpr auto json_record(json::Tag<ClaudeChatResponse>) {
  return json::record("ClaudeChatResponse", json::field("content", &ClaudeChatResponse::content));
}

// Whole reply bodies; keys the records do not name are skipped at every level.
Result<ChatResponse> chat_response_from_json(std::string_view body);
Result<ClaudeChatResponse> claude_chat_response_from_json(std::string_view body);

}  // namespace quorvel::llm
