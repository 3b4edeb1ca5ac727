/*
 * Looks up a plugin's command by name in its table, runs the body and turns the answer into the
 * invoke's reply. It also gives such tables their shared parts: refusal bodies for unsupported
 * commands and decoders for resource id and channel arguments.
 */
#include "framework/plugin_commands.h"

#include "base/format.h"

namespace quorvel::framework {

bool run_plugin_command(const PluginCommands& commands, const AppHandle& app, Invoke& invoke) {
  auto it = commands.find(invoke.command);
  if (it == commands.end()) return false;
  auto answer = it->second(app, invoke);
  // Deferred matches neither branch: nothing is sent here, and whoever took a copy of the reply
  // must settle it.
  if (!answer) invoke.reply.reject(std::move(answer.error()));
  else if (auto* value = std::get_if<json::Value>(&*answer)) invoke.reply.resolve_value(*value);
  return true;
}

std::string not_supported_text(std::string_view plugin, std::string_view command, std::string_view why) {
  return quorvel::format("Command plugin:{}|{} is not supported on this platform: {}", plugin, command, why);
}

void add_not_supported(PluginCommands& commands, std::string_view plugin,
                       std::initializer_list<std::string_view> names, std::string_view why) {
  for (std::string_view name : names) {
    // emplace leaves an entry already in the table alone, so a body put in earlier under the same
    // name stays.
    commands.emplace(std::string(name),
                     [text = not_supported_text(plugin, name, why)](const AppHandle&, Invoke&) -> CommandAnswer {
                       return Err(text);
                     });
  }
}

Result<ResourceId> decode_rid(const Invoke& invoke) {
  return decode_arg<ResourceId>(invoke.payload, invoke.command, "rid");
}

Result<std::optional<std::string>> decode_channel(const Invoke& invoke, std::string_view key) {
  auto given = TRY(decode_arg<std::optional<json::Value>>(invoke.payload, invoke.command, key));
  if (!given) return std::optional<std::string>{};
  std::string id;
  // The number 7 and the string "__CHANNEL__:7" both give the id "7"; the prefix is 12 characters
  // long. Other values leave the id empty, which the digit check refuses.
  if (given->is_u64()) id = std::to_string(given->as_u64());
  else if (given->is_string() && given->as_string().starts_with("__CHANNEL__:")) id = given->as_string().substr(12);
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
    return Err(invalid_args_text(key, invoke.command, "expected a channel"));
  return std::optional<std::string>("__CHANNEL__:" + id);
}

}  // namespace quorvel::framework
