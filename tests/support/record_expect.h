// Helpers for record codec tests: build a JSON value from text, and check the
// error of a text decoder, whose position suffix is the reader's business.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/result.h"
#include "json/json.h"
#include "support/decode_error.h"

namespace quorvel::testing {

inline json::Value value_of(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error();
  return value ? std::move(*value) : json::Value();
}

// The error is `message` followed by " at line L column C".
template <class T>
::testing::AssertionResult has_text_error(const Result<T>& result, std::string_view message) {
  if (result) return ::testing::AssertionFailure() << "decoded, expected: " << message;
  const std::string& error = result.error();
  if (message_before_position(error) != message)
    return ::testing::AssertionFailure() << "error \"" << error << "\", expected \"" << message
                                         << "\" plus the position suffix";
  return ::testing::AssertionSuccess();
}

template <class T>
::testing::AssertionResult has_error(const Result<T>& result, std::string_view message) {
  if (result) return ::testing::AssertionFailure() << "decoded, expected: " << message;
  if (result.error() != message)
    return ::testing::AssertionFailure() << "error \"" << result.error() << "\", expected \""
                                         << message << "\"";
  return ::testing::AssertionSuccess();
}

}  // namespace quorvel::testing
