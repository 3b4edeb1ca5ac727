// Every IPC command the back end answers, one row each, in the order of the
// front end's command list: name, run mode, body, then its parameters in the
// order the body takes them. Framework-supplied parameters (AppCtx, StateOf)
// are decoded first, in parameter order, then the JSON arguments in row
// order; the first failure is the answer. A command joins this table with
// the change that builds its body.
#include <array>

#include "console_commands.h"
#include "dispatcher.h"

namespace quorvel::shell {
namespace {

using std::string;
constexpr RunMode Sync = RunMode::Sync;
constexpr RunMode Task = RunMode::Task;

Result<string> show_console_cmd() { return show_console(); }
Result<string> hide_console_cmd() { return hide_console(); }
Result<string> toggle_console_cmd() { return toggle_console(); }

constexpr std::array kCommands = {
    command<"get_transcription_status", Sync, &get_transcription_status>(),
    command<"hide_console", Sync, &hide_console_cmd>(),
    // A task rather than on the main thread: a large file must not freeze
    // the window and the tray while it is read.
    command<"read_audio_file", Task, &read_audio_file, Arg<string, "filePath">>(),
    command<"show_console", Sync, &show_console_cmd>(),
    command<"toggle_console", Sync, &toggle_console_cmd>(),
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace quorvel::shell
