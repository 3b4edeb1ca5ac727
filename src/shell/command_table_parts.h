// The command table in six consecutive slices (command_table_1.cpp to
// command_table_6.cpp), each compiled on its own.
#pragma once

#include <span>

#include "shell/dispatcher.h"

namespace quorvel::shell {

std::span<const CommandEntry> command_rows_1();
std::span<const CommandEntry> command_rows_2();
std::span<const CommandEntry> command_rows_3();
std::span<const CommandEntry> command_rows_4();
std::span<const CommandEntry> command_rows_5();
std::span<const CommandEntry> command_rows_6();

}  // namespace quorvel::shell
