/*
 * Checks how relay frames and their tokens are decoded, from JSON text and from already parsed
 * values. Both routes accept a token as an object or as an array of its fields in order, and both
 * report failures as exact error texts. The tests compare whole records where they can, so a field
 * that is set by mistake also fails. The last test covers the filter that drops interim tokens
 * from a decoded list.
 */
#include "stt_engine/relay_messages.h"

#include <gtest/gtest.h>

#include "support/record_expect.h"

namespace quorvel::stt_engine {
namespace {

using quorvel::testing::has_error;
using quorvel::testing::has_text_error;
using quorvel::testing::value_of;

// Fields not named here keep their defaults, so comparing with this token also proves that
// confidence, speaker, language and finality stayed unset.
RelayToken token(std::string text, std::optional<double> start_ms = {}, std::optional<double> end_ms = {}) {
  RelayToken t;
  t.text = std::move(text);
  t.start_ms = start_ms;
  t.end_ms = end_ms;
  return t;
}

TEST(RelayMessageTest, EmptyFrameHasNothing) {
  // An empty array is a frame with its fields left out, and unknown keys are skipped whatever they
  // hold. A token is stricter: its empty array is refused below, because text is required.
  for (const char* text : {"{}", "[]", " {\"other\":[1,{\"a\":2}]}\n"}) {
    auto frame = parse_relay_message(text);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(*frame, RelayMessage{}) << text;
  }
}

TEST(RelayMessageTest, DecodesTokensAndFailure) {
  // The first token uses the object form and the second the array form, whose entries are text,
  // start and end; the fields after them stay unset.
  auto frame = parse_relay_message(
      R"({"tokens":[{"text":"hi","start_ms":0,"end_ms":480,"confidence":0.5,"is_final":false,)"
      R"("speaker":2,"language":"en"},["yo",480,960]],"finished":true,"error":"gone","code":4401})");
  ASSERT_TRUE(frame) << frame.error();
  ASSERT_EQ(frame->tokens.size(), 2u);
  const RelayToken& first = frame->tokens[0];
  EXPECT_EQ(first.text, "hi");
  EXPECT_EQ(first.start_ms, 0.0);
  EXPECT_EQ(first.end_ms, 480.0);
  EXPECT_EQ(first.confidence, 0.5f);
  EXPECT_EQ(first.is_final, false);
  // The speaker is kept as a JSON value, so the number 2 is not turned into the string "2".
  EXPECT_EQ(first.speaker, value_of("2"));
  EXPECT_EQ(first.language, "en");
  EXPECT_EQ(frame->tokens[1], token("yo", 480.0, 960.0));
  EXPECT_EQ(frame->finished, true);
  EXPECT_EQ(frame->error, "gone");
  EXPECT_EQ(frame->code, 4401);
}

TEST(RelayMessageTest, RefusesMalformedFrames) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A null token list is refused although the other fields of a frame may be null. The large code
  // is one above the greatest 64-bit signed integer, 9223372036854775807, so it must fail instead
  // of wrapping.
  const Case cases[] = {
      {R"({"tokens":null})", "invalid type: null, expected a sequence"},
      {R"({"tokens":[{"start_ms":1}]})", "missing field `text`"},
      {R"({"tokens":[{"text":"a","text":"a"}]})", "duplicate field `text`"},
      {R"({"tokens":[[]]})", "invalid length 0, expected struct RelayToken with 7 elements"},
      {R"({"tokens":[["a",null,null,null,null,null,null,null]]})", "trailing characters"},
      {R"({"tokens":[{"text":"a","is_final":"yes"}]})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"code":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"code":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"finished":true,"finished":true})", "duplicate field `finished`"},
      {R"({} {})", "trailing characters"},
      {R"("frame")", R"(invalid type: string "frame", expected struct RelayMessage)"},
  };
  for (const auto& c : cases) EXPECT_TRUE(has_text_error(parse_relay_message(c.text), c.error)) << c.text;
}

TEST(RelayMessageTest, NullOptionalsMeanNone) {
  auto frame = parse_relay_message(R"({"finished":null,"error":null,"code":null})");
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(*frame, RelayMessage{});
}

TEST(RelayTokenTest, TextDecoderTakesBothForms) {
  auto object = parse_relay_token(R"({"text":"a","speaker":"B","end_ms":null})");
  ASSERT_TRUE(object) << object.error();
  // The expected value includes the JSON quotes: this speaker is a string, not bare text.
  EXPECT_EQ(object->speaker, value_of(R"("B")"));
  EXPECT_EQ(object->end_ms, std::nullopt);
  auto array = parse_relay_token(R"(["a",0,480])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, token("a", 0.0, 480.0));
}

TEST(RelayTokenTest, ValueDecoderForms) {
  auto only_text = relay_token_from_value(value_of(R"({"text":"a"})"));
  ASSERT_TRUE(only_text) << only_text.error();
  EXPECT_EQ(*only_text, token("a"));

  auto object = relay_token_from_object(value_of(R"({"text":"a","confidence":0.95,"speaker":{"id":1}})"));
  ASSERT_TRUE(object) << object.error();
  // Confidence is stored as a float. 0.95 has no exact binary form, so the comparison needs the
  // float literal; a double would differ.
  EXPECT_EQ(object->confidence, 0.95f);
  EXPECT_EQ(object->speaker, value_of(R"({"id":1})"));

  struct Case {
    const char* value;
    const char* error;
  };
  // The rules match those of the text decoder, but an array of eight entries is worded
  // differently: here its length is known, while the text decoder meets leftover characters. Key
  // names are case-sensitive, so "Text" counts as missing.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct RelayToken with 7 elements"},
      {R"(["a",1,2,0.5,true,"S","en",3])", "invalid length 8, expected fewer elements in array"},
      {R"({"text":"a","is_final":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"Text":"a"})", "missing field `text`"},
      {"7", "invalid type: integer `7`, expected struct RelayToken"},
  };
  for (const auto& c : cases) EXPECT_TRUE(has_error(relay_token_from_value(value_of(c.value)), c.error)) << c.value;
}

TEST(RelayTokenTest, ListDecoderFailsOnFirstBadElement) {
  auto tokens = relay_tokens_from_value(value_of(R"([{"text":"a"},["b",1],{"text":"c","speaker":2}])"));
  ASSERT_TRUE(tokens) << tokens.error();
  ASSERT_EQ(tokens->size(), 3u);
  EXPECT_EQ((*tokens)[1], token("b", 1.0));

  // The second element decides the error. Had decoding gone on to the 5, the message would speak
  // of an integer.
  EXPECT_TRUE(has_error(relay_tokens_from_value(value_of(R"([{"text":"a"},{"x":1},5])")),
                        "missing field `text`"));
  EXPECT_TRUE(has_error(relay_tokens_from_value(value_of(R"({"text":"a"})")),
                        "invalid type: map, expected a sequence"));
}

TEST(RelayTokenTest, RetainFinalKeepsTrueAndAbsent) {
  // Only an explicit false is dropped: f1 by its key, f2 by the fifth array entry. Absent and null
  // both count as final here, whereas the live reader treats such tokens as interim. The order of
  // the rest is kept.
  auto frame = parse_relay_message(
      R"({"tokens":[{"text":"t1","is_final":true},{"text":"a1"},{"text":"f1","is_final":false},)"
      R"({"text":"n1","is_final":null},["f2",0,1,0.5,false],{"text":"t2","is_final":true},["a2"]]})");
  ASSERT_TRUE(frame) << frame.error();
  std::vector<std::string> texts;
  for (const auto& t : retain_final_relay_tokens(std::move(frame->tokens))) texts.push_back(t.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"t1", "a1", "n1", "t2", "a2"}));
  EXPECT_TRUE(retain_final_relay_tokens({}).empty());
}

}  // namespace
}  // namespace quorvel::stt_engine
