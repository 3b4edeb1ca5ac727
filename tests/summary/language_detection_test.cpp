/*
 * Checks how a transcript's language is decided by a vote over its texts. Each text is trimmed and
 * its letters counted; one with enough letters goes to the detector, and a report that is
 * confident and supported adds those letters to its language. A scripted detector with fixed
 * reports makes the limits, ties and reasons exact, and later tests use the real CLD2 library. A
 * detector failure is passed on by the vote, while the lookup for the summary job turns it into an
 * unknown language and a warning.
 */
#include "summary/language_detection.h"

#include <map>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/without_libraries.h"

namespace quorvel::summary {
namespace {

// Answers what the test scripted for each (trimmed) text and nothing for
// any other; counts its calls.
class ScriptedDetector : public LanguageDetector {
 public:
  using Script = std::map<std::string, Report, std::less<>>;
  // The keys must be written as the detector will see them, already trimmed.
  explicit ScriptedDetector(Script script) : script_(std::move(script)) {}
  // An unknown text yields a successful but empty result, which means "nothing recognised" and is
  // different from a failure. The map's std::less<> lets the string_view be looked up without
  // building a string.
  Result<std::optional<Report>> detect(std::string_view text) const override {
    ++calls;
    auto found = script_.find(text);
    if (found == script_.end()) return std::nullopt;
    return found->second;
  }
  // Mutable because detect() is const and still has to count.
  mutable int calls = 0;

 private:
  std::map<std::string, Report, std::less<>> script_;
};

// Repeating one letter gives a text of known weight, and a different letter gives each script
// entry its own key.
std::string letters(std::size_t n, char c) { return std::string(n, c); }

// Counts characters and not bytes: "Grüße" has 5, the two Chinese characters 2 and "Привет" 6,
// which makes 13. Digits of other scripts don't count, nor do "@", "[", "`" and "{", the direct
// neighbours of A-Z and a-z in ASCII.
TEST(CountLetters, AsciiAndAlphabeticCharactersOnly) {
  EXPECT_EQ(count_letters("abc XYZ 123 !?"), 6u);
  EXPECT_EQ(count_letters("Grüße, 会议 — Привет"), 13u);
  EXPECT_EQ(count_letters("٣٤ 1.5e3 @[`{"), 1u);  // the "e"
}

TEST(DetectSummaryLanguage, VotesThresholdsAndReasons) {
  using R = LanguageDetectionReason;
  const std::string de100 = letters(100, 'd');
  const std::string de40 = letters(40, 'g');
  const std::string fr40a = letters(40, 'f');
  const std::string fr40b = letters(40, 'h');
  // Longer than twenty characters but with only 19 letters, so it fails just when letters alone
  // are counted; l20 sits exactly on the limit.
  const std::string l19 = letters(19, 'a') + " 123456789 ,.;!? 42";
  const std::string l20 = letters(20, 'b');
  // 0.25 is still accepted and 0.2499 is not, so the confidence limit includes its own value.
  const std::string sure = letters(30, 's');
  const std::string unsure = letters(30, 'u');
  // A report without a code and one with the code "xx", which isn't supported, must both end as
  // Unsupported however confident they are.
  const std::string klingon = letters(30, 'k');
  const std::string unnamed = letters(30, 'n');
  ScriptedDetector detector(ScriptedDetector::Script{
      {de100, {"de", 0.9}},
      {de40, {"de", 0.9}},
      {fr40a, {"fr", 0.8}},
      {fr40b, {"fr", 0.8}},
      {l19, {"en", 1.0}},
      {l20, {"en", 1.0}},
      {sure, {"it", 0.25}},
      {unsure, {"it", 0.2499}},
      {klingon, {std::nullopt, 0.99}},
      {unnamed, {"xx", 0.99}},
  });
  struct Case {
    std::vector<std::string> texts;
    std::optional<std::string> language;
    R reason;
  };
  // Votes weigh by letters, not by texts: one German text of 100 beats two French ones of 40, 100
  // to 80. Confidence only admits a vote, so 40 against 40 is a tie despite 0.9 and 0.8. When no
  // vote is left, LowConfidence goes before Unsupported, and a single valid vote outdoes both.
  const Case cases[] = {
      {{}, std::nullopt, R::Empty},
      {{"", " \n\t "}, std::nullopt, R::Empty},
      {{l19}, std::nullopt, R::Empty},
      {{"  " + l20 + "\n"}, "en", R::Detected},
      {{sure}, "it", R::Detected},
      {{unsure}, std::nullopt, R::LowConfidence},
      {{letters(25, 'z')}, std::nullopt, R::LowConfidence},  // the detector reports nothing
      {{klingon}, std::nullopt, R::Unsupported},
      {{unnamed}, std::nullopt, R::Unsupported},
      {{unsure, klingon}, std::nullopt, R::LowConfidence},
      {{de40, fr40a}, std::nullopt, R::Tie},
      {{de100, fr40a, fr40b}, "de", R::Detected},
      {{fr40a, fr40b, de40}, "fr", R::Detected},
      {{unsure, klingon, l20}, "en", R::Detected},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const LanguageDetection d = detect_summary_language(cases[i].texts, detector).value();
    EXPECT_EQ(d.language, cases[i].language) << "case " << i;
    EXPECT_EQ(d.reason, cases[i].reason) << "case " << i;
  }
}

TEST(DetectSummaryLanguage, ShortTextsNeverReachTheDetector) {
  ScriptedDetector detector(ScriptedDetector::Script{});
  // The last text has 19 letters and a long row of exclamation marks, so its length alone must not
  // get it to the detector.
  const std::vector<std::string> texts = {"", "short", letters(19, 'x') + "!!!!!!!!!!!!!!!!!!!!!!!"};
  auto detected = detect_summary_language(texts, detector);
  ASSERT_TRUE(detected) << detected.error();
  EXPECT_EQ(detected->reason, LanguageDetectionReason::Empty);
  EXPECT_EQ(detector.calls, 0);
}

TEST(ResolveTranscriptSummaryLanguage, CodeOrReasonInTheLog) {
  ScriptedDetector detector(ScriptedDetector::Script{{letters(30, 'f'), {"fr", 0.9}}});
  log::ScopedCapture capture;
  EXPECT_EQ(resolve_transcript_summary_language(letters(30, 'f'), detector), "fr");
  EXPECT_EQ(resolve_transcript_summary_language("too short", detector), std::nullopt);
  // Long enough but not in the script, so the detector reports nothing and the reason is
  // LowConfidence; "too short" has 8 letters and stops earlier, as Empty.
  EXPECT_EQ(resolve_transcript_summary_language(letters(30, 'q'), detector), std::nullopt);
  EXPECT_EQ(capture->text(),
            "Detected transcript summary language for normalization: fr\n"
            "Transcript summary language unknown for normalization: Empty\n"
            "Transcript summary language unknown for normalization: LowConfidence\n");
}

TEST(Cld2LanguageDetector, LongTextsOfThreeLanguages) {
  const std::pair<std::string, std::string> cases[] = {
      {"We reviewed the budget for the next quarter and agreed that the release plan needs another week. "
       "Customer feedback on the new dashboard was positive, and the team will follow up on the open issues.",
       "en"},
      {"Wir haben das Budget für das nächste Quartal besprochen und uns darauf geeinigt, dass der Zeitplan "
       "noch eine Woche braucht. Die Rückmeldungen der Kunden zum neuen Bericht waren durchweg positiv.",
       "de"},
      {"Nous avons examiné le budget du prochain trimestre et nous sommes convenus que le calendrier de "
       "lancement a besoin d'une semaine de plus. Les retours des clients sur le tableau de bord sont positifs.",
       "fr"},
  };
  const Cld2LanguageDetector detector;
  for (const auto& [text, code] : cases) {
    const auto report = detector.detect(text).value();
    ASSERT_TRUE(report.has_value()) << code;
    EXPECT_EQ(report->code, code);
    EXPECT_GE(report->confidence, 0.25);
    EXPECT_LE(report->confidence, 1.0);
    const std::vector<std::string> one = {text};
    // Called without a detector, the vote uses its default one and must agree with the direct
    // report.
    EXPECT_EQ(detect_summary_language(one)->language, code);
  }
}

// Without CLD2 a detection fails with the loader's reason, and so does the
// vote it is part of; the summary job's lookup leaves the language unknown
// with a warning. Nothing stops.
TEST(Cld2LanguageDetector, WithoutTheLibraryADetectionFailsNamingIt) {
  // The test runs twice: the parent skips this block and starts a child process without the
  // library, and the child runs the checks and returns before it could start another child.
  if (quorvel::testing::child_case()) {
    const std::string text = "Wir haben das Budget für das nächste Quartal besprochen und uns darauf geeinigt.";
    const auto report = Cld2LanguageDetector().detect(text);
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().starts_with("The language detection library is not available: ")) << report.error();
    EXPECT_NE(report.error().find("libcld2.so.0"), std::string::npos) << report.error();
    // The short text is passed over, but the failure on the second one ends the vote with the same
    // error; it isn't counted as a text without a language.
    const std::vector<std::string> texts = {"short", text};
    const auto vote = detect_summary_language(texts);
    ASSERT_FALSE(vote);
    EXPECT_EQ(vote.error(), report.error());
    log::ScopedCapture capture;
    EXPECT_EQ(resolve_transcript_summary_language(text), std::nullopt);
    EXPECT_EQ(capture->text(), "Transcript summary language unknown for normalization: " + report.error() + "\n");
    EXPECT_EQ(capture->records().at(0).level, log::Level::Warn);
    return;
  }
  const auto child = quorvel::testing::run_without_libraries({"libcld2.so"});
  // A failed check in the child makes its exit code non-zero, and its output is shown here.
  EXPECT_EQ(child.exit_code, 0) << child.output;
}

}  // namespace
}  // namespace quorvel::summary
