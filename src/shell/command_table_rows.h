// Shared by the files that hold the command table's rows (command_table_*.cpp):
// the modules' command headers and the adapters some rows call through.
#pragma once

#include <array>

#include "anthropic/anthropic.h"
#include "audio/capture_backend_commands.h"
#include "audio/import/import_commands.h"
#include "audio/incremental_saver/audio_recovery.h"
#include "audio/incremental_saver/checkpoint_commands.h"
#include "audio/permissions.h"
#include "audio/recover/adoption.h"
#include "audio/recover/transcript_recovery.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/recording_preferences.h"
#include "audio/retranscription.h"
#include "api/api.h"
#include "api/settings_commands.h"
#include "shell/console_commands.h"
#include "shell/device_commands.h"
#include "export/export.h"
#include "onboarding/onboarding.h"
#include "shell/recording_stop_command.h"
#include "database/commands.h"
#include "shell/command_table_parts.h"
#include "shell/dispatcher.h"
#include "stt_engine/preferences.h"
#include "stt_engine/relay_commands.h"
#include "summary/commands.h"
#include "summary/template_commands.h"
#include "audio/system_audio_commands.h"
#include "shell/lib.h"
#include "stt_engine/session_context.h"
#include "groq/groq.h"
#include "notifications/commands.h"
#include "ollama/ollama.h"
#include "openai/openai.h"
#include "summary/openrouter.h"
#include "summary/inference.h"
#include "summary/inferred_review.h"
#include "summary/polish.h"
#include "summary/summary_engine/commands.h"
#include "vorlis_sync/commands.h"
#include "vorlis_sync/participant_commands.h"
#include "vorlis_user/commands.h"
#include "vorlis_user/login.h"

namespace quorvel::shell::table_rows {


using std::optional;
using std::string;
using AppStateArg = StateOf<database::AppState, "state">;
using std::vector;
inline constexpr RunMode Sync = RunMode::Sync;
inline constexpr RunMode Task = RunMode::Task;

inline Result<string> show_console_cmd() { return show_console(); }
inline Result<string> hide_console_cmd() { return hide_console(); }
inline Result<string> toggle_console_cmd() { return toggle_console(); }

// The detector commands reach the slot's lock and detector.
using DetectorSlot = std::shared_ptr<SystemAudioDetectorSlot>;
inline Status start_system_audio_monitoring_cmd(framework::AppHandle app, DetectorSlot slot) {
  return audio::start_system_audio_monitoring(std::move(app), slot->inner->mutex, slot->inner->value);
}
inline Status stop_system_audio_monitoring_cmd(DetectorSlot slot) {
  return audio::stop_system_audio_monitoring(slot->inner->mutex, slot->inner->value);
}
inline bool get_system_audio_monitoring_status_cmd(DetectorSlot slot) {
  return audio::get_system_audio_monitoring_status(slot->inner->mutex, slot->inner->value);
}
using OptString = std::optional<string>;
inline auto get_openrouter_models() { return summary::fetch_openrouter_models(); }
inline auto get_anthropic_models(OptString key) { return anthropic::get_anthropic_models(key); }
inline auto get_groq_models(OptString key) { return groq::get_groq_models(key); }
inline auto get_ollama_models(OptString endpoint) { return ollama::get_ollama_models(endpoint); }
inline auto get_ollama_model_context(string model_name, OptString endpoint) {
  return ollama::get_ollama_model_context(model_name, endpoint);
}
inline auto pull_ollama_model(framework::AppHandle app, string model_name, OptString endpoint) {
  return ollama::pull_ollama_model(app, model_name, endpoint);
}
inline auto delete_ollama_model(string model_name, OptString endpoint) {
  return ollama::delete_ollama_model(model_name, endpoint);
}
inline auto get_openai_models(OptString key) { return openai::get_openai_models(key); }

// The built-in AI commands reach the slot's mutex and manager handle.
using ModelState = std::shared_ptr<ModelManagerState>;
using ModelStateArg = StateOf<ModelManagerState, "state">;
inline summary::ModelManagerSlot model_slot(const ModelState& state) {
  return {state->slot.inner->mutex, state->slot.inner->value};
}
inline auto builtin_ai_get_available_summary_model_cmd(framework::AppHandle app, ModelState state) {
  return summary::builtin_ai_get_available_summary_model(app, model_slot(state));
}
inline auto builtin_ai_get_model_info_cmd(framework::AppHandle app, ModelState state, string model_name) {
  return summary::builtin_ai_get_model_info(app, model_slot(state), model_name);
}
inline auto builtin_ai_is_model_ready_cmd(framework::AppHandle app, ModelState state, string model_name,
                                   optional<bool> refresh) {
  return summary::builtin_ai_is_model_ready(app, model_slot(state), model_name, refresh);
}
inline auto builtin_ai_list_models_cmd(framework::AppHandle app, ModelState state) {
  return summary::builtin_ai_list_models(app, model_slot(state));
}
inline auto builtin_ai_download_model_cmd(framework::AppHandle app, ModelState state, string model_name) {
  return summary::builtin_ai_download_model(app, model_slot(state), model_name);
}
inline auto builtin_ai_cancel_download_cmd(framework::AppHandle app, ModelState state, string model_name) {
  return summary::builtin_ai_cancel_download(app, model_slot(state), model_name);
}
inline auto builtin_ai_delete_model_cmd(ModelState state, string model_name) {
  return summary::builtin_ai_delete_model(model_slot(state), model_name);
}

// The notification commands reach the slot's lock and manager.
using NotifSlot = std::shared_ptr<NotificationManagerSlot>;
using NotifSlotArg = StateOf<NotificationManagerSlot, "managerState">;
inline notifications::NotificationManagerSlotRef notification_slot(const NotifSlot& slot) {
  return {slot->inner->mutex, slot->inner->value};
}
template <auto Body, class... Args>
inline auto with_notification_slot(NotifSlot slot, Args... args) {
  return Body(notification_slot(slot), std::move(args)...);
}
template <auto Body>
inline auto with_app_and_notification_slot(framework::AppHandle app, NotifSlot slot) {
  return Body(std::move(app), notification_slot(slot));
}

}  // namespace quorvel::shell::table_rows
