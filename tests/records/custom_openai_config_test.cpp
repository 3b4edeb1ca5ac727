/*
 * Drives the CustomOpenAIConfig JSON reader and its two writers with fixed texts and compares the
 * results byte for byte. A decoded config goes straight back out through the reply writer, so one
 * table covers both directions, while a second table pins the wording of decode errors after
 * without_position has processed them. The last test sets the reply writer, which emits the key,
 * against the column writer, which puts null in its place.
 */
#include "records/custom_openai_config.h"

#include <cmath>

#include <gtest/gtest.h>

#include "support/decode_error.h"

namespace quorvel::llm {
namespace {

using quorvel::testing::without_position;

TEST(CustomOpenAIConfigTest, DecodesAndWritesBack) {
  struct Case {
    const char* text;
    const char* written;  // the reply form
  };
  // Input keys may come in any order and the unknown `x` is dropped, but output order is fixed and
  // absent options are written as null. 4294967295 is the largest u32. A temperature of 5 passes
  // because the reader applies no range check to it, and whole numbers gain a fraction, so 1 is
  // written as 1.0.
  const Case cases[] = {
      {R"({"endpoint":"http://127.0.0.1:8080/v1","model":"m"})",
       R"({"endpoint":"http://127.0.0.1:8080/v1","apiKey":null,"model":"m","maxTokens":null,"temperature":null,"topP":null})"},
      {R"({"model":"m","endpoint":"e","temperature":1,"topP":0.9,"maxTokens":4294967295,"x":[1]})",
       R"({"endpoint":"e","apiKey":null,"model":"m","maxTokens":4294967295,"temperature":1.0,"topP":0.9})"},
      {R"({"endpoint":"e","model":"m","temperature":0.7})",
       R"({"endpoint":"e","apiKey":null,"model":"m","maxTokens":null,"temperature":0.7,"topP":null})"},
      {R"({"endpoint":"e","model":"m","temperature":5})",
       R"({"endpoint":"e","apiKey":null,"model":"m","maxTokens":null,"temperature":5.0,"topP":null})"},
      {R"({"endpoint":"e","model":"m","temperature":1e39})",
       R"({"endpoint":"e","apiKey":null,"model":"m","maxTokens":null,"temperature":null,"topP":null})"},
      {R"(["e","sk-test","m",100,0.5,null])",
       R"({"endpoint":"e","apiKey":"sk-test","model":"m","maxTokens":100,"temperature":0.5,"topP":null})"},
      {"{\"endpoint\":\"e\",\"model\":\"m\"}\n", R"({"endpoint":"e","apiKey":null,"model":"m","maxTokens":null,"temperature":null,"topP":null})"},
  };
  for (const auto& c : cases) {
    auto config = custom_openai_config_from_json(c.text);
    ASSERT_TRUE(config) << c.text << ": " << config.error();
    EXPECT_EQ(custom_openai_config_to_json(*config), c.written) << c.text;
  }
  // The null written for 1e39 would look the same if the temperature had been dropped, so the
  // decoded value is inspected as well. 1e39 is above the largest float, about 3.4e38, and becomes
  // infinity, which JSON has no number for.
  auto inf = custom_openai_config_from_json(R"({"endpoint":"e","model":"m","temperature":1e39})");
  ASSERT_TRUE(inf && inf->temperature);
  EXPECT_TRUE(std::isinf(*inf->temperature));
}

TEST(CustomOpenAIConfigTest, DecodeErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // 4294967296 is one past the u32 range, and 100.0 is refused although it is whole. The array
  // form needs exactly six elements: five give a length error, while a seventh is reported as
  // trailing characters because reading stops after the sixth.
  const Case cases[] = {
      {R"({"endpoint":"e"})", "missing field `model`"},
      {R"({"endpoint":"e","endpoint":"f","model":"m"})", "duplicate field `endpoint`"},
      {R"(["e",null,"m",null,null])", "invalid length 5, expected struct CustomOpenAIConfig with 6 elements"},
      {R"(["e",null,"m",null,null,null,null])", "trailing characters"},
      {R"({"endpoint":"e","model":"m","maxTokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"endpoint":"e","model":"m","maxTokens":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"endpoint":"e","model":"m","maxTokens":100.0})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"endpoint":"e","model":"m","apiKey":5})", "invalid type: integer `5`, expected a string"},
      {R"({"endpoint":"e","model":"m"} {})", "trailing characters"},
      {R"("e")", "invalid type: string \"e\", expected struct CustomOpenAIConfig"},
  };
  for (const auto& c : cases) {
    auto config = custom_openai_config_from_json(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(without_position(config.error()), c.error) << c.text;
  }
}

TEST(CustomOpenAIConfigTest, ColumnTextNeverCarriesTheKey) {
  CustomOpenAIConfig config{"http://127.0.0.1:1234/v1", "sk-SENTINEL", "local", 512, 0.7f, std::nullopt};
  EXPECT_EQ(custom_openai_config_to_json(config),
            R"({"endpoint":"http://127.0.0.1:1234/v1","apiKey":"sk-SENTINEL","model":"local",)"
            R"("maxTokens":512,"temperature":0.7,"topP":null})");
  std::string column = custom_openai_config_to_column_json(config);
  EXPECT_EQ(column,
            R"({"endpoint":"http://127.0.0.1:1234/v1","apiKey":null,"model":"local",)"
            R"("maxTokens":512,"temperature":0.7,"topP":null})");
  // The null key reads back as absent, so column text stays decodable but the key cannot be
  // recovered from it.
  auto back = custom_openai_config_from_json(column);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->apiKey);
  EXPECT_EQ(back->endpoint, config.endpoint);
  EXPECT_EQ(back->maxTokens, 512u);
}

}  // namespace
}  // namespace quorvel::llm
