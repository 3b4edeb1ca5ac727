/*
 * Lets each text vote for a language with its number of letters, and reports the winner or the
 * reason there is none. detect_over holds the vote for both entry points: one passes a list of
 * texts, the other wraps a single transcript in an array of one. The detector is a parameter, with
 * CLD2 behind the default one. A detector error ends the vote at once; detect_summary_language
 * returns it, while resolve_transcript_summary_language logs it and answers with no language.
 */
#include "summary/language_detection.h"

#include <array>
#include <map>
#include <utility>

#include "base/log.h"
#include "base/unicode.h"
#include "summary/cld2_library.h"
#include "summary/text_helpers.h"

namespace quorvel::summary {
namespace {

constexpr std::string_view kLanguageDetectionTarget = "app_lib::summary::service";

// CLD2's languages that have a detection code. Both Chinese forms are "zh";
// Nynorsk has no code ("no" is Bokmål).
constexpr std::array<std::pair<CLD2::Language, std::string_view>, 30> kCld2Codes = {{
    {CLD2::ENGLISH, "en"},    {CLD2::RUSSIAN, "ru"},   {CLD2::CHINESE, "zh"},    {CLD2::CHINESE_T, "zh"},
    {CLD2::SPANISH, "es"},    {CLD2::PORTUGUESE, "pt"}, {CLD2::ITALIAN, "it"},   {CLD2::FRENCH, "fr"},
    {CLD2::GERMAN, "de"},     {CLD2::UKRAINIAN, "uk"}, {CLD2::ARABIC, "ar"},     {CLD2::HINDI, "hi"},
    {CLD2::JAPANESE, "ja"},   {CLD2::HEBREW, "he"},    {CLD2::POLISH, "pl"},     {CLD2::KOREAN, "ko"},
    {CLD2::NORWEGIAN, "no"},  {CLD2::DANISH, "da"},    {CLD2::SWEDISH, "sv"},    {CLD2::FINNISH, "fi"},
    {CLD2::TURKISH, "tr"},    {CLD2::DUTCH, "nl"},     {CLD2::HUNGARIAN, "hu"},  {CLD2::CZECH, "cs"},
    {CLD2::GREEK, "el"},      {CLD2::ROMANIAN, "ro"},  {CLD2::TAMIL, "ta"},      {CLD2::VIETNAMESE, "vi"},
    {CLD2::THAI, "th"},       {CLD2::INDONESIAN, "id"},
}};

// A language missing from the table gives nothing, which detect passes on as a report without a
// code. That differs from CLD2 naming no language, where there is no report at all.
std::optional<std::string_view> cld2_code(CLD2::Language language) {
  for (const auto& [known, code] : kCld2Codes) {
    if (known == language) return code;
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<LanguageDetector::Report>> Cld2LanguageDetector::detect(std::string_view text) const {
  const Cld2Library& cld2 = *TRY(cld2_library());
  CLD2::Language top3[3];
  int percent3[3];
  int text_bytes = 0;
  bool reliable = false;
  // The argument true tells CLD2 that the text is plain, so it does not treat it as HTML.
  const CLD2::Language language = cld2.DetectLanguageSummary(text.data(), static_cast<int>(text.size()), true, top3,
                                                             percent3, &text_bytes, &reliable);
  if (language == CLD2::UNKNOWN_LANGUAGE) return std::nullopt;
  // The summary language need not be the first of the three, so its own share is looked up; the
  // first share stands only if none matches. With shares of 60 and 30 and the language in second
  // place, the confidence is 0.3.
  int percent = percent3[0];
  for (int i = 0; i < 3; ++i) {
    if (top3[i] == language) {
      percent = percent3[i];
      break;
    }
  }
  return Report{cld2_code(language), percent / 100.0};
}

const LanguageDetector& default_language_detector() {
  static const Cld2LanguageDetector detector;
  return detector;
}

std::size_t count_letters(std::string_view text) {
  std::size_t letters = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. The neighbours stay
      // outside the range, as '@' becomes 0x60 and '[' becomes 0x7B.
      letters += ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z') ? 1 : 0;
      ++pos;
      continue;
    }
    // next_char has to move pos past the character it decodes, since nothing else advances the
    // loop on this path. "Zoë 7" counts 3 letters.
    if (unicode::is_alphabetic(unicode::next_char(text, pos))) ++letters;
  }
  return letters;
}

namespace {

template <class Texts>
Result<LanguageDetection> detect_over(const Texts& texts, const LanguageDetector& detector) {
  // The keys are views of the codes the detector reports, so a detector must return codes that
  // outlive the vote, as the literals in kCld2Codes do.
  std::map<std::string_view, std::size_t> votes;
  bool examined = false;
  bool uncertain = false;
  for (std::string_view text : texts) {
    const std::string_view trimmed = unicode::trim(text);
    if (trimmed.empty()) continue;
    const std::size_t letters = count_letters(trimmed);
    if (letters < kMinDetectionLetters) continue;
    examined = true;
    const auto report = TRY(detector.detect(trimmed));
    // The negated comparison also sends a NaN confidence to the uncertain side. A confidence of
    // exactly 0.25 passes.
    if (!report || !(report->confidence >= kMinDetectionConfidence)) {
      uncertain = true;
      continue;
    }
    // Without a code or a summary language name, the text is only noted as
    // unsupported, which the outcome reports when nothing votes.
    if (!report->code || !summary_language_name(*report->code)) continue;
    // Letters count, not texts: two German texts of 30 letters each outvote one English text of
    // 50.
    votes[*report->code] += letters;
  }
  if (!votes.empty()) {
    // A new leader clears the tie, because equality between lower counts no longer matters: 40,
    // 40, 90 ends with the third alone, while 40, 90, 90 ends in a tie.
    auto best = votes.begin();
    bool tie = false;
    for (auto it = std::next(votes.begin()); it != votes.end(); ++it) {
      if (it->second > best->second) {
        best = it;
        tie = false;
      } else if (it->second == best->second) {
        tie = true;
      }
    }
    if (tie) return LanguageDetection{std::nullopt, LanguageDetectionReason::Tie};
    return LanguageDetection{std::string(best->first), LanguageDetectionReason::Detected};
  }
  if (!examined) return LanguageDetection{std::nullopt, LanguageDetectionReason::Empty};
  // One uncertain text is enough for LowConfidence, even if other texts were in unsupported
  // languages.
  return LanguageDetection{std::nullopt,
                           uncertain ? LanguageDetectionReason::LowConfidence : LanguageDetectionReason::Unsupported};
}

}  // namespace

Result<LanguageDetection> detect_summary_language(std::span<const std::string> texts,
                                                  const LanguageDetector& detector) {
  return detect_over(texts, detector);
}

std::string_view language_detection_reason_log_name(LanguageDetectionReason reason) {
  switch (reason) {
    case LanguageDetectionReason::Detected: return "Detected";
    case LanguageDetectionReason::Tie: return "Tie";
    case LanguageDetectionReason::LowConfidence: return "LowConfidence";
    case LanguageDetectionReason::Unsupported: return "Unsupported";
    case LanguageDetectionReason::Empty: return "Empty";
  }
  // Reached only for a value outside the enumeration, such as a cast integer.
  return "Empty";
}

std::optional<std::string> resolve_transcript_summary_language(std::string_view transcript,
                                                               const LanguageDetector& detector) {
  const std::string_view texts[] = {transcript};
  auto detected = detect_over(texts, detector);
  if (!detected) {
    log::warn(kLanguageDetectionTarget, "Transcript summary language unknown for normalization: {}",
              detected.error());
    return std::nullopt;
  }
  LanguageDetection& detection = *detected;
  if (detection.language) {
    log::info(kLanguageDetectionTarget, "Detected transcript summary language for normalization: {}",
              *detection.language);
    return std::move(detection.language);
  }
  log::info(kLanguageDetectionTarget, "Transcript summary language unknown for normalization: {}",
            language_detection_reason_log_name(detection.reason));
  return std::nullopt;
}

}  // namespace quorvel::summary
