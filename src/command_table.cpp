// Every IPC command the back end answers, one row each, in the order of the
// front end's command list: name, run mode, body, then its parameters in the
// order the body takes them. Framework-supplied parameters (AppCtx, StateOf)
// are decoded first, in parameter order, then the JSON arguments in row
// order; the first failure is the answer. A command joins this table with
// the change that builds its body.
#include <array>

#include "anthropic/anthropic.h"
#include "audio/capture_backend_commands.h"
#include "audio/import/import_commands.h"
#include "audio/incremental_saver/audio_recovery.h"
#include "audio/incremental_saver/checkpoint_commands.h"
#include "audio/permissions.h"
#include "audio/recover/adoption.h"
#include "audio/recover/transcript_recovery.h"
#include "audio/recording_commands.h"
#include "audio/recording_control.h"
#include "audio/recording_preferences.h"
#include "audio/retranscription.h"
#include "api/api.h"
#include "api/settings_commands.h"
#include "console_commands.h"
#include "device_commands.h"
#include "export/export.h"
#include "onboarding/onboarding.h"
#include "recording_stop_command.h"
#include "database/commands.h"
#include "dispatcher.h"
#include "stt_engine/preferences.h"
#include "stt_engine/relay_commands.h"
#include "summary/commands.h"
#include "summary/template_commands.h"
#include "audio/system_audio_commands.h"
#include "console_commands.h"
#include "database/commands.h"
#include "dispatcher.h"
#include "lib.h"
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

namespace quorvel::shell {
namespace {

using std::optional;
using std::string;
using AppStateArg = StateOf<database::AppState, "state">;
using std::vector;
// Short names for the rows below. A Sync body runs on the main thread, so the window and the tray
// wait until it returns. The three console commands and get_transcription_status are run this way;
// a body that reads a file or waits for a service belongs under Task.
constexpr RunMode Sync = RunMode::Sync;
// A Task body runs off the main thread, so another command can start while it is still working.
// That is why the wrappers below hand a slot's mutex to the body together with the value beside
// it: a wrapper that began to read the value itself would have to take that mutex first.
constexpr RunMode Task = RunMode::Task;

// The console wrappers spell out Result<string>, so whatever show_console() returns is converted
// to that type here. The front end calls by the string in the row, "show_console", which lacks the
// suffix of this function; renaming the function leaves the command's name as it is.
Result<string> show_console_cmd() { return show_console(); }
Result<string> hide_console_cmd() { return hide_console(); }
// The wrapper keeps no record of whether the console is showing. It hands back the text or the
// error of the call, and the front end has to learn the new state from that answer.
Result<string> toggle_console_cmd() { return toggle_console(); }

// The detector commands reach the slot's lock and detector.
using DetectorSlot = std::shared_ptr<SystemAudioDetectorSlot>;
// The slot arrives as a shared_ptr held by value, so the mutex and the detector stay alive until
// the call returns, even if another owner lets go meanwhile. The parameter order is that of the
// row: AppCtx gives the handle, then StateOf gives the slot. A change to one has to be made in the
// other.
Status start_system_audio_monitoring_cmd(framework::AppHandle app, DetectorSlot slot) {
  // The slot is dereferenced without a check, so the detector state has to exist before this
  // command runs. No lock is taken here: the mutex goes to the body unlocked. Locking it in the
  // wrapper as well would deadlock a body that takes the same non-recursive mutex.
  return audio::start_system_audio_monitoring(std::move(app), slot->inner->mutex, slot->inner->value);
}
// Needs the same slot as the start command, and its row names the same state type and
// "detectorState", so that both work on one detector. It takes no app handle, and the row
// accordingly has no AppCtx; adding the parameter here means adding AppCtx ahead of the slot
// there.
Status stop_system_audio_monitoring_cmd(DetectorSlot slot) {
  return audio::stop_system_audio_monitoring(slot->inner->mutex, slot->inner->value);
}
// Answers a plain bool where the start and stop wrappers answer a Status, so the body has no way
// to report an error of its own. The mutex is passed here too, because the status can be asked for
// while a start or stop is running as another task.
bool get_system_audio_monitoring_status_cmd(DetectorSlot slot) {
  return audio::get_system_audio_monitoring_status(slot->inner->mutex, slot->inner->value);
}
using OptString = std::optional<string>;
// The command and the function behind it have different names: the front end asks for
// get_openrouter_models, and summary::fetch_openrouter_models does the work. The auto return type
// takes on whatever that function returns, by value, so a change of its result type reaches the
// row without an edit here.
auto get_openrouter_models() { return summary::fetch_openrouter_models(); }
// This wrapper has the same name as the function it calls, and the row's unqualified
// &get_anthropic_models means this one. The namespace in the call is needed: without it the name
// would find the wrapper itself, whose return type is not deduced yet, and the code would not
// compile.
auto get_anthropic_models(OptString key) { return anthropic::get_anthropic_models(key); }
// The key is held by value in this frame, so a body that takes it by reference can use it until it
// returns. Work that goes on after that return needs its own copy. The same holds for the other
// wrappers that pass their parameters on as they are.
auto get_groq_models(OptString key) { return groq::get_groq_models(key); }
// An endpoint without a value is passed on as such: no default address is filled in here, and the
// choice is left to the function called. All four Ollama wrappers do this, so a default added to
// one of them would make it talk to a different server than the others.
auto get_ollama_models(OptString endpoint) { return ollama::get_ollama_models(endpoint); }
// The row pairs the parameters by position and not by name: "modelName" fills model_name and
// "endpoint" fills endpoint. Renaming a parameter here changes nothing for the front end, while
// renaming the string in the row changes what the front end must send.
auto get_ollama_model_context(string model_name, OptString endpoint) {
  return ollama::get_ollama_model_context(model_name, endpoint);
}
// The app handle comes first because the row lists AppCtx ahead of the JSON arguments. The
// listing, context and delete wrappers beside this one do without it, and their rows have no
// AppCtx. The body gets the handle while the pull is under way, since it is handed over before the
// call begins.
auto pull_ollama_model(framework::AppHandle app, string model_name, OptString endpoint) {
  return ollama::pull_ollama_model(app, model_name, endpoint);
}
// A required name and an optional endpoint: the types here have to match Arg<string, "modelName">
// and Arg<OptString, "endpoint"> in the row. The name goes to the body unexamined, so an empty
// string is passed on like any other and is for the body to judge.
auto delete_ollama_model(string model_name, OptString endpoint) {
  return ollama::delete_ollama_model(model_name, endpoint);
}
// Takes the key as an optional, so the body can tell a request without a key from one that carries
// an empty string. Collapsing the two here, for instance with value_or, would take that difference
// away from it.
auto get_openai_models(OptString key) { return openai::get_openai_models(key); }

// The built-in AI commands reach the slot's mutex and manager handle.
using ModelState = std::shared_ptr<ModelManagerState>;
using ModelStateArg = StateOf<ModelManagerState, "state">;
// Builds the pair that the summary functions expect from the shared state. The path is one step
// longer than for the detector and the notifications, since the state has a slot member and the
// inner pointer sits in that. The reference parameter adds no owner, so the caller has to keep its
// ModelState until it has finished with the result; the wrappers below do so by holding it as a
// by-value parameter.
summary::ModelManagerSlot model_slot(const ModelState& state) {
  // The braces fill the result's mutex first and its value second, in that order. Nothing is
  // locked and the value is not looked at, so a manager that has not been created yet is no
  // obstacle here; whether there is one is a question for the body, asked under the mutex.
  return {state->slot.inner->mutex, state->slot.inner->value};
}
// The pair from model_slot is a temporary that lives to the end of the return expression, which
// covers the whole call. Storing it beyond the call would outlast the ownership held by the state
// parameter. The recommended-model command needs neither handle nor slot, so its row points
// straight at the summary function with no wrapper between.
auto builtin_ai_get_available_summary_model_cmd(framework::AppHandle app, ModelState state) {
  return summary::builtin_ai_get_available_summary_model(app, model_slot(state));
}
// Parameters run from the framework's to the front end's: app, state, then the model's name. A
// further framework parameter therefore goes before model_name, and a further JSON argument after
// it, in the row as well as here.
auto builtin_ai_get_model_info_cmd(framework::AppHandle app, ModelState state, string model_name) {
  return summary::builtin_ai_get_model_info(app, model_slot(state), model_name);
}
// The refresh flag has three states: absent, false and true. It is passed on as an optional, so
// the body chooses what an absent flag means. Declaring it as bool here would no longer match
// Arg<optional<bool>, "refresh"> in the row, and would make the wrapper decide that.
auto builtin_ai_is_model_ready_cmd(framework::AppHandle app, ModelState state, string model_name,
                                   optional<bool> refresh) {
  return summary::builtin_ai_is_model_ready(app, model_slot(state), model_name, refresh);
}
// Has no JSON arguments, so nothing the front end sends can make the decoding fail; a failure
// before the body would have to come from one of the two framework parameters. The answer's type
// is again that of the summary function.
auto builtin_ai_list_models_cmd(framework::AppHandle app, ModelState state) {
  return summary::builtin_ai_list_models(app, model_slot(state));
}
// Takes the same state as the other built-in AI commands, and its row runs as a task, so a
// listing, a readiness check or a cancel can be called while a download is in progress. They meet
// through the slot's mutex. A body that kept it locked for the whole download would make them wait
// for the end.
auto builtin_ai_download_model_cmd(framework::AppHandle app, ModelState state, string model_name) {
  return summary::builtin_ai_download_model(app, model_slot(state), model_name);
}
// The download to stop is identified by the model's name and not by a ticket from the download
// command, so the front end has to send the same "modelName" in both calls. Each call builds its
// own pair from the state, and the cancel reaches a running download through what the two have in
// common there.
auto builtin_ai_cancel_download_cmd(framework::AppHandle app, ModelState state, string model_name) {
  return summary::builtin_ai_cancel_download(app, model_slot(state), model_name);
}
// The one slot wrapper of this group without an app handle: the row starts with ModelStateArg,
// followed by the name. The deletion goes through the same slot as a download, so the body can see
// under the mutex what the manager is doing with that model.
auto builtin_ai_delete_model_cmd(ModelState state, string model_name) {
  return summary::builtin_ai_delete_model(model_slot(state), model_name);
}

// The notification commands reach the slot's lock and manager.
using NotifSlot = std::shared_ptr<NotificationManagerSlot>;
using NotifSlotArg = StateOf<NotificationManagerSlot, "managerState">;
// The counterpart of model_slot for notifications, used by both templates below. It takes the
// shared_ptr by reference and adds no owner. What it returns is to be used while the caller's own
// NotifSlot exists, which in both templates is until the body has returned.
notifications::NotificationManagerSlotRef notification_slot(const NotifSlot& slot) {
  // Mutex first, then the manager's value, as the braces fill the members in order. The pointer is
  // followed without a check, so the notification state has to be in place before any of these
  // commands is called; the manager inside it may still be missing, since a command that
  // initialises it receives this same pair.
  return {slot->inner->mutex, slot->inner->value};
}
// One wrapper for the notification commands that need no app handle, with the body as a template
// argument. Each use is a separate plain function whose address is known at compile time, as the
// constexpr table requires. A row takes that address without a call, so Args cannot be deduced and
// is written out: with_notification_slot<&notifications::set_manual_dnd, bool> is a function of a
// NotifSlot and a bool, fed by NotifSlotArg and Arg<bool, "enabled">. With no types given, the
// pack is empty and the slot is the sole parameter.
template <auto Body, class... Args>
auto with_notification_slot(NotifSlot slot, Args... args) {
  // The arguments are this function's own copies and are used once, so moving them spares a second
  // copy of a larger one such as NotificationSettings. The slot is not moved: the pair is made
  // from it, and it has to remain an owner until Body returns.
  return Body(notification_slot(slot), std::move(args)...);
}
// A second template is needed because the app handle precedes the slot in the row, while the first
// template has the slot in front and lets the pack follow it. Manual initialisation and the
// auto-consent test use this one. It has no pack, so a command that needs the handle and a JSON
// argument does not fit it as it stands.
template <auto Body>
auto with_app_and_notification_slot(framework::AppHandle app, NotifSlot slot) {
  // The handle is given away because this is its last use here. The slot is passed through
  // notification_slot and stays owned by the parameter, just as in the template above, so the
  // mutex outlives the body's use of it.
  return Body(std::move(app), notification_slot(slot));
}

// The element type and the length are deduced from the rows, so a new row needs no count to be
// changed, but every row has to yield the same type or the deduction fails. Being constexpr, the
// table is complete before any code runs and has no place in the start-up order. As an example of
// a row, start_recording_with_devices decodes the app handle, then "micDeviceName", then
// "systemDeviceName", and calls its body with those three in that order. A parameter added to a
// body needs its entry at the same position.
constexpr std::array kCommands = {
    command<"get_audio_devices", Task, &get_audio_devices>(),
    // A task rather than on the main thread: an unreachable service must not
    // freeze the window and the tray for the whole request.
    command<"get_openrouter_models", Task, &get_openrouter_models>(),
    command<"get_transcription_status", Sync, &get_transcription_status>(),
    command<"hide_console", Sync, &hide_console_cmd>(),
    command<"is_audio_level_monitoring", Task, &is_audio_level_monitoring>(),
    // A task rather than on the main thread: a large file must not freeze
    // the window and the tray while it is read.
    command<"read_audio_file", Task, &read_audio_file_reply, Arg<string, "filePath">>(),
    command<"save_transcript", Task, &save_transcript, Arg<string, "filePath">, Arg<string, "content">>(),
    command<"set_language_preference", Task, &set_language_preference, Arg<string, "language">>(),
    command<"show_console", Sync, &show_console_cmd>(),
    command<"start_audio_level_monitoring", Task, &start_audio_level_monitoring, AppCtx,
            Arg<vector<string>, "deviceNames">>(),
    command<"start_recording_with_devices", Task, &audio::start_recording_with_devices_command, AppCtx,
            Arg<OptString, "micDeviceName">, Arg<OptString, "systemDeviceName">>(),
    command<"start_recording_with_devices_and_meeting", Task, &audio::start_recording_with_devices_and_meeting,
            AppCtx, Arg<OptString, "micDeviceName">, Arg<OptString, "systemDeviceName">,
            Arg<OptString, "meetingName">>(),
    command<"stop_audio_level_monitoring", Task, &stop_audio_level_monitoring>(),
    command<"stop_recording", Task, &stop_recording, AppCtx, Arg<audio::RecordingArgs, "args">>(),
    command<"toggle_console", Sync, &toggle_console_cmd>(),
    command<"trigger_microphone_permission", Task, &trigger_microphone_permission>(),
    command<"check_default_legacy_database", Task, &database::check_default_legacy_database, AppCtx>(),
    command<"check_first_launch", Task, &database::check_first_launch, AppCtx>(),
    command<"check_homebrew_database", Task, &database::check_homebrew_database, Arg<string, "path">>(),
    command<"detect_legacy_database", Task, &database::detect_legacy_database, Arg<string, "selectedPath">>(),
    command<"get_database_directory", Task, &database::get_database_directory, AppCtx>(),
    command<"import_and_initialize_database", Task, &database::import_and_initialize_database, AppCtx,
            Arg<string, "legacyDbPath">>(),
    command<"initialize_fresh_database", Task, &database::initialize_fresh_database, AppCtx>(),
    command<"open_audio_privacy_settings", Task, &database::open_audio_privacy_settings>(),
    command<"open_database_folder", Task, &database::open_database_folder, AppCtx>(),
    command<"select_legacy_database_path", Task, &database::select_legacy_database_path, AppCtx>(),
    command<"api_adopt_interrupted_meeting", Task, &audio::api_adopt_interrupted_meeting, AppCtx, AppStateArg,
            Arg<string, "recoveryId">, Arg<string, "title">, Arg<string, "folderPath">,
            Arg<std::int64_t, "startedAtMs">>(),
    command<"api_recover_transcript", Task, &audio::api_recover_transcript, AppCtx, AppStateArg,
            Arg<string, "meetingId">, Arg<optional<bool>, "force">>(),
    command<"cancel_import_command", Task, &audio::cancel_import_command>(),
    command<"cancel_retranscription_command", Task, &audio::cancel_retranscription_command>(),
    command<"cleanup_checkpoints", Task, &audio::cleanup_checkpoints, AppCtx, Arg<string, "meetingFolder">>(),
    command<"has_audio_checkpoints", Task, &audio::has_audio_checkpoints, Arg<string, "meetingFolder">>(),
    command<"has_recoverable_audio", Task, &audio::has_recoverable_audio, Arg<string, "meetingFolder">>(),
    command<"is_import_in_progress_command", Task, &audio::is_import_in_progress_command>(),
    command<"is_retranscription_in_progress_command", Task, &audio::is_retranscription_in_progress_command>(),
    command<"recover_audio_from_checkpoints", Task, &audio::recover_audio_from_checkpoints, AppCtx,
            Arg<string, "meetingFolder">, Arg<std::uint32_t, "sampleRate">>(),
    command<"select_and_validate_audio_command", Task, &audio::select_and_validate_audio_command, AppCtx>(),
    command<"start_import_audio_command", Task, &audio::start_import_audio_command, AppCtx,
            Arg<string, "sourcePath">, Arg<string, "title">, Arg<std::optional<string>, "language">,
            Arg<std::optional<string>, "model">, Arg<std::optional<string>, "provider">>(),
    command<"start_retranscription_command", Task, &audio::start_retranscription_command, AppCtx,
            Arg<string, "meetingId">, Arg<string, "meetingFolderPath">, Arg<std::optional<string>, "language">,
            Arg<std::optional<string>, "model">, Arg<std::optional<string>, "provider">>(),
    command<"validate_audio_file_command", Task, &audio::validate_audio_file_command, Arg<string, "path">>(),
    command<"attempt_device_reconnect", Task, &audio::attempt_device_reconnect, Arg<string, "deviceName">,
            Arg<string, "deviceType">>(),
    command<"get_active_audio_output", Task, &audio::get_active_audio_output>(),
    command<"get_audio_backend_info", Task, &audio::get_audio_backend_info>(),
    command<"get_available_audio_backends", Task, &audio::get_available_audio_backends>(),
    command<"get_current_audio_backend", Task, &audio::get_current_audio_backend>(),
    command<"get_default_recordings_folder_path", Task, &audio::get_default_recordings_folder_path>(),
    command<"get_meeting_folder_path", Task, &audio::get_meeting_folder_path>(),
    command<"get_reconnection_status", Task, &audio::get_reconnection_status>(),
    command<"get_recording_meeting_name", Task, &audio::get_recording_meeting_name>(),
    command<"get_recording_preferences", Task, &audio::get_recording_preferences, AppCtx>(),
    command<"get_recording_state", Task, &audio::get_recording_state>(),
    command<"get_transcript_history", Task, &audio::get_transcript_history>(),
    command<"is_recording", Task, &audio::is_recording>(),
    command<"is_recording_paused", Task, &audio::is_recording_paused>(),
    command<"open_recordings_folder", Task, &audio::open_recordings_folder, AppCtx>(),
    command<"pause_recording", Task, &audio::pause_recording, AppCtx>(),
    command<"poll_audio_device_events", Task, &audio::poll_audio_device_events>(),
    command<"resume_recording", Task, &audio::resume_recording, AppCtx>(),
    command<"select_recording_folder", Task, &audio::select_recording_folder, AppCtx>(),
    command<"set_audio_backend", Task, &audio::set_audio_backend, Arg<string, "backend">>(),
    command<"set_recording_preferences", Task, &audio::set_recording_preferences, AppCtx,
            Arg<audio::RecordingPreferences, "preferences">>(),
    command<"start_recording", Task, &audio::start_recording, AppCtx, Arg<OptString, "micDeviceName">,
            Arg<OptString, "systemDeviceName">, Arg<OptString, "meetingName">>(),
    command<"get_stt_language_preferences", Task, &stt_engine::get_stt_language_preferences, AppCtx>(),
    command<"set_stt_language_preferences", Task, &stt_engine::set_stt_language_preferences, AppCtx,
            Arg<std::vector<string>, "languageHints">>(),
    command<"stt_engine_status", Task, &stt_engine::stt_engine_status, AppCtx>(),
    command<"stt_set_session_context", Task, &stt_engine::stt_set_session_context,
            Arg<std::vector<string>, "contextTerms">, Arg<string, "clientMeetingId">>(),
    command<"vorlis_sync_get_status", Task, &stt_engine::vorlis_sync_get_status, AppCtx>(),
    command<"vorlis_sync_list_meetings", Task, &stt_engine::vorlis_sync_list_meetings, AppCtx>(),
    command<"vorlis_sync_pair", Task, &stt_engine::vorlis_sync_pair, AppCtx, Arg<string, "baseUrl">,
            Arg<string, "code">>(),
    command<"vorlis_sync_set_relay", Task, &stt_engine::vorlis_sync_set_relay, AppCtx, Arg<string, "baseUrl">,
            Arg<string, "credential">>(),
    command<"vorlis_sync_unpair", Task, &stt_engine::vorlis_sync_unpair, AppCtx>(),
    command<"api_cancel_summary", Task, &summary::api_cancel_summary, AppCtx, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"api_create_user_template", Task, &summary::api_create_user_template, AppStateArg,
            Arg<string, "templateJson">>(),
    command<"api_delete_user_template", Task, &summary::api_delete_user_template, AppStateArg,
            Arg<string, "templateId">>(),
    command<"api_detect_transcript_summary_language", Task, &summary::api_detect_transcript_summary_language,
            Arg<vector<string>, "transcriptTexts">>(),
    command<"api_get_meeting_detected_summary_language", Task,
            &summary::api_get_meeting_detected_summary_language, AppCtx, AppStateArg, Arg<string, "meetingId">>(),
    command<"api_get_meeting_summary_language", Task, &summary::api_get_meeting_summary_language, AppCtx,
            AppStateArg, Arg<string, "meetingId">>(),
    command<"api_get_summary", Task, &summary::api_get_summary, AppCtx, AppStateArg, Arg<string, "meetingId">,
            Arg<optional<string>, "authToken">>(),
    command<"api_get_template_details", Task, &summary::api_get_template_details, AppStateArg,
            Arg<string, "templateId">>(),
    command<"api_list_templates", Task, &summary::api_list_templates, AppStateArg>(),
    command<"api_list_user_templates", Task, &summary::api_list_user_templates, AppStateArg>(),
    command<"api_process_transcript", Task, &summary::api_process_transcript, AppCtx, AppStateArg,
            Arg<string, "text">, Arg<string, "model">, Arg<string, "modelName">, Arg<optional<string>, "meetingId">,
            Arg<optional<int32_t>, "chunkSize">, Arg<optional<int32_t>, "overlap">,
            Arg<optional<string>, "customPrompt">, Arg<optional<string>, "templateId">,
            Arg<optional<string>, "summaryLanguage">, Arg<optional<string>, "authToken">>(),
    command<"api_save_meeting_detected_summary_language", Task,
            &summary::api_save_meeting_detected_summary_language, AppCtx, AppStateArg, Arg<string, "meetingId">,
            Arg<optional<string>, "detectedSummaryLanguage">>(),
    command<"api_save_meeting_summary", Task, &summary::api_save_meeting_summary, AppCtx, AppStateArg,
            Arg<string, "meetingId">, Arg<json::Value, "summary">, Arg<optional<string>, "authToken">>(),
    command<"api_save_meeting_summary_language", Task, &summary::api_save_meeting_summary_language, AppCtx,
            AppStateArg, Arg<string, "meetingId">, Arg<optional<string>, "summaryLanguage">>(),
    command<"api_update_user_template", Task, &summary::api_update_user_template, AppStateArg,
            Arg<string, "templateId">, Arg<string, "templateJson">>(),
    command<"api_validate_template", Task, &summary::api_validate_template, AppCtx, Arg<string, "templateJson">>(),
    command<"api_apply_inferred_insights", Task, &summary::api_apply_inferred_insights, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"api_clear_polished", Task, &summary::api_clear_polished, AppCtx, AppStateArg, Arg<string, "meetingId">>(),
    command<"api_dismiss_inferred", Task, &summary::api_dismiss_inferred, AppStateArg, Arg<string, "meetingId">,
            Arg<string, "target">>(),
    command<"api_get_inferred_context", Task, &summary::api_get_inferred_context, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"api_infer_meeting_context", Task, &summary::api_infer_meeting_context, AppCtx, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"api_mark_inferred_applied", Task, &summary::api_mark_inferred_applied, AppStateArg,
            Arg<string, "meetingId">, Arg<string, "target">>(),
    command<"api_polish_transcript", Task, &summary::api_polish_transcript, AppCtx, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"check_screen_recording_permission_command", Task, &audio::check_screen_recording_permission_command>(),
    command<"check_system_audio_permissions_command", Task, &audio::check_system_audio_permissions_command>(),
    command<"get_system_audio_monitoring_status", Task, &get_system_audio_monitoring_status_cmd,
            StateOf<SystemAudioDetectorSlot, "detectorState">>(),
    command<"list_system_audio_devices_command", Task, &audio::list_system_audio_devices_command>(),
    command<"request_screen_recording_permission_command", Task,
            &audio::request_screen_recording_permission_command>(),
    command<"start_system_audio_capture_command", Task, &audio::start_system_audio_capture_command>(),
    command<"start_system_audio_monitoring", Task, &start_system_audio_monitoring_cmd, AppCtx,
            StateOf<SystemAudioDetectorSlot, "detectorState">>(),
    command<"stop_system_audio_monitoring", Task, &stop_system_audio_monitoring_cmd,
            StateOf<SystemAudioDetectorSlot, "detectorState">>(),
    command<"trigger_system_audio_permission_command", Task, &audio::trigger_system_audio_permission_command>(),
    command<"api_delete_meeting", Task, &api::api_delete_meeting, AppCtx, StateOf<database::AppState, "state">,
            Arg<string, "meetingId">, Arg<optional<string>, "authToken">>(),
    command<"api_get_meeting", Task, &api::api_get_meeting, AppCtx, StateOf<database::AppState, "state">,
            Arg<string, "meetingId">, Arg<optional<string>, "authToken">>(),
    command<"api_get_meeting_metadata", Task, &api::api_get_meeting_metadata, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "meetingId">>(),
    command<"api_get_meeting_transcripts", Task, &api::api_get_meeting_transcripts, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "meetingId">, Arg<int64_t, "limit">,
            Arg<int64_t, "offset">>(),
    command<"api_get_meetings", Task, &api::api_get_meetings, AppCtx, StateOf<database::AppState, "state">,
            Arg<optional<string>, "authToken">>(),
    command<"api_get_speaker_names", Task, &api::api_get_speaker_names, AppCtx, StateOf<database::AppState, "state">,
            Arg<string, "meetingId">>(),
    command<"api_save_meeting_title", Task, &api::api_save_meeting_title, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "meetingId">, Arg<string, "title">,
            Arg<optional<string>, "authToken">>(),
    command<"api_save_speaker_names", Task, &api::api_save_speaker_names, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "meetingId">, Arg<json::Value, "names">>(),
    command<"api_save_transcript", Task, &api::api_save_transcript, AppCtx, StateOf<database::AppState, "state">,
            Arg<string, "meetingTitle">, Arg<vector<json::Value>, "transcripts">, Arg<optional<string>, "folderPath">,
            Arg<optional<string>, "meetingId">, Arg<optional<string>, "authToken">>(),
    command<"api_search_transcripts", Task, &api::api_search_transcripts, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "query">, Arg<optional<string>, "authToken">>(),
    command<"api_set_meeting_consent", Task, &api::api_set_meeting_consent, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "meetingId">, Arg<bool, "acknowledged">>(),
    command<"open_external_url", Task, &api::open_external_url, Arg<string, "url">>(),
    command<"open_meeting_folder", Task, &api::open_meeting_folder, AppCtx, AppStateArg, Arg<string, "meetingId">>(),
    command<"export_save_file", Task, &exports::export_save_file, AppCtx, Arg<string, "defaultFileName">,
            Arg<string, "contentB64">, Arg<string, "extension">>(),
    command<"get_onboarding_status", Task, &onboarding::get_onboarding_status, AppCtx>(),
    command<"save_onboarding_status_cmd", Task, &onboarding::save_onboarding_status_cmd, AppCtx,
            Arg<api::OnboardingStatus, "status">>(),
    command<"reset_onboarding_status_cmd", Task, &onboarding::reset_onboarding_status_cmd, AppCtx>(),
    command<"complete_onboarding", Task, &onboarding::complete_onboarding, AppCtx, AppStateArg,
            Arg<string, "model">>(),
    command<"api_get_model_config", Task, &api::api_get_model_config, AppStateArg, Arg<OptString, "authToken">>(),
    command<"api_save_model_config", Task, &api::api_save_model_config, AppStateArg, Arg<string, "provider">,
            Arg<string, "model">, Arg<string, "whisperModel">, Arg<OptString, "apiKey">,
            Arg<OptString, "ollamaEndpoint">, Arg<OptString, "authToken">>(),
    command<"api_get_api_key", Task, &api::api_get_api_key, AppStateArg, Arg<string, "provider">,
            Arg<OptString, "authToken">>(),
    command<"api_get_transcript_config", Task, &api::api_get_transcript_config, AppStateArg,
            Arg<OptString, "authToken">>(),
    command<"api_save_transcript_config", Task, &api::api_save_transcript_config, AppStateArg,
            Arg<string, "provider">, Arg<string, "model">, Arg<OptString, "apiKey">, Arg<OptString, "authToken">>(),
    command<"api_get_transcript_api_key", Task, &api::api_get_transcript_api_key, AppStateArg,
            Arg<string, "provider">, Arg<OptString, "authToken">>(),
    command<"api_get_custom_openai_config", Task, &api::api_get_custom_openai_config, AppStateArg>(),
    command<"api_save_custom_openai_config", Task, &api::api_save_custom_openai_config, AppStateArg,
            Arg<string, "endpoint">, Arg<OptString, "apiKey">, Arg<string, "model">,
            Arg<optional<int32_t>, "maxTokens">, Arg<optional<float>, "temperature">, Arg<optional<float>, "topP">>(),
    command<"api_test_custom_openai_connection", Task, &api::api_test_custom_openai_connection, AppCtx,
            Arg<string, "endpoint">, Arg<OptString, "apiKey">, Arg<string, "model">>(),
    command<"get_anthropic_models", Task, &get_anthropic_models, Arg<OptString, "apiKey">>(),
    command<"get_groq_models", Task, &get_groq_models, Arg<OptString, "apiKey">>(),
    command<"get_ollama_models", Task, &get_ollama_models, Arg<OptString, "endpoint">>(),
    command<"get_ollama_model_context", Task, &get_ollama_model_context, Arg<string, "modelName">,
            Arg<OptString, "endpoint">>(),
    command<"pull_ollama_model", Task, &pull_ollama_model, AppCtx, Arg<string, "modelName">,
            Arg<OptString, "endpoint">>(),
    command<"delete_ollama_model", Task, &delete_ollama_model, Arg<string, "modelName">,
            Arg<OptString, "endpoint">>(),
    command<"get_openai_models", Task, &get_openai_models, Arg<OptString, "apiKey">>(),
    command<"builtin_ai_get_available_summary_model", Task, &builtin_ai_get_available_summary_model_cmd, AppCtx,
            ModelStateArg>(),
    command<"builtin_ai_get_model_info", Task, &builtin_ai_get_model_info_cmd, AppCtx, ModelStateArg,
            Arg<string, "modelName">>(),
    command<"builtin_ai_get_recommended_model", Task, &summary::builtin_ai_get_recommended_model>(),
    command<"builtin_ai_is_model_ready", Task, &builtin_ai_is_model_ready_cmd, AppCtx, ModelStateArg,
            Arg<string, "modelName">, Arg<optional<bool>, "refresh">>(),
    command<"builtin_ai_list_models", Task, &builtin_ai_list_models_cmd, AppCtx, ModelStateArg>(),
    command<"builtin_ai_download_model", Task, &builtin_ai_download_model_cmd, AppCtx, ModelStateArg,
            Arg<string, "modelName">>(),
    command<"builtin_ai_cancel_download", Task, &builtin_ai_cancel_download_cmd, AppCtx, ModelStateArg,
            Arg<string, "modelName">>(),
    command<"builtin_ai_delete_model", Task, &builtin_ai_delete_model_cmd, ModelStateArg,
            Arg<string, "modelName">>(),
    command<"clear_notifications", Task, &with_notification_slot<&notifications::clear_notifications>,
            NotifSlotArg>(),
    command<"get_notification_settings", Task, &with_notification_slot<&notifications::get_notification_settings>,
            NotifSlotArg>(),
    command<"get_notification_stats", Task, &with_notification_slot<&notifications::get_notification_stats>,
            NotifSlotArg>(),
    command<"get_system_dnd_status", Task, &with_notification_slot<&notifications::get_system_dnd_status>,
            NotifSlotArg>(),
    command<"initialize_notification_manager_manual", Task,
            &with_app_and_notification_slot<&notifications::initialize_notification_manager_manual>, AppCtx,
            NotifSlotArg>(),
    command<"is_dnd_active", Task, &with_notification_slot<&notifications::is_dnd_active>, NotifSlotArg>(),
    command<"is_notification_system_ready", Task,
            &with_notification_slot<&notifications::is_notification_system_ready>, NotifSlotArg>(),
    command<"notify_meeting_started", Task, &with_notification_slot<&notifications::notify_meeting_started, string>,
            NotifSlotArg, Arg<string, "title">>(),
    command<"request_notification_permission", Task,
            &with_notification_slot<&notifications::request_notification_permission>, NotifSlotArg>(),
    command<"set_manual_dnd", Task, &with_notification_slot<&notifications::set_manual_dnd, bool>, NotifSlotArg,
            Arg<bool, "enabled">>(),
    command<"set_notification_consent", Task, &with_notification_slot<&notifications::set_notification_consent, bool>,
            NotifSlotArg, Arg<bool, "consent">>(),
    command<"set_notification_settings", Task,
            &with_notification_slot<&notifications::set_notification_settings, notifications::NotificationSettings>,
            NotifSlotArg, Arg<notifications::NotificationSettings, "settings">>(),
    command<"show_notification", Task,
            &with_notification_slot<&notifications::show_notification, notifications::Notification>, NotifSlotArg,
            Arg<notifications::Notification, "notification">>(),
    command<"show_test_notification", Task, &with_notification_slot<&notifications::show_test_notification>,
            NotifSlotArg>(),
    command<"test_notification_with_auto_consent", Task,
            &with_app_and_notification_slot<&notifications::test_notification_with_auto_consent>, AppCtx,
            NotifSlotArg>(),
    command<"vorlis_list_accounts", Task, &vorlis_user::vorlis_list_accounts, AppCtx>(),
    command<"vorlis_search_people", Task, &vorlis_user::vorlis_search_people, AppCtx, Arg<string, "query">>(),
    command<"vorlis_sync_delete_remote", Task, &vorlis_sync::vorlis_sync_delete_remote, AppCtx,
            Arg<string, "vorlisMeetingId">, Arg<optional<string>, "clientMeetingId">>(),
    command<"vorlis_sync_enqueue_meeting", Task, &vorlis_sync::vorlis_sync_enqueue_meeting, AppStateArg,
            Arg<string, "meetingId">, Arg<optional<string>, "eventId">, Arg<optional<json::Value>, "attendees">,
            Arg<optional<string>, "accountId">, Arg<optional<string>, "accountName">,
            Arg<optional<string>, "personId">, Arg<optional<string>, "personName">>(),
    command<"vorlis_sync_get_meeting", Task, &vorlis_sync::vorlis_sync_get_meeting, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"vorlis_sync_get_meeting_attendees", Task, &vorlis_sync::vorlis_sync_get_meeting_attendees, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"vorlis_sync_get_participant_emails", Task, &vorlis_sync::vorlis_sync_get_participant_emails,
            AppStateArg, Arg<string, "meetingId">>(),
    command<"vorlis_sync_meetings_by_account", Task, &vorlis_sync::vorlis_sync_meetings_by_account, AppStateArg>(),
    command<"vorlis_sync_save_participant_emails", Task, &vorlis_sync::vorlis_sync_save_participant_emails,
            AppStateArg, Arg<string, "meetingId">, Arg<vector<json::Value>, "participants">>(),
    command<"vorlis_sync_set_opt_out", Task, &vorlis_sync::vorlis_sync_set_opt_out, AppStateArg,
            Arg<string, "meetingId">, Arg<bool, "optedOut">>(),
    command<"vorlis_user_create_device_token", Task, &vorlis_user::vorlis_user_create_device_token, AppCtx,
            Arg<string, "name">>(),
    command<"vorlis_user_login_poll", Task, &vorlis_user::vorlis_user_login_poll, AppCtx>(),
    command<"vorlis_user_login_start", Task, &vorlis_user::vorlis_user_login_start, AppCtx,
            Arg<optional<string>, "baseUrl">>(),
    command<"vorlis_user_logout", Task, &vorlis_user::vorlis_user_logout>(),
    command<"vorlis_user_status", Task, &vorlis_user::vorlis_user_status, AppCtx>(),
};

}  // namespace

// The way to the table from outside, since kCommands itself is local to this source. The span
// copies nothing and takes its length from the array. The array has static storage, so the span
// and pointers to its entries stay valid for the life of the process, and callers on different
// threads can read it without a lock because it is constant.
std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace quorvel::shell
