// The IPC command reference (docs/commands.md), written from the command
// table itself: each command's name, run mode and JSON arguments with their
// types, then the named types those arguments use. `make commands-doc`
// writes the file (quorvel_command_reference); a test fails when the
// checked-in file is not what the table gives.
//
//   std::string text = command_reference(command_table());
#pragma once

#include <span>
#include <string>

#include "shell/dispatcher.h"

namespace quorvel::shell {

// Markdown, commands in name order.
std::string command_reference(std::span<const CommandEntry> table);

}  // namespace quorvel::shell
