#include "summary/commands.h"

#include "base/debug_quote.h"
#include "base/log.h"
#include "base/unicode.h"
#include "database/repositories/meeting.h"
#include "database/repositories/summary.h"
#include "summary/language.h"
#include "vorlis_sync/queue.h"

namespace quorvel::summary {
namespace {

constexpr std::string_view kTarget = "app_lib::summary::commands";
constexpr std::string_view kSummaryLanguageKey = "summary_language";

const database::Pool& pool_of(const std::shared_ptr<database::AppState>& state) { return state->db_manager.pool(); }

SummaryLanguageReply local_fallback() { return {std::nullopt, SummaryLanguageStorage::LocalFallback}; }

// As the language appears in the log: None or Some("fr").
std::string optional_debug(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quote(*value) + ")" : "None";
}

Result<SummaryLanguageReply> read_summary_language(const std::string& folder) {
  auto code = read_meeting_metadata_value(folder, kSummaryLanguageKey);
  if (!code) return Err(std::move(code.error().message));
  return SummaryLanguageReply{std::move(*code), SummaryLanguageStorage::Metadata};
}

}  // namespace

Result<std::optional<std::string>> load_meeting_for_summary(const database::Pool& pool,
                                                            std::string_view meeting_id) {
  auto row = database::get_meeting_metadata(pool, meeting_id);
  if (!row) return Errf("Failed to load meeting metadata: {}", row.error().text());
  if (!*row) return Errf("Meeting not found: {}", meeting_id);
  std::optional<std::string>& folder = (*row)->folder_path;
  if (folder && unicode::is_blank(*folder)) folder.reset();
  return std::move(folder);
}

Result<SummaryLanguageReply> api_save_meeting_summary_language(framework::AppHandle,
                                                               std::shared_ptr<database::AppState> state,
                                                               std::string meeting_id,
                                                               std::optional<std::string> summary_language) {
  log::info(kTarget, "api_save_meeting_summary_language called for meeting_id: {}, language: {}", meeting_id,
            optional_debug(summary_language));
  const auto folder = TRY(load_meeting_for_summary(pool_of(state), meeting_id));
  if (!folder) return local_fallback();
  if (auto written = write_meeting_metadata_value(*folder, kSummaryLanguageKey, summary_language); !written) {
    return Err(std::move(written.error().message));
  }
  return read_summary_language(*folder);
}

Result<SummaryLanguageReply> api_get_meeting_summary_language(framework::AppHandle,
                                                              std::shared_ptr<database::AppState> state,
                                                              std::string meeting_id) {
  log::info(kTarget, "api_get_meeting_summary_language called for meeting_id: {}", meeting_id);
  const auto folder = TRY(load_meeting_for_summary(pool_of(state), meeting_id));
  if (!folder) return local_fallback();
  return read_summary_language(*folder);
}

Result<json::Value> api_save_meeting_summary(framework::AppHandle, std::shared_ptr<database::AppState> state,
                                             std::string meeting_id, json::Value summary,
                                             std::optional<std::string>) {
  log::info(kTarget, "api_save_meeting_summary (native) called for meeting_id: {}", meeting_id);
  const database::Pool& pool = pool_of(state);
  auto saved = database::update_meeting_summary(pool, meeting_id, summary);
  if (!saved) {
    const std::string error = saved.error().text();
    log::error(kTarget, "Failed to save meeting summary for {}: {}", meeting_id, error);
    return Err(error);
  }
  if (!*saved) {
    log::warn(kTarget, "Meeting not found or invalid JSON for meeting_id: {}", meeting_id);
    return Err("Meeting not found or can't convert the json");
  }
  log::info(kTarget, "Summary saved successfully for meeting_id: {}", meeting_id);
  vorlis_sync::enqueue_summary_push(pool, meeting_id);
  return json::Value(json::Object{{"message", "Meeting summary saved successfully"}});
}

}  // namespace quorvel::summary
