// The cancellation tokens of the running summary jobs, one per meeting. A
// job registers when it starts and unregisters when the processor returns
// or the job fails; the cancel command fires the meeting's token.
//
//   std::stop_source token = register_summary_cancellation(id);
//   ... generate_summary_markdown(..., token.get_token(), ...) ...
//   unregister_summary_cancellation(id, token);
//
// Removing or replacing an entry never fires its token. Log lines go to
// "app_lib::summary::service".
#pragma once

#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace quorvel::summary {

class SummaryCancellationRegistry {
 public:
  // A new token, registered under the meeting in place of any earlier one.
  std::stop_source register_job(std::string_view meeting_id);
  // Removes the meeting's entry only while it still holds `token`: a newer
  // job for the same meeting keeps its registration.
  void unregister_job(std::string_view meeting_id, const std::stop_source& token);
  // Fires the meeting's token; false when none is registered. The entry
  // stays until its job unregisters.
  bool cancel(std::string_view meeting_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::stop_source, std::less<>> tokens_;
};

// The process-wide registry, created on first use.
SummaryCancellationRegistry& summary_cancellation_registry();

std::stop_source register_summary_cancellation(std::string_view meeting_id);
void unregister_summary_cancellation(std::string_view meeting_id, const std::stop_source& token);
bool cancel_summary_generation(std::string_view meeting_id);

}  // namespace quorvel::summary
