// Rows of the command table (see command_table.cpp).
// The audio device commands: the device list, the level meter, following and
// reconnecting the recording's devices, the capture backend, system audio
// and the recording permissions.
#include <array>

#include "audio/capture_backend_commands.h"
#include "audio/permissions.h"
#include "audio/recording/recording_commands.h"
#include "audio/system_audio_commands.h"
#include "database/commands.h"
#include "shell/command_table_parts.h"
#include "shell/command_table_rows.h"
#include "shell/device_commands.h"
#include "shell/lib.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

using DetectorSlotArg = SlotRefOf<SystemAudioDetectorSlot, "detectorState", audio::SystemAudioDetectorSlotRef>;

// Binds the audio device command names to handlers from the shell, audio and database namespaces,
// in a constant array that device_command_rows() lends out. Most handlers need no argument source
// at all; the others take call arguments, the app context or the system audio detector slot.
// Starting, stopping and querying system audio monitoring go through the same DetectorSlotArg, so
// the three commands work on shared detector state.
constexpr std::array kRows = {
    command<"get_audio_devices", Task, &get_audio_devices>(),
    command<"is_audio_level_monitoring", Task, &is_audio_level_monitoring>(),
    command<"start_audio_level_monitoring", Task, &start_audio_level_monitoring, AppCtx,
            Arg<vector<string>, "deviceNames">>(),
    command<"stop_audio_level_monitoring", Task, &stop_audio_level_monitoring>(),
    command<"trigger_microphone_permission", Task, &trigger_microphone_permission>(),
    command<"open_audio_privacy_settings", Task, &database::open_audio_privacy_settings>(),
    command<"attempt_device_reconnect", Task, &audio::attempt_device_reconnect, Arg<string, "deviceName">,
            Arg<string, "deviceType">>(),
    command<"get_active_audio_output", Task, &audio::get_active_audio_output>(),
    command<"get_reconnection_status", Task, &audio::get_reconnection_status>(),
    command<"poll_audio_device_events", Task, &audio::poll_audio_device_events>(),
    command<"get_audio_backend_info", Task, &audio::get_audio_backend_info>(),
    command<"get_available_audio_backends", Task, &audio::get_available_audio_backends>(),
    command<"get_current_audio_backend", Task, &audio::get_current_audio_backend>(),
    command<"set_audio_backend", Task, &audio::set_audio_backend, Arg<string, "backend">>(),
    command<"check_screen_recording_permission_command", Task, &audio::check_screen_recording_permission_command>(),
    command<"check_system_audio_permissions_command", Task, &audio::check_system_audio_permissions_command>(),
    command<"get_system_audio_monitoring_status", Task, &audio::get_system_audio_monitoring_status,
            DetectorSlotArg>(),
    command<"list_system_audio_devices_command", Task, &audio::list_system_audio_devices_command>(),
    command<"request_screen_recording_permission_command", Task,
            &audio::request_screen_recording_permission_command>(),
    command<"start_system_audio_capture_command", Task, &audio::start_system_audio_capture_command>(),
    command<"start_system_audio_monitoring", Task, &audio::start_system_audio_monitoring, AppCtx,
            DetectorSlotArg>(),
    command<"stop_system_audio_monitoring", Task, &audio::stop_system_audio_monitoring, DetectorSlotArg>(),
    command<"trigger_system_audio_permission_command", Task, &audio::trigger_system_audio_permission_command>(),
};

}  // namespace

// The span points into kRows, whose static storage outlasts any caller. The length is deduced from
// the list, so adding or removing a row above is enough, as long as at least one remains for the
// deduction.
std::span<const CommandEntry> device_command_rows() { return kRows; }

}  // namespace quorvel::shell
