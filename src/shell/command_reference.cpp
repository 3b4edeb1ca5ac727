#include "shell/command_reference.h"

#include <algorithm>
#include <vector>

#include "base/format.h"

namespace quorvel::shell {

std::string command_reference(std::span<const CommandEntry> table) {
  std::vector<const CommandEntry*> rows;
  for (const CommandEntry& entry : table) rows.push_back(&entry);
  std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->name < b->name; });

  std::string out =
      "# IPC commands\n"
      "\n"
      "Written by `make commands-doc` from the command table\n"
      "(`src/shell/command_table_*.cpp`); do not edit by hand. A test fails when\n"
      "this file is not what the table gives.\n"
      "\n"
      "A command is called as `POST /ipc/<name>` with its arguments as one JSON\n"
      "object, under the keys below. An optional argument may be absent or null;\n"
      "keys that are not listed are ignored. Mode `Sync` answers on the event\n"
      "loop's thread at once, `Task` on a worker of the task pool.\n"
      "\n"
      "Plugin commands (`plugin:<name>|<command>`) are not listed: their bodies\n"
      "read their own arguments (`src/framework/plugin_commands.h`).\n"
      "\n";
  out += quorvel::format("## Commands ({})\n\n", rows.size());
  out += "| Command | Mode | Arguments |\n|---|---|---|\n";
  json::TypeNotes notes;
  for (const CommandEntry* entry : rows) {
    std::string args;
    for (const ArgDoc& arg : entry->args) {
      if (!args.empty()) args += "<br>";
      args += quorvel::format("`{}`: {}{}", arg.key, arg.type_text(notes), arg.optional ? ", optional" : "");
    }
    out += quorvel::format("| `{}` | {} | {} |\n", entry->name, entry->mode == RunMode::Sync ? "Sync" : "Task",
                           args.empty() ? "none" : args);
  }
  if (!notes.types.empty()) {
    out += "\n## Types\n\nThe records and enumerations the arguments above name.\n";
    for (const auto& [name, type] : notes.types) {
      out += quorvel::format("\n### {}\n\n{}\n\n", name, type.object ? "An object:" : "One of:");
      for (const std::string& line : type.lines) out += quorvel::format("- {}\n", line);
    }
  }
  return out;
}

}  // namespace quorvel::shell
