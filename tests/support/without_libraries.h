// Runs the current test again in a child process of its own in which
// chosen libraries cannot be loaded (a preloaded module refuses to open
// them), to see how code behaves when a library it opens on first use is
// missing:
//
//   TEST(Foo, WithoutBar) {
//     if (quorvel::testing::child_case()) {
//       use_bar();  // here libbar cannot be loaded
//       return;
//     }
//     auto child = quorvel::testing::run_without_libraries({"libbar.so"});
//     EXPECT_EQ(child.exit_code, 127) << child.output;
//   }
//
// The test program needs QUORVEL_TEST_HIDE_LIBRARIES, the module's path.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace quorvel::testing {

inline constexpr const char* kChildCaseVariable = "QUORVEL_TEST_CHILD_CASE";
inline constexpr const char* kHiddenLibrariesVariable = "QUORVEL_TEST_HIDDEN_LIBRARIES";

// Inside a child of run_without_libraries, the case it was given.
inline std::optional<std::string> child_case() {
  const char* given = std::getenv(kChildCaseVariable);
  if (given == nullptr) return std::nullopt;
  return std::string(given);
}

// The sanitizer runtime this process runs under ("" for none): a library
// preloaded into a child must come after it.
inline std::string sanitizer_runtime() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find('/');
    if (at == std::string::npos) continue;
    const std::string name = std::filesystem::path(line.substr(at)).filename().string();
    if (name.starts_with("libasan.so") || name.starts_with("libtsan.so")) return line.substr(at);
  }
  return "";
}

// LD_PRELOAD's value for a child into which `module` is preloaded.
inline std::string preload_list(const std::string& module) {
  const std::string runtime = sanitizer_runtime();
  return runtime.empty() ? module : runtime + " " + module;
}

#ifdef QUORVEL_TEST_HIDE_LIBRARIES
// The environment of a program that cannot load the libraries whose file
// names start with one of `hidden`.
inline std::vector<std::pair<std::string, std::string>> hiding_environment(const std::vector<std::string>& hidden) {
  std::string names;
  for (const auto& name : hidden) names += (names.empty() ? "" : ":") + name;
  return {{"LD_PRELOAD", preload_list(QUORVEL_TEST_HIDE_LIBRARIES)}, {kHiddenLibrariesVariable, names}};
}

struct ChildEnd {
  int exit_code = -1;  // -1: ended by a signal; -2: still running after the limit, killed
  std::string output;  // standard output and standard error
};

// Runs the current test in a child without the libraries whose file names
// start with one of `hidden`; child_case() answers `which` there.
inline ChildEnd run_without_libraries(const std::vector<std::string>& hidden, const std::string& which = "1") {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> entries;
  auto set = hiding_environment(hidden);
  set.emplace_back(kChildCaseVariable, which);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : set) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& [name, value] : set) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  char log_name[] = "/tmp/quorvel-child-XXXXXX";
  const int log = ::mkstemp(log_name);
  ChildEnd end;
  if (log < 0) return end;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
  std::string filter_arg = filter;
  char* argv[] = {program.data(), filter_arg.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(log);
  if (spawned == 0) {
    // Bounded: a child that neither stops nor ends is a failure, not a hang.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool ended = false;
    while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      end.exit_code = -2;
    } else {
      end.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  std::ifstream in(log_name);
  std::stringstream text;
  text << in.rdbuf();
  end.output = text.str();
  ::unlink(log_name);
  return end;
}
#endif

}  // namespace quorvel::testing
