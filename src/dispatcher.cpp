/*
 * Routes a call by its command name: dispatch_ipc_command finds the table entry and hands the
 * invoke to its start function. CallContext::member looks up one argument in the payload,
 * send_reply settles a call with text or an error, and the text functions word the argument and
 * state errors.
 */
#include "dispatcher.h"

namespace quorvel::shell {

// The key comes first here and in state_not_managed_text, but the command comes first in the other
// two. All are string views, so swapped arguments still compile.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                     key);
}

std::string state_not_managed_text(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
      key, command);
}

// Arguments that are not an object give a null pointer, not an error, so test the pointer even on
// success.
Result<const json::Value*> CallContext::member(std::string_view key) const {
  if (payload_.is_bytes()) return Err(bytes_payload_text(command_, key));
  const json::Value& args = payload_.json;
  return args.is_object() ? args.as_object().find(key) : nullptr;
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

// On false the invoke has not been moved from, so the caller can still reject it.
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
