/*
 * Converts chat requests to JSON values and reply bodies to typed records through the generic json
 * helpers, with the field lists given by the json_record overloads beside each type.
 */
#include "llm/client_records.h"

namespace quorvel::llm {

json::Value chat_message_to_value(const ChatMessage& message) { return json::to_value(message); }
json::Value chat_request_to_value(const ChatRequest& request) { return json::to_value(request); }
json::Value claude_request_to_value(const ClaudeChatRequest& request) { return json::to_value(request); }

Result<ChatResponse> chat_response_from_json(std::string_view body) { return json::from_text<ChatResponse>(body); }

Result<ClaudeChatResponse> claude_chat_response_from_json(std::string_view body) {
  return json::from_text<ClaudeChatResponse>(body);
}

}  // namespace quorvel::llm
