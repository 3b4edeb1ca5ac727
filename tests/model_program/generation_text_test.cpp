#include "model_program/generation_text.h"

#include <gtest/gtest.h>

namespace quorvel::model_program {
namespace {

TEST(GenerationTextTest, FindsTheEarliestStopInTheNewBytes) {
  struct Case {
    std::string text;
    size_t new_from;
    std::vector<std::string> stops;
    std::optional<size_t> at;
  };
  const std::vector<Case> cases = {
      {"hello<|im_end|>", 5, {"<|im_end|>"}, 5},
      {"hello<|im_", 5, {"<|im_end|>"}, std::nullopt},
      {"hello<|im_end|>", 12, {"<|im_end|>"}, 5},  // the stop spans the old and the new bytes
      {"ab</s>cd<eot>", 8, {"<eot>", "</s>"}, 8},  // an earlier stop ended before the new bytes
      {"x<eot>y</s>", 0, {"</s>", "<eot>"}, 1},
      {"abc", 0, {""}, std::nullopt},              // an empty stop never matches
      {"abc", 0, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_stop(c.text, c.new_from, c.stops), c.at);
  }
}

TEST(GenerationTextTest, FinishedTextIsValidUtf8) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xC3", "caf"},                              // an unfinished last character is dropped
      {"\xE2\x82", ""},                                // two of three bytes of the euro sign
      {"a\xF0\x9F\x98", "a"},                          // three of four bytes of an emoji
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},              // an invalid byte becomes U+FFFD
      {"a\xC3" "b", "a\xEF\xBF\xBD" "b"},              // unfinished, but not at the end
      {"a\xE0\x80", "a\xEF\xBF\xBD\xEF\xBF\xBD"},      // an overlong start is no prefix of a character
      {"a\xBF", "a\xEF\xBF\xBD"},                      // a lone continuation byte at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(finish_utf8(c.raw), c.text);
  }
}

}  // namespace
}  // namespace quorvel::model_program
