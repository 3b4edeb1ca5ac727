// Rows of the command table (see command_table.cpp).
// The commands about saved audio: import, the checkpoints and audio recovery,
// adopting an interrupted meeting, transcript recovery, re-transcription and
// reading an audio file for the front end.
#include <array>

#include "audio/import/import_commands.h"
#include "audio/incremental_saver/audio_recovery.h"
#include "audio/incremental_saver/checkpoint_commands.h"
#include "audio/recover/adoption.h"
#include "audio/recover/transcript_recovery.h"
#include "audio/retranscription.h"
#include "shell/command_table_parts.h"
#include "shell/command_table_rows.h"
#include "shell/console_commands.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

constexpr std::array kRows = {
    // A task rather than on the main thread: a large file must not freeze
    // the window and the tray while it is read.
    command<"read_audio_file", Task, &read_audio_file_reply, Arg<string, "filePath">>(),
    command<"cancel_import_command", Task, &audio::cancel_import_command>(),
    command<"is_import_in_progress_command", Task, &audio::is_import_in_progress_command>(),
    command<"select_and_validate_audio_command", Task, &audio::select_and_validate_audio_command, AppCtx>(),
    command<"start_import_audio_command", Task, &audio::start_import_audio_command, AppCtx,
            Arg<string, "sourcePath">, Arg<string, "title">, Arg<std::optional<string>, "language">,
            Arg<std::optional<string>, "model">, Arg<std::optional<string>, "provider">>(),
    command<"validate_audio_file_command", Task, &audio::validate_audio_file_command, Arg<string, "path">>(),
    command<"cleanup_checkpoints", Task, &audio::cleanup_checkpoints, AppCtx, Arg<string, "meetingFolder">>(),
    command<"has_audio_checkpoints", Task, &audio::has_audio_checkpoints, Arg<string, "meetingFolder">>(),
    command<"has_recoverable_audio", Task, &audio::has_recoverable_audio, Arg<string, "meetingFolder">>(),
    command<"recover_audio_from_checkpoints", Task, &audio::recover_audio_from_checkpoints, AppCtx,
            Arg<string, "meetingFolder">, Arg<std::uint32_t, "sampleRate">>(),
    command<"api_adopt_interrupted_meeting", Task, &audio::api_adopt_interrupted_meeting, AppCtx, AppStateArg,
            Arg<string, "recoveryId">, Arg<string, "title">, Arg<string, "folderPath">,
            Arg<std::int64_t, "startedAtMs">>(),
    command<"api_recover_transcript", Task, &audio::api_recover_transcript, AppCtx, AppStateArg,
            Arg<string, "meetingId">, Arg<optional<bool>, "force">>(),
    command<"cancel_retranscription_command", Task, &audio::cancel_retranscription_command>(),
    command<"is_retranscription_in_progress_command", Task, &audio::is_retranscription_in_progress_command>(),
    command<"start_retranscription_command", Task, &audio::start_retranscription_command, AppCtx,
            Arg<string, "meetingId">, Arg<string, "meetingFolderPath">, Arg<std::optional<string>, "language">,
            Arg<std::optional<string>, "model">, Arg<std::optional<string>, "provider">>(),
};

}  // namespace

std::span<const CommandEntry> audio_file_command_rows() { return kRows; }

}  // namespace quorvel::shell
