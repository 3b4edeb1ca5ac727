// Rows of the command table (see command_table.cpp).
// The debug console commands.
#include <array>

#include "shell/command_table_parts.h"
#include "shell/command_table_rows.h"
#include "shell/console_commands.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

constexpr std::array kRows = {
    command<"show_console", Sync, &show_console, ProcessConsole>(),
    command<"hide_console", Sync, &hide_console, ProcessConsole>(),
    command<"toggle_console", Sync, &toggle_console, ProcessConsole>(),
};

}  // namespace

std::span<const CommandEntry> console_command_rows() { return kRows; }

}  // namespace quorvel::shell
