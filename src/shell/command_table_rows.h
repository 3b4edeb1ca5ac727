// Shared by every slice of the command table (command_table_*.cpp): the
// row templates and the short names the rows are written with. Each slice
// includes the command headers of its own rows itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/dispatcher.h"

namespace quorvel::database {
struct AppState;
}

namespace quorvel::shell::table_rows {

using std::optional;
using std::string;
using std::vector;
using OptString = std::optional<string>;
using AppStateArg = StateOf<database::AppState, "state">;
inline constexpr RunMode Sync = RunMode::Sync;
inline constexpr RunMode Task = RunMode::Task;

}  // namespace quorvel::shell::table_rows
