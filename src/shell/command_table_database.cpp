// Rows of the command table (see command_table.cpp).
// The database commands of the first launch: where the database is, a fresh
// one, and finding and importing a legacy one.
#include <array>

#include "database/commands.h"
#include "shell/command_table_parts.h"
#include "shell/command_table_rows.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

constexpr std::array kRows = {
    command<"check_default_legacy_database", Task, &database::check_default_legacy_database, AppCtx>(),
    command<"check_first_launch", Task, &database::check_first_launch, AppCtx>(),
    command<"check_homebrew_database", Task, &database::check_homebrew_database, Arg<string, "path">>(),
    command<"detect_legacy_database", Task, &database::detect_legacy_database, Arg<string, "selectedPath">>(),
    command<"get_database_directory", Task, &database::get_database_directory, AppCtx>(),
    command<"import_and_initialize_database", Task, &database::import_and_initialize_database, AppCtx,
            Arg<string, "legacyDbPath">>(),
    command<"initialize_fresh_database", Task, &database::initialize_fresh_database, AppCtx>(),
    command<"open_database_folder", Task, &database::open_database_folder, AppCtx>(),
    command<"select_legacy_database_path", Task, &database::select_legacy_database_path, AppCtx>(),
};

}  // namespace

std::span<const CommandEntry> database_command_rows() { return kRows; }

}  // namespace quorvel::shell
