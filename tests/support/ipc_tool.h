// Runs tools/ipc, as people and scripts call the running program from a
// shell, against the program whose XDG data home is `data_home`.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>

namespace quorvel::testing {

// The checkout's tools/ipc. Sources are compiled with paths relative to the
// build folder.
inline std::filesystem::path ipc_tool_path() {
  std::filesystem::path source(__FILE__);
  if (source.is_relative()) {
    const char* build = std::getenv("QUORVEL_TEST_BINARY_DIR");
    source = (build ? std::filesystem::path(build) : std::filesystem::current_path()) / source;
  }
  return std::filesystem::weakly_canonical(source).parent_path().parent_path().parent_path() / "tools/ipc";
}

inline std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct ToolReply {
  int status = -1;  // the tool's exit status: 0 success, 1 an error reply, 2 unreachable
  std::string out;
  bool operator==(const ToolReply&) const = default;
};

// `env` is set for the tool only.
inline ToolReply run_ipc_tool(const std::filesystem::path& data_home, const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::string cmd = "XDG_DATA_HOME=" + shell_quote(data_home.string());
  for (const auto& [name, value] : env) cmd += " " + name + "=" + shell_quote(value);
  cmd += " " + shell_quote(ipc_tool_path().string());
  for (const auto& a : args) cmd += " " + shell_quote(a);
  ToolReply reply;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return reply;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) reply.out.append(buf, n);
  int status = ::pclose(p);
  reply.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return reply;
}

}  // namespace quorvel::testing
