/*
 * Pins the exact JSON text and error messages of the summary cache records. Records are built in
 * memory, turned into values and then text, and compared with literal strings; the other way, text
 * is parsed and decoded, and the result is compared with a record or an error message. One base
 * record and its text serve as the shared reference for both directions. The tests keep no state
 * between them, so they can run in any order.
 */
#include "summary/summary_cache_records.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json/json.h"

namespace quorvel::summary {
namespace {

// Fills only the required fields and leaves the optional settings unset, so a test can set one
// setting and compare against this record to see its effect. The values must match kBaseSourceText
// field by field.
SummaryCacheSource base_source() {
  SummaryCacheSource s;
  s.transcript_fingerprint = "0123456789abcdef:10";
  s.custom_prompt_fingerprint = "cbf29ce484222325:0";
  s.template_id = "standard_meeting";
  s.template_fingerprint = "fedcba9876543210:99";
  s.token_threshold = 4000;
  s.model_provider = "ollama";
  s.model_name = "llama3";
  return s;
}

// The text of base_source() with its keys in sorted order and unset settings written as null
// rather than left out. It is both the expected output of the writer and an input for the decoder,
// so a new field has to be added here and in base_source() together.
constexpr const char* kBaseSourceText =
    R"({"custom_openai_endpoint":null,"custom_prompt_fingerprint":"cbf29ce484222325:0",)"
    R"("max_tokens":null,"model_name":"llama3","model_provider":"ollama","ollama_endpoint":null,)"
    R"("temperature":null,"template_fingerprint":"fedcba9876543210:99",)"
    R"("template_id":"standard_meeting","token_threshold":4000,"top_p":null,)"
    R"("transcript_fingerprint":"0123456789abcdef:10"})";

// The "parse: " prefix keeps malformed JSON apart from a decoder error, so a typo in a test's text
// cannot pass for an expected decoding message.
Result<SummaryCacheSource> source_from(const char* text) {
  auto value = json::parse(text);
  if (!value) return Err("parse: " + value.error());
  return summary_cache_source_from_value(*value);
}

Result<EnglishSummaryCache> cache_from(const std::string& text) {
  auto value = json::parse(text);
  if (!value) return Err("parse: " + value.error());
  return english_summary_cache_from_value(*value);
}

TEST(SummaryCacheTest, SourceWithoutSettingsWritesEveryKeySorted) {
  EXPECT_EQ(json::to_text(summary_cache_source_to_value(base_source())), kBaseSourceText);
}

TEST(SummaryCacheTest, ResultDocumentRoundTripsWithWidenedFloats) {
  EnglishSummaryCache cache{"# Summary", base_source(), "German"};
  cache.source.ollama_endpoint = "http://127.0.0.1:11434";
  cache.source.max_tokens = 2048;
  // 0.7 has no exact float form. Widened to double it prints as 0.699999988079071, while 1.0f is
  // exact and prints as 1.0, keeping the fraction that marks it as a float.
  cache.source.temperature = 0.7f;
  cache.source.top_p = 1.0f;
  // The keys are listed with markdown first, but the expected text starts with english_cache,
  // because objects are written in key order.
  json::Object result{{"markdown", "# Zusammenfassung"},
                      {"english_cache", english_summary_cache_to_value(cache)}};
  std::string text = json::to_text(json::Value(result));
  EXPECT_EQ(text,
            R"({"english_cache":{"markdown":"# Summary","output_language":"German","source":)"
            R"({"custom_openai_endpoint":null,"custom_prompt_fingerprint":"cbf29ce484222325:0",)"
            R"("max_tokens":2048,"model_name":"llama3","model_provider":"ollama",)"
            R"("ollama_endpoint":"http://127.0.0.1:11434","temperature":0.699999988079071,)"
            R"("template_fingerprint":"fedcba9876543210:99","template_id":"standard_meeting",)"
            R"("token_threshold":4000,"top_p":1.0,"transcript_fingerprint":"0123456789abcdef:10"}},)"
            R"("markdown":"# Zusammenfassung"})");
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  auto back = english_summary_cache_from_value(*parsed->find("english_cache"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, cache);
  // Narrowing the printed double gives back the same float, so a cached temperature still compares
  // equal after a round trip.
  EXPECT_EQ(back->source.temperature, 0.7f);
}

TEST(SummaryCacheTest, NonFiniteFloatIsStoredAsNullAndReadAsNone) {
  SummaryCacheSource s = base_source();
  // JSON has no NaN or infinity, so both become null. NaN is also unequal to itself, so the
  // decoded record is compared with base_source(), where both settings are unset, and not with s.
  s.temperature = std::numeric_limits<float>::quiet_NaN();
  s.top_p = std::numeric_limits<float>::infinity();
  std::string text = json::to_text(summary_cache_source_to_value(s));
  EXPECT_NE(text.find(R"("temperature":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("top_p":null)"), std::string::npos) << text;
  auto back = source_from(text.c_str());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, base_source());
}

TEST(SummaryCacheTest, SourceDecodes) {
  auto without_settings = source_from(kBaseSourceText);
  ASSERT_TRUE(without_settings) << without_settings.error();
  EXPECT_EQ(*without_settings, base_source());

  // A limit of 0 must stay distinct from no limit, or two different settings would count as the
  // same source.
  SummaryCacheSource zero = base_source();
  zero.max_tokens = 0;
  EXPECT_NE(*without_settings, zero);

  // Covers the upper ends of u64 (2^64 - 1) and u32 (2^32 - 1), an integer given for a float, an
  // unknown key that is skipped, and settings whose keys are absent.
  auto ints = source_from(
      R"({"transcript_fingerprint":"t","custom_prompt_fingerprint":"c","template_id":"i",)"
      R"("template_fingerprint":"f","token_threshold":18446744073709551615,"model_provider":"p",)"
      R"("model_name":"m","temperature":1,"max_tokens":4294967295,"unknown":{"a":[1]}})");
  ASSERT_TRUE(ints) << ints.error();
  EXPECT_EQ(ints->token_threshold, 18446744073709551615ull);
  EXPECT_EQ(ints->temperature, 1.0f);
  EXPECT_EQ(ints->max_tokens, 4294967295u);

  // A record may also come as an array, read by position: the ninth element is
  // custom_openai_endpoint and the eleventh is temperature.
  auto array = source_from(R"(["t","c","i","f",5,"p","m",null,"http://x",null,0.5,null])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->custom_openai_endpoint, "http://x");
  EXPECT_EQ(array->temperature, 0.5f);
  EXPECT_FALSE(array->max_tokens);
}

TEST(SummaryCacheTest, SourceErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // A bad value is reported before a missing field: {"token_threshold":-1} lacks the other
  // required fields too, yet the message is about -1. Among missing fields, transcript_fingerprint
  // is named first. 4294967296 is one above the u32 maximum, and arrays of 11 and 13 elements get
  // different messages for too short and too long.
  const Case cases[] = {
      {R"({"transcript_fingerprint":"t","custom_prompt_fingerprint":"c","template_id":"i",)"
       R"("template_fingerprint":"f","model_provider":"p","model_name":"m"})",
       "missing field `token_threshold`"},
      {R"({"model_name":"m"})", "missing field `transcript_fingerprint`"},
      {R"({"token_threshold":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"token_threshold":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"max_tokens":4096.0})", "invalid type: floating point `4096.0`, expected u32"},
      {R"({"max_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"temperature":"0.7"})", "invalid type: string \"0.7\", expected f32"},
      // Keys are looked at in sorted order, so template_id is reported first.
      {R"({"transcript_fingerprint":1,"template_id":2})", "invalid type: integer `2`, expected a string"},
      {R"(["t","c","i","f",5,"p","m",null,null,null,null])",
       "invalid length 11, expected struct SummaryCacheSource with 12 elements"},
      {R"(["t","c","i","f",5,"p","m",null,null,null,null,null,null])",
       "invalid length 13, expected fewer elements in array"},
      {R"(["t","c","i","f",-5,"p","m",null,null,null,null,null])",
       "invalid value: integer `-5`, expected u64"},
      {R"("source")", "invalid type: string \"source\", expected struct SummaryCacheSource"},
  };
  for (const auto& c : cases) {
    auto s = source_from(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error(), c.error) << c.json;
  }
}

TEST(SummaryCacheTest, CacheDecodes) {
  std::string source = kBaseSourceText;
  // An absent output_language decodes to nullopt, and the unknown "extra" key is ignored.
  auto no_language = cache_from(R"({"markdown":"# S","extra":[1,2],"source":)" + source + "}");
  ASSERT_TRUE(no_language) << no_language.error();
  EXPECT_EQ(*no_language, (EnglishSummaryCache{"# S", base_source(), std::nullopt}));

  auto array = cache_from(R"(["# S",)" + source + R"(,"French"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->output_language, "French");

  struct Case {
    std::string json;
    const char* error;
  };
  // Errors inside the nested source come through unchanged, with no path in front, as the case
  // with only model_name shows.
  const Case cases[] = {
      {R"(["# S",)" + source + "]", "invalid length 2, expected struct EnglishSummaryCache with 3 elements"},
      {R"(["# S",)" + source + ",null,1]", "invalid length 4, expected fewer elements in array"},
      {R"({"markdown":"# S","source":"x"})", "invalid type: string \"x\", expected struct SummaryCacheSource"},
      {R"({"output_language":"German"})", "missing field `markdown`"},
      {R"({"markdown":"# S"})", "missing field `source`"},
      {R"({"markdown":"# S","source":{"model_name":"m"}})", "missing field `transcript_fingerprint`"},
      {"5", "invalid type: integer `5`, expected struct EnglishSummaryCache"},
  };
  for (const auto& c : cases) {
    auto cache = cache_from(c.json);
    ASSERT_FALSE(cache) << c.json;
    EXPECT_EQ(cache.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace quorvel::summary
