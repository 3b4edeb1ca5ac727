#include "shell/dispatcher.h"

namespace quorvel::shell {

std::string state_not_managed_text(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
      key, command);
}

namespace detail {

void send_reply(const framework::ReplyChannel& reply, Result<std::string> text) {
  if (text) reply.resolve(std::move(*text));
  else reply.reject(std::move(text.error()));
}

}  // namespace detail

const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  // string_view equality compares the lengths first and the bytes only for
  // names of equal length.
  for (const CommandEntry& entry : table)
    if (entry.name == name) return &entry;
  return nullptr;
}

bool dispatch_ipc_command(std::span<const CommandEntry> table, const framework::AppHandle& app,
                          framework::Invoke& invoke) {
  const CommandEntry* entry = find_command(table, invoke.command);
  if (!entry) return false;
  entry->start(app, std::move(invoke));
  return true;
}

bool dispatch_ipc_command(const framework::AppHandle& app, framework::Invoke& invoke) {
  return dispatch_ipc_command(command_table(), app, invoke);
}

}  // namespace quorvel::shell
