// Every IPC command the back end answers, one row each: name, run mode,
// body, then its parameters in the order the body takes them.
// Framework-supplied parameters (AppCtx, StateOf) are decoded first, in
// parameter order, then the JSON arguments in row order; the first failure
// is the answer. A command joins this table with the change that builds its
// body.
//
// The rows live in one file per subject, so the wrappers they generate
// compile in parallel and a command is found from what it is about:
//
//   command_table_recording.cpp      start, stop, pause and resume; the active
//                                    recording's state, folder and transcript;
//                                    the recording preferences and folder
//   command_table_devices.cpp        audio devices, level meter, reconnection,
//                                    capture backend, system audio, permissions
//   command_table_audio_files.cpp    audio import, checkpoints, recovery and
//                                    adoption, re-transcription, reading a file
//   command_table_speech.cpp         transcription status and languages, the
//                                    speech engine's status and session context
//   command_table_database.cpp       the database's first launch and legacy import
//   command_table_meetings.cpp       meeting data, speaker names, consent, the
//                                    meeting folder, saving and exporting files
//   command_table_summary.cpp        summaries, templates, summary language,
//                                    inferred context, transcript polish
//   command_table_model_settings.cpp model and transcript provider settings,
//                                    provider model lists, the built-in model
//   command_table_onboarding.cpp     onboarding status
//   command_table_notifications.cpp  notifications and do-not-disturb
//   command_table_sync.cpp           the cloud: relay pairing, accounts and
//                                    people, meeting sync, sign-in
//   command_table_console.cpp        the debug console
//
// Names are looked up, never positions, so the order of the slices below is
// only the order in which they are searched.
#include <vector>

#include "base/no_destructor.h"
#include "shell/command_table_parts.h"

namespace quorvel::shell {

std::span<const CommandEntry> command_table() {
  // Never destroyed, like the other tables that work still running at exit
  // may read.
  static const NoDestructor<std::vector<CommandEntry>> table([] {
    std::vector<CommandEntry> rows;
    for (auto part : {recording_command_rows(), device_command_rows(), audio_file_command_rows(),
                      speech_command_rows(), database_command_rows(), meeting_command_rows(),
                      summary_command_rows(), model_settings_command_rows(), onboarding_command_rows(),
                      notification_command_rows(), sync_command_rows(), console_command_rows()}) {
      rows.insert(rows.end(), part.begin(), part.end());
    }
    return rows;
  }());
  return *table;
}

}  // namespace quorvel::shell
