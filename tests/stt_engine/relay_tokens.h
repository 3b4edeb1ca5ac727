// A relay token that carries only its text.
#pragma once

#include <string>
#include <utility>

#include "stt_engine/relay_messages.h"

namespace quorvel::testing {

inline stt_engine::RelayToken text_token(std::string text) {
  stt_engine::RelayToken token;
  token.text = std::move(text);
  return token;
}

}  // namespace quorvel::testing
