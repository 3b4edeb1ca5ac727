// Frames of the cloud speech relay. A live session decodes every text message
// as a RelayMessage; a finished transcription job of a saved recording carries
// its tokens as a JSON value. Nothing here is ever written out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"

namespace quorvel::stt_engine {

struct RelayToken {
  std::string text;
  std::optional<double> start_ms;
  std::optional<double> end_ms;
  std::optional<float> confidence;
  std::optional<bool> is_final;         // absent counts as final
  std::optional<json::Value> speaker;   // held as sent: a string or a number
  std::optional<std::string> language;

  bool operator==(const RelayToken&) const = default;
};

// In the array form only the text is needed; the other positions may be left
// off the end.
constexpr auto json_record(json::Tag<RelayToken>) {
  using T = RelayToken;
  return json::record("RelayToken", json::field("text", &T::text),
                      json::defaulted("start_ms", &T::start_ms), json::defaulted("end_ms", &T::end_ms),
                      json::defaulted("confidence", &T::confidence),
                      json::defaulted("is_final", &T::is_final), json::defaulted("speaker", &T::speaker),
                      json::defaulted("language", &T::language));
}

// Frames carry no type tag: tokens so far, the end of the stream, or a failure.
struct RelayMessage {
  std::vector<RelayToken> tokens;
  std::optional<bool> finished;
  std::optional<std::string> error;
  std::optional<std::int64_t> code;

  bool operator==(const RelayMessage&) const = default;
};

constexpr auto json_record(json::Tag<RelayMessage>) {
  using T = RelayMessage;
  return json::record("RelayMessage", json::defaulted("tokens", &T::tokens),
                      json::defaulted("finished", &T::finished), json::defaulted("error", &T::error),
                      json::defaulted("code", &T::code));
}

Result<RelayMessage> parse_relay_message(std::string_view text);
Result<RelayToken> parse_relay_token(std::string_view text);

// An object by key, an array by position.
Result<RelayToken> relay_token_from_value(const json::Value& value);
Result<RelayToken> relay_token_from_object(const json::Value& object);
Result<std::vector<RelayToken>> relay_tokens_from_value(const json::Value& value);

// Keeps the tokens whose is_final is true or absent, in order.
std::vector<RelayToken> retain_final_relay_tokens(std::vector<RelayToken> tokens);

}  // namespace quorvel::stt_engine
