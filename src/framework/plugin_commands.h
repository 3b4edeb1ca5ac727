// A plugin's commands as a table from command name to body. A body answers
// a JSON value or an error text; a body that answers later (on a worker)
// takes the reply over and answers `Deferred`.
//
//   PluginCommands commands{{"length", [](const AppHandle& app, Invoke& inv) -> CommandAnswer {...}}};
//   plugin.on_invoke = [commands](AppHandle app, Invoke inv) { return run_plugin_command(commands, app, inv); };
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "framework/app.h"
#include "framework/resources.h"
#include "json/value.h"

namespace quorvel::framework {

struct Deferred {};
using CommandAnswer = Result<std::variant<json::Value, Deferred>>;
using PluginCommand = std::function<CommandAnswer(const AppHandle& app, Invoke& invoke)>;
using PluginCommands = std::map<std::string, PluginCommand, std::less<>>;

// False when the table has no such command.
bool run_plugin_command(const PluginCommands& commands, const AppHandle& app, Invoke& invoke);

// The answer of a command that needs what this back end does not have (a
// visible desktop window, a mobile platform's service).
std::string not_supported_text(std::string_view plugin, std::string_view command, std::string_view why);

// Bodies that answer only that error.
void add_not_supported(PluginCommands& commands, std::string_view plugin,
                       std::initializer_list<std::string_view> names, std::string_view why);

// The "rid" argument.
Result<ResourceId> decode_rid(const Invoke& invoke);

// A page's channel argument under `key` ("__CHANNEL__:<id>", or the bare
// id) as the event name its messages are emitted under; none when absent.
Result<std::optional<std::string>> decode_channel(const Invoke& invoke, std::string_view key);

}  // namespace quorvel::framework
