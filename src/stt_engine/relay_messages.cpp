/*
 * Decodes relay JSON into messages and tokens through the field lists declared beside the types,
 * and filters finished token lists; decoding failures come back as error results.
 */
#include "stt_engine/relay_messages.h"

#include <algorithm>

namespace quorvel::stt_engine {

Result<RelayMessage> parse_relay_message(std::string_view text) {
  return json::from_text<RelayMessage>(text);
}

Result<RelayToken> parse_relay_token(std::string_view text) {
  return json::from_text<RelayToken>(text);
}

Result<RelayToken> relay_token_from_value(const json::Value& value) {
  return json::from_value<RelayToken>(value);
}

Result<RelayToken> relay_token_from_object(const json::Value& object) {
  // The general decoder also accepts an array by position, so this form turns away non-objects
  // first, borrowing the reader to word the type error.
  if (!object.is_object()) {
    json::ValueReader reader(object);
    reader.invalid_type("struct RelayToken");
    return Err(reader.error());
  }
  return json::from_value<RelayToken>(object);
}

Result<std::vector<RelayToken>> relay_tokens_from_value(const json::Value& value) {
  return json::from_value<std::vector<RelayToken>>(value);
}

std::vector<RelayToken> retain_final_relay_tokens(std::vector<RelayToken> tokens) {
  // Erases just an explicit false.
  std::erase_if(tokens, [](const RelayToken& t) { return t.is_final.has_value() && !*t.is_final; });
  return tokens;
}

}  // namespace quorvel::stt_engine
