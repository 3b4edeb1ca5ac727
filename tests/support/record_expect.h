// Helpers for record codec tests: build a JSON value from text, and check the
// error of a text decoder, whose position suffix is the reader's business.
#pragma once

// GCC 12 under the sanitizers at -O2 takes std::regex's own state moves for
// reads of uninitialised members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/result.h"
#include "json/json.h"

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
  static const std::regex suffix(" at line [0-9]+ column [0-9]+$");
  std::smatch m;
  if (!std::regex_search(error, m, suffix) ||
      std::string_view(error).substr(0, m.position(0)) != message)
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
