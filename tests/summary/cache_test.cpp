/*
 * Checks how the English text behind a summary is stored with its result and when a later job may
 * reuse it. build_summary_cache_source condenses a job's inputs into a SummaryCacheSource,
 * build_summary_result_json stores that source next to the English text, and
 * read_english_summary_cache returns the text only if the stored source matches the new job's and
 * the target language allows it. lookup_cached_english_summary turns a parse failure of that
 * reader into a warning and an empty result. standup(), source() and stored() supply one baseline
 * job that the tests vary.
 */
#include "summary/cache.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/log.h"
#include "json/json.h"
#include "summary/templates/loader.h"

namespace quorvel::summary {
namespace {

// A fingerprint is sixteen hex digits of the hash, a colon and the text's length, so two texts of
// different length differ even if their hashes collide.
TEST(TextFingerprint, Fnv1aHexAndByteLength) {
  EXPECT_EQ(text_fingerprint(""), "cbf29ce484222325:0");
  EXPECT_EQ(text_fingerprint("abc"), "e71fa2190541574b:3");
  EXPECT_EQ(text_fingerprint("a"), "af63dc4c8601ec8c:1");
  // The length counts UTF-8 bytes, not characters: three ASCII letters plus two bytes each for ü
  // and ß make 7.
  EXPECT_TRUE(text_fingerprint("Grüße").ends_with(":7"));
}

// The first section sets only item_format and the second only example_item_format, so a test can
// change either one on its own.
Template standup() {
  return Template{"Standup", "Daily", {{"Done", "List what was done", "list", "| who | what |", std::nullopt},
                                       {"Next", "List plans", "list", std::nullopt, "- item"}}};
}

// The flag in each case says whether that edit must move the fingerprint. The template's name, its
// description and a section's format may change without making a cached summary stale, while
// titles, instructions, item formats and section order may not.
TEST(TemplateFingerprint, FollowsWhatThePromptShows) {
  const std::string base = template_fingerprint(standup());
  using Change = std::function<void(Template&)>;
  const std::vector<std::pair<Change, bool>> cases = {
      {[](Template& t) { t.name = "Other"; }, false},
      {[](Template& t) { t.description = "Other"; }, false},
      {[](Template& t) { t.sections[0].format = "paragraph"; }, false},
      {[](Template& t) { t.sections[0].title = "Finished"; }, true},
      {[](Template& t) { t.sections[0].instruction += "!"; }, true},
      {[](Template& t) { t.sections[0].item_format = "| x |"; }, true},
      {[](Template& t) { t.sections[1].example_item_format = "* item"; }, true},
      {[](Template& t) { std::swap(t.sections[0], t.sections[1]); }, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A new template for each case keeps the edits from adding up, so a mismatch points at one
    // edit.
    Template t = standup();
    cases[i].first(t);
    EXPECT_EQ(template_fingerprint(t) != base, cases[i].second) << "case " << i;
  }
  // Pins the exact text that is hashed, separator included. Changing the separator or either
  // rendering changes the fingerprints, and results stored earlier would then no longer match.
  EXPECT_EQ(base, text_fingerprint(template_markdown_skeleton(standup()) + "\n---SECTION-INSTRUCTIONS---\n" +
                                   template_section_instructions(standup())));
}

// The baseline job. Both endpoints, the context of top_p and the custom prompt are left unset or
// empty, so a test that sets one of them makes a real difference; only the transcript is a
// parameter.
SummaryCacheSource source(std::string transcript = "We agreed on the budget.") {
  return build_summary_cache_source(transcript, "", "daily_standup", template_fingerprint(standup()), 4000,
                                    "openai", "gpt-4o", std::nullopt, std::nullopt, 2048, 0.7f, std::nullopt);
}

// Gives the text of an earlier run's result, as a later job would receive it. The language is that
// earlier run's target, and nullopt stands for a run without one.
std::string stored(const std::string& english, const SummaryCacheSource& from,
                   const std::optional<std::string>& language) {
  return json::to_text(build_summary_result_json("# Title\n\nBody", english, from, language));
}

TEST(BuildSummaryCacheSource, FingerprintsTextsAndCopiesTheRest) {
  const SummaryCacheSource s = build_summary_cache_source(
      "abc", "", "t", "fp", 7, "Ollama", "llama3", "http://user:pw@host:11434/?key=1", "https://api.example/v1",
      9, 0.5f, 1.0f);
  // The same value as text_fingerprint("abc") above: the source holds a digest of the transcript,
  // not the transcript itself.
  EXPECT_EQ(s.transcript_fingerprint, "e71fa2190541574b:3");
  EXPECT_EQ(s.custom_prompt_fingerprint, "cbf29ce484222325:0");
  EXPECT_EQ(s.template_id, "t");
  EXPECT_EQ(s.template_fingerprint, "fp");
  EXPECT_EQ(s.token_threshold, 7u);
  EXPECT_EQ(s.model_provider, "Ollama");
  EXPECT_EQ(s.model_name, "llama3");
  // Credentials in an endpoint never reach the stored result.
  EXPECT_EQ(s.ollama_endpoint, "http://host:11434/");
  // This endpoint has no user part or query, so it comes through unchanged, unlike the Ollama one,
  // which loses user:pw@ and ?key=1.
  EXPECT_EQ(s.custom_openai_endpoint, "https://api.example/v1");
  EXPECT_EQ(s.max_tokens, 9u);
  EXPECT_EQ(s.temperature, 0.5f);
  EXPECT_EQ(s.top_p, 1.0f);
}

// The source is the same on both sides here, so the language pair alone decides about reuse.
TEST(ReadEnglishSummaryCache, ReuseByPreviousAndNewTarget) {
  using Lang = std::optional<std::string>;
  struct Case {
    Lang previous;
    Lang next;
    bool reused;
  };
  // Reuse needs a supported, non-English new target that differs from the previous one after
  // normalising. So zh to zh-CN and pt_BR to pt count as the same language and give no reuse,
  // while zh-tw to zh is a real change. An unsupported or absent previous language does not block
  // reuse, but an unsupported new one does.
  const Case cases[] = {
      {std::nullopt, "fr", true},  {"fr", "fr", false},          {"fr", "de", true},
      {"fr", " de ", true},        {"fr", "en", false},          {"fr", "EN", false},
      {"fr", std::nullopt, false}, {"fr", "xx", false},          {"xx", "fr", true},
      {"zh", "zh-CN", false},      {"zh-tw", "zh", true},        {"pt_BR", "pt", false},
  };
  for (const Case& c : cases) {
    const auto result = read_english_summary_cache(stored("English pass", source(), c.previous), source(), c.next);
    // The result has two layers: the outer one fails when the previous text cannot be parsed, the
    // inner one is empty when there is nothing to reuse.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->has_value(), c.reused) << c.previous.value_or("none") << " -> " << c.next.value_or("none");
    if (c.reused) {
      EXPECT_EQ(**result, "English pass");
    }
  }
}

TEST(BuildSummaryResultJson, SortedDocumentWithTheTargetsName) {
  // Keys come out sorted at each level, unset options are written as null, and the title line is
  // cut from the shown markdown: "# T\nBody" becomes "Body". The padded code " zh-TW " is stored
  // as the language's English name. The temperature is 0.7f widened to double, hence the long
  // decimal.
  EXPECT_EQ(json::to_text(build_summary_result_json("# T\nBody", "E", source("abc"), " zh-TW ")),
            R"({"english_cache":{"markdown":"E","output_language":"Traditional Chinese","source":{)"
            R"("custom_openai_endpoint":null,"custom_prompt_fingerprint":"cbf29ce484222325:0","max_tokens":2048,)"
            R"("model_name":"gpt-4o","model_provider":"openai","ollama_endpoint":null,)"
            R"("temperature":0.699999988079071,"template_fingerprint":")" +
                template_fingerprint(standup()) +
                R"(","template_id":"daily_standup","token_threshold":4000,)"
                R"("top_p":null,"transcript_fingerprint":"e71fa2190541574b:3"}},"markdown":"Body"})");
  // An unknown language code does not make the build fail; the name is stored as null and the
  // English text is still kept.
  const json::Value unsupported = build_summary_result_json("x", "E", source(), "xx");
  EXPECT_TRUE(unsupported.find("english_cache")->find("output_language")->is_null());
}

// Each entry changes one field of the source, so a field left out of the comparison shows up as
// its own failing index. A new field in SummaryCacheSource needs an entry here too.
TEST(ReadEnglishSummaryCache, AnyChangedInputBreaksReuse) {
  using Change = std::function<void(SummaryCacheSource&)>;
  const std::vector<Change> changes = {
      [](SummaryCacheSource& s) { s = source("We agreed on the budget!"); },
      [](SummaryCacheSource& s) { s.custom_prompt_fingerprint = text_fingerprint("x"); },
      [](SummaryCacheSource& s) { s.template_id = "standard_meeting"; },
      [](SummaryCacheSource& s) {
        Template t = standup();
        t.sections[1].instruction += ".";
        s.template_fingerprint = template_fingerprint(t);
      },
      [](SummaryCacheSource& s) { s.token_threshold = 4001; },
      [](SummaryCacheSource& s) { s.model_provider = "claude"; },
      [](SummaryCacheSource& s) { s.model_name = "gpt-4o-mini"; },
      [](SummaryCacheSource& s) { s.ollama_endpoint = "http://localhost:11434"; },
      [](SummaryCacheSource& s) { s.custom_openai_endpoint = "https://x"; },
      [](SummaryCacheSource& s) { s.max_tokens.reset(); },
      [](SummaryCacheSource& s) { s.temperature = 0.71f; },
      [](SummaryCacheSource& s) { s.top_p = 0.9f; },
  };
  const std::string previous = stored("English pass", source(), std::nullopt);
  // The control: with an unchanged source the cache is reused. Without it, the loop below would
  // also pass if nothing were ever reused.
  ASSERT_TRUE(read_english_summary_cache(previous, source(), "fr")->has_value());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Each change starts again from the baseline, so no earlier change can hide one that is
    // ignored.
    SummaryCacheSource next = source();
    changes[i](next);
    EXPECT_FALSE(read_english_summary_cache(previous, next, "fr")->has_value()) << "change " << i;
  }
}

TEST(ReadEnglishSummaryCache, WidenedFloatStillMatchesAndNanNever) {
  const std::string previous = stored("English pass", source(), std::nullopt);
  // 0.7f has no exact binary form, and widening it gives this decimal rather than 0.7. Comparing
  // the stored number with 0.7 as a double would therefore refuse reuse of an unchanged job.
  ASSERT_NE(previous.find(R"("temperature":0.699999988079071)"), std::string::npos) << previous;
  EXPECT_TRUE(read_english_summary_cache(previous, source(), "de")->has_value());

  // A NaN is stored as null, and a NaN in the new job never matches.
  SummaryCacheSource nan = source();
  nan.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(read_english_summary_cache(previous, nan, "de")->has_value());
}

TEST(ReadEnglishSummaryCache, DefectsGiveNothing) {
  // In turn: no cache, a root that is no object, a cache without a source, a cache of the wrong
  // type, and a cached text that is only whitespace. All are valid JSON, so they count as "nothing
  // to reuse" and not as a failure.
  const std::string cases[] = {
      R"({"markdown":"x"})",
      R"([1,2])",
      R"({"english_cache":{"markdown":"E"}})",
      R"({"english_cache":"text"})",
      stored("   \n", source(), std::nullopt),
  };
  for (const std::string& previous : cases) {
    const auto result = read_english_summary_cache(previous, source(), "fr");
    ASSERT_TRUE(result.has_value()) << previous;
    EXPECT_FALSE(result->has_value()) << previous;
  }
  // Text that is not JSON is the one case here reported as a failure, which lets the caller tell
  // it from a missing cache.
  EXPECT_FALSE(read_english_summary_cache("# Plain markdown", source(), "fr").has_value());
  // An English target never even parses the previous result.
  EXPECT_TRUE(read_english_summary_cache("# Plain markdown", source(), "en").has_value());
}

TEST(LookupCachedEnglishSummary, WarnsOnceForAResultThatIsNotJson) {
  // The capture has to exist before the calls, as the test counts the records they produce.
  log::ScopedCapture capture;
  // Having no previous result is normal and logs nothing, so the single record counted below
  // belongs to the next call.
  EXPECT_FALSE(lookup_cached_english_summary(std::nullopt, source(), "fr", "m1"));
  EXPECT_FALSE(lookup_cached_english_summary("# Older client markdown", source(), "fr", "m1"));
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "app_lib::summary::service");
  // The parser's own wording stands between the parentheses, so only the fixed start and end are
  // compared.
  EXPECT_TRUE(records[0].message.starts_with("Cached summary result for meeting_id=m1 is not valid JSON ("))
      << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with("); ignoring cache.")) << records[0].message;

  EXPECT_EQ(lookup_cached_english_summary(stored("E", source(), std::nullopt), source(), "fr", "m1"), "E");
}

TEST(StripSummaryTitle, OnlyALeadingLevelOneHeading) {
  // Blank lines before the title are skipped, and whitespace after it goes too, a carriage return
  // included. A heading needs a space after the single #, and it must be the first text. If no
  // title is found, the input comes back untouched, down to its leading spaces.
  const std::pair<std::string, std::string> cases[] = {
      {"# Title\n\nBody line", "Body line"},
      {"# Title only", ""},
      {"# Title\n", ""},
      {"  \n# Title\r\n  Body", "Body"},
      {"## Section\nBody", "## Section\nBody"},
      {"  Preamble\n# Title\nBody", "  Preamble\n# Title\nBody"},
      {"#Title\nBody", "#Title\nBody"},
      {"", ""},
  };
  for (const auto& [markdown, expected] : cases) EXPECT_EQ(strip_summary_title(markdown), expected) << markdown;
}

}  // namespace
}  // namespace quorvel::summary
