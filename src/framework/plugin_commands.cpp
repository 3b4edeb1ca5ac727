#include "framework/plugin_commands.h"

#include <fmt/format.h>

namespace quorvel::framework {

bool run_plugin_command(const PluginCommands& commands, const AppHandle& app, Invoke& invoke) {
  auto it = commands.find(invoke.command);
  if (it == commands.end()) return false;
  auto answer = it->second(app, invoke);
  if (!answer) invoke.reply.reject(std::move(answer.error()));
  else if (auto* value = std::get_if<json::Value>(&*answer)) invoke.reply.resolve_value(*value);
  return true;
}

std::string not_supported_text(std::string_view plugin, std::string_view command, std::string_view why) {
  return fmt::format("Command plugin:{}|{} is not supported on this platform: {}", plugin, command, why);
}

void add_not_supported(PluginCommands& commands, std::string_view plugin,
                       std::initializer_list<std::string_view> names, std::string_view why) {
  for (std::string_view name : names) {
    commands.emplace(std::string(name),
                     [text = not_supported_text(plugin, name, why)](const AppHandle&, Invoke&) -> CommandAnswer {
                       return Err(text);
                     });
  }
}

Result<ResourceId> decode_rid(const Invoke& invoke) {
  return decode_arg<ResourceId>(invoke.payload, invoke.command, "rid");
}

}  // namespace quorvel::framework
