/*
 * Turns each reply record into JSON text, with the keys and enum words taken from the json_record
 * and json_enum descriptions in the header.
 */
#include "summary/summary_reply_records.h"

namespace quorvel::summary {

std::string language_detection_to_json(const LanguageDetection& detection) { return json::to_text(detection); }
std::string summary_status_to_json(const SummaryStatus& status) { return json::to_text(status); }
std::string process_started_to_json(const ProcessStarted& started) { return json::to_text(started); }
std::string summary_language_reply_to_json(const SummaryLanguageReply& reply) { return json::to_text(reply); }

}  // namespace quorvel::summary
