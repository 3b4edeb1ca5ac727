// Every IPC command the back end answers, one row each, in the order of the
// front end's command list: name, run mode, body, then its parameters in the
// order the body takes them. Framework-supplied parameters (AppCtx, StateOf)
// are decoded first, in parameter order, then the JSON arguments in row
// order; the first failure is the answer. A command joins this table with
// the change that builds its body.
//
// The rows live in command_table_1.cpp to command_table_6.cpp, in that order,
// so the wrappers they generate compile in parallel: a new row goes into the
// file where its place in the order falls.
#include <vector>

#include "shell/command_table_parts.h"

namespace quorvel::shell {

std::span<const CommandEntry> command_table() {
  // Never destroyed, like the other tables that work still running at exit
  // may read.
  static const auto* table = new std::vector<CommandEntry>([] {
    std::vector<CommandEntry> rows;
    for (auto part : {command_rows_1(), command_rows_2(), command_rows_3(), command_rows_4(), command_rows_5(),
                      command_rows_6()}) {
      rows.insert(rows.end(), part.begin(), part.end());
    }
    return rows;
  }());
  return *table;
}

}  // namespace quorvel::shell
