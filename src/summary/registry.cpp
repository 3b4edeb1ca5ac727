/*
 * Keeps the stop sources of running jobs behind a mutex, so a cancel on one thread can reach a job
 * on another. Copies of a std::stop_source share one stop state: the job holds one copy and the
 * map another, and firing the map's copy is seen by the tokens taken from the job's. The free
 * functions at the end forward to a single process-wide instance.
 */
#include "summary/registry.h"

#include "base/log.h"

namespace quorvel::summary {
namespace {
constexpr std::string_view kRegistryTarget = "app_lib::summary::service";
}  // namespace

std::stop_source SummaryCancellationRegistry::register_job(std::string_view meeting_id) {
  std::stop_source token;
  std::lock_guard lock(mutex_);
  tokens_.insert_or_assign(std::string(meeting_id), token);
  log::info(kRegistryTarget, "Registered cancellation token for meeting: {}", meeting_id);
  return token;
}

void SummaryCancellationRegistry::unregister_job(std::string_view meeting_id, const std::stop_source& token) {
  std::lock_guard lock(mutex_);
  auto found = tokens_.find(meeting_id);
  // Stop sources compare equal when they share one stop state, which is how a job recognises its
  // own entry.
  if (found == tokens_.end() || found->second != token) return;
  tokens_.erase(found);
  log::info(kRegistryTarget, "Cleaned up cancellation token for meeting: {}", meeting_id);
}

bool SummaryCancellationRegistry::cancel(std::string_view meeting_id) {
  std::lock_guard lock(mutex_);
  auto found = tokens_.find(meeting_id);
  if (found == tokens_.end()) {
    log::warn(kRegistryTarget, "No active summary generation found for meeting: {}", meeting_id);
    return false;
  }
  log::info(kRegistryTarget, "Cancelling summary generation for meeting: {}", meeting_id);
  // Stop callbacks run inside this call, with mutex_ still held, so a callback must not call back
  // into the registry.
  found->second.request_stop();
  return true;
}

SummaryCancellationRegistry& summary_cancellation_registry() {
  static SummaryCancellationRegistry registry;
  return registry;
}

std::stop_source register_summary_cancellation(std::string_view meeting_id) {
  return summary_cancellation_registry().register_job(meeting_id);
}

void unregister_summary_cancellation(std::string_view meeting_id, const std::stop_source& token) {
  summary_cancellation_registry().unregister_job(meeting_id, token);
}

bool cancel_summary_generation(std::string_view meeting_id) {
  return summary_cancellation_registry().cancel(meeting_id);
}

}  // namespace quorvel::summary
