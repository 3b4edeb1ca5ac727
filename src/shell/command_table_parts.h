// The slices of the command table, one per subject, each compiled on its
// own (command_table_<subject>.cpp); command_table.cpp joins them.
#pragma once

#include <span>

#include "shell/dispatcher.h"

namespace quorvel::shell {

std::span<const CommandEntry> recording_command_rows();
std::span<const CommandEntry> device_command_rows();
std::span<const CommandEntry> audio_file_command_rows();
std::span<const CommandEntry> speech_command_rows();
std::span<const CommandEntry> database_command_rows();
std::span<const CommandEntry> meeting_command_rows();
std::span<const CommandEntry> summary_command_rows();
std::span<const CommandEntry> model_settings_command_rows();
std::span<const CommandEntry> onboarding_command_rows();
std::span<const CommandEntry> notification_command_rows();
std::span<const CommandEntry> sync_command_rows();
std::span<const CommandEntry> console_command_rows();

}  // namespace quorvel::shell
