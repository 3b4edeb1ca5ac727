// Runs this test program again inside a private session bus with an
// unlocked gnome-keyring-daemon (a real Secret Service), in a fresh home, so
// tests can use the desktop's services without touching the machine's own.
//
//   constexpr PrivateSession kSession{"MY_INSIDE"};
//   TEST(KeyringRunner, RunsTheInnerTests) {
//     if (kSession.inside()) GTEST_SKIP() << "this is the inner run";
//     kSession.run("Keyring.*");
//   }
//   TEST(Keyring, Works) { if (!kSession.inside()) GTEST_SKIP(); ... }
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace quorvel::testing {

// The inner run gets `inside_variable` = "1" and `env`, runs only the tests
// that `filter` names, and must pass without skipping any, within `limit`.
inline void run_in_private_session(const std::string& filter, const std::string& inside_variable,
                                   std::vector<std::pair<std::string, std::string>> env = {},
                                   std::chrono::seconds limit = std::chrono::seconds(120)) {
  TempDir tmp("private-session");
  std::filesystem::create_directories(tmp / "home");
  std::filesystem::create_directories(tmp / "run");
  std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  platform::ProcessOptions options{
      .program = "dbus-run-session",
      .args = {"--", "sh", "-c",
               "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
               "|| exit 90; exec \"$@\"",
               "sh", self, "--gtest_filter=" + filter},
      .stdout_mode = platform::Stdio::Pipe,
      .stderr_mode = platform::Stdio::Pipe,
      .env = {{"HOME", (tmp / "home").native()},
              {"XDG_DATA_HOME", (tmp / "home/data").native()},
              {"XDG_CONFIG_HOME", (tmp / "home/config").native()},
              {"XDG_RUNTIME_DIR", (tmp / "run").native()},
              {"DISPLAY", ""},
              {inside_variable, "1"}}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  auto out = platform::run_process(options, "", limit);
  ASSERT_TRUE(out) << out.error();
  std::string all = out->stdout_text + out->stderr_text;
  ASSERT_FALSE(out->timed_out) << all;
  EXPECT_TRUE(out->status.success()) << out->status.to_string() << "\n" << all;
  EXPECT_EQ(all.find("[  SKIPPED ]"), std::string::npos) << all;
  EXPECT_NE(all.find("[  PASSED  ]"), std::string::npos) << all;
}

// A runner test and the tests it runs in the session, told apart by the
// variable that only the inner run has.
struct PrivateSession {
  const char* inside_variable;

  bool inside() const { return std::getenv(inside_variable) != nullptr; }
  void run(const std::string& filter, std::vector<std::pair<std::string, std::string>> env = {},
           std::chrono::seconds limit = std::chrono::seconds(120)) const {
    run_in_private_session(filter, inside_variable, std::move(env), limit);
  }
};

}  // namespace quorvel::testing
