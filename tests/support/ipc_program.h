// The real program, headless, in a home of its own (its stderr kept in a
// file), driven through tools/ipc as a person at a terminal would.
//
//   IpcProgram program(home.path(), {{platform::kKeychainVariable, "memory"}});
//   ASSERT_TRUE(program.wait_for_ipc()) << program.log();
//   auto [code, out] = program.ipc("vorlis_user_status");
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "support/file_bytes.h"

namespace quorvel::testing {

namespace ipc_program_detail {
namespace fs = std::filesystem;

inline fs::path binary_dir() {
  const char* dir = std::getenv("QUORVEL_TEST_BINARY_DIR");
  return dir ? fs::path(dir) : fs::current_path();
}

// The checkout the build was configured from, as CMake recorded it.
inline fs::path source_dir() {
  std::istringstream cache(read_bytes(ipc_program_detail::binary_dir() / "CMakeCache.txt"));
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);)
    if (line.starts_with(key)) return line.substr(key.size());
  return {};
}

}  // namespace ipc_program_detail

class IpcProgram {
 public:
  IpcProgram(const std::filesystem::path& home, std::vector<std::pair<std::string, std::string>> env) : home_(home) {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    env_ = {{"HOME", home.native()},
            {"XDG_DATA_HOME", (home / "data").native()},
            {"XDG_CONFIG_HOME", (home / "config").native()},
            {"XDG_RUNTIME_DIR", (home / "run").native()},
            {"QUORVEL_IPC_PORT", ""}};
    env_.insert(env_.end(), env.begin(), env.end());
    auto child =
        platform::Child::spawn({.program = "/bin/sh",
                                .args = {"-c", "exec \"$0\" 2>\"$1\"",
                                         (ipc_program_detail::binary_dir() / "quorvel").native(), log_path().native()},
                                .env = env_});
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (child) child_.emplace(std::move(*child));
  }
  ~IpcProgram() {
    if (child_) (void)child_->kill();
  }

  std::filesystem::path data_dir() const { return home_ / "data" / std::string(platform::kAppIdentifier); }
  std::filesystem::path log_path() const { return home_ / "stderr.log"; }
  std::string log() const { return read_bytes(log_path()); }

  // Bounded generously: a loaded machine can take many seconds to start it.
  bool wait_for_ipc() {
    for (int i = 0; i < 1200; ++i) {
      if (std::filesystem::exists(data_dir() / "ipc.json")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // tools/ipc's answer: its exit code and what it printed.
  std::pair<int, std::string> ipc(const std::string& command, const std::string& payload = "",
                                  std::chrono::seconds limit = std::chrono::seconds(120)) {
    platform::ProcessOptions options{.program = (ipc_program_detail::source_dir() / "tools" / "ipc").native(),
                                     .args = {command},
                                     .stdout_mode = platform::Stdio::Pipe,
                                     .stderr_mode = platform::Stdio::Pipe,
                                     .env = env_};
    if (!payload.empty()) options.args.push_back(payload);
    auto out = platform::run_process(options, "", limit);
    if (!out) return {-1, out.error()};
    std::string text = out->stdout_text;
    if (text.ends_with('\n')) text.pop_back();
    return {out->status.code().value_or(-1), text + out->stderr_text};
  }

  // SIGTERM, then the exit status. Bounded generously: the exit clean-up
  // (a recording's files among it) is slow on a loaded machine.
  int stop() {
    if (!child_) return -1;
    ::kill(child_->pid(), SIGTERM);
    return wait_exit(std::chrono::seconds(90));
  }

  // The exit status of a program that ends by itself; -2 when it has not
  // ended within `limit`.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (!child_) return -1;
    auto status = child_->wait_for(limit);
    if (!status || !*status) return -2;
    child_.reset();
    return (*status)->code().value_or(-1);
  }

  // The program's own id (the shell that starts it execs it).
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  std::filesystem::path home_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<platform::Child> child_;
};

}  // namespace quorvel::testing
