#include "shell/dispatcher.h"

#include <unordered_map>

namespace quorvel::shell {

std::string state_not_managed_text(std::string_view key, std::string_view command) {
  return quorvel::format(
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
  // The application's table by name, made at the first request: a hashed
  // lookup instead of a walk through every row. Of a name given twice the
  // first row wins, as in find_command.
  static const auto by_name = [] {
    std::unordered_map<std::string_view, const CommandEntry*> index;
    const auto table = command_table();
    index.reserve(table.size());
    for (const CommandEntry& entry : table) index.emplace(entry.name, &entry);
    return index;
  }();
  const auto found = by_name.find(invoke.command);
  if (found == by_name.end()) return false;
  found->second->start(app, std::move(invoke));
  return true;
}

}  // namespace quorvel::shell
