// The replies of the summary commands: the summary language vote, the state
// of a meeting's summary job, a started job and the summary language.
#pragma once

#include <optional>
#include <string>

#include "json/record.h"
#include "json/value.h"

namespace quorvel::summary {

enum class LanguageDetectionReason { Detected, Tie, LowConfidence, Unsupported, Empty };

struct LanguageDetection {
  std::optional<std::string> language;  // two-letter code, only when detected
  // Starts as Empty with no language, so a detection nobody has filled in claims no result.
  LanguageDetectionReason reason = LanguageDetectionReason::Empty;
};

// The words match the enumerators by position: LowConfidence has the value 2 and takes the third
// word, "low_confidence". A reason added or moved in the enum needs the same change here, or later
// reasons get the wrong word.
constexpr auto json_enum(json::Tag<LanguageDetectionReason>) {
  return json::enumeration("LanguageDetectionReason", "detected", "tie", "low_confidence", "unsupported",
                           "empty");
}

constexpr auto json_record(json::Tag<LanguageDetection>) {
  using T = LanguageDetection;
  return json::record("LanguageDetection", json::field("language", &T::language),
                      json::field("reason", &T::reason));
}

std::string language_detection_to_json(const LanguageDetection& detection);

struct SummaryStatus {
  std::string status;
  std::optional<std::string> meeting_name;  // key "meetingName"
  std::string meeting_id;
  std::optional<std::string> start;
  std::optional<std::string> end;
  // As a string, the document would arrive quoted and escaped inside the reply and need a second
  // parse.
  std::optional<json::Value> data;  // the result, embedded as a value
  std::optional<std::string> error;
};

// The keys are the literals given here, not the member names, and their styles differ:
// "meetingName" but "meeting_id". Renaming a member leaves the reply unchanged, while changing a
// literal breaks whoever reads that key.
constexpr auto json_record(json::Tag<SummaryStatus>) {
  using T = SummaryStatus;
  return json::record("SummaryStatus", json::field("status", &T::status),
                      json::field("meetingName", &T::meeting_name), json::field("meeting_id", &T::meeting_id),
                      json::field("start", &T::start), json::field("end", &T::end),
                      json::field("data", &T::data), json::field("error", &T::error));
}

std::string summary_status_to_json(const SummaryStatus& status);

struct ProcessStarted {
  std::string message;
  std::string process_id;
};

constexpr auto json_record(json::Tag<ProcessStarted>) {
  using T = ProcessStarted;
  return json::record("ProcessStarted", json::field("message", &T::message),
                      json::field("process_id", &T::process_id));
}

std::string process_started_to_json(const ProcessStarted& started);

enum class SummaryLanguageStorage { Metadata, LocalFallback };

// The two members are independent: a reply without a language still names a storage, Metadata
// unless it is set otherwise.
struct SummaryLanguageReply {
  std::optional<std::string> language;
  SummaryLanguageStorage storage = SummaryLanguageStorage::Metadata;
};

// Matched by position as well: LocalFallback has the value 1 and takes the second word,
// "local_fallback".
constexpr auto json_enum(json::Tag<SummaryLanguageStorage>) {
  return json::enumeration("SummaryLanguageStorage", "metadata", "local_fallback");
}

constexpr auto json_record(json::Tag<SummaryLanguageReply>) {
  using T = SummaryLanguageReply;
  return json::record("SummaryLanguageReply", json::field("language", &T::language),
                      json::field("storage", &T::storage));
}

std::string summary_language_reply_to_json(const SummaryLanguageReply& reply);

}  // namespace quorvel::summary
