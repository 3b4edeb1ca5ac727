// The language of a transcript for its summary: each text with at least 20
// letters votes, with its letter count, for the language a detector reports
// for it with a confidence of at least 0.25.
//
//   Result<LanguageDetection> d = detect_summary_language({"Guten Morgen, ..."});
//   // d->language == "de", d->reason == LanguageDetectionReason::Detected
//
// Detection keeps no state; log lines go to "app_lib::summary::service".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "summary/summary_reply_records.h"

namespace quorvel::summary {

// A natural-language detector as the vote needs it.
class LanguageDetector {
 public:
  struct Report {
    // One of the 29 detection codes, or nothing for a language without one.
    std::optional<std::string_view> code;
    double confidence = 0;  // 0 to 1
  };
  virtual ~LanguageDetector() = default;
  // Nothing when the detector reports no language for the text; an error
  // when it cannot run at all.
  virtual Result<std::optional<Report>> detect(std::string_view text) const = 0;
};

// CLD2 as a LanguageDetector: the confidence is the reported language's
// percentage of the text over 100. Without the library, every detection
// fails with "The language detection library is not available: " and the
// loader's reason.
class Cld2LanguageDetector : public LanguageDetector {
 public:
  Result<std::optional<Report>> detect(std::string_view text) const override;
};

// The process's CLD2 detector.
const LanguageDetector& default_language_detector();

// Thresholds of the vote.
inline constexpr std::size_t kMinDetectionLetters = 20;
inline constexpr double kMinDetectionConfidence = 0.25;

// ASCII letters and every character with the Alphabetic property.
std::size_t count_letters(std::string_view text);

// Fails only when the detector does, with its error.
Result<LanguageDetection> detect_summary_language(std::span<const std::string> texts,
                                                  const LanguageDetector& detector = default_language_detector());

// "Detected", "Tie", "LowConfidence", "Unsupported", "Empty".
std::string_view language_detection_reason_log_name(LanguageDetectionReason reason);

// The detected language of one transcript, with a log line either way; a
// detector that cannot run leaves it unknown, with a warning.
std::optional<std::string> resolve_transcript_summary_language(
    std::string_view transcript, const LanguageDetector& detector = default_language_detector());

}  // namespace quorvel::summary
