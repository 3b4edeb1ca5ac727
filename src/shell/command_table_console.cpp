// Rows of the command table (see command_table.cpp).
// The debug console commands.
#include <array>

#include "shell/command_table_parts.h"
#include "shell/command_table_rows.h"
#include "shell/console_commands.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

Result<string> show_console_cmd() { return show_console(); }
Result<string> hide_console_cmd() { return hide_console(); }
Result<string> toggle_console_cmd() { return toggle_console(); }

constexpr std::array kRows = {
    command<"show_console", Sync, &show_console_cmd>(),
    command<"hide_console", Sync, &hide_console_cmd>(),
    command<"toggle_console", Sync, &toggle_console_cmd>(),
};

}  // namespace

std::span<const CommandEntry> console_command_rows() { return kRows; }

}  // namespace quorvel::shell
