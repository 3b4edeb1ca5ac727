// The leak suppressions (tests/sanitizers/lsan.supp) name only what the
// libraries keep for the process, never a whole library: a leak of our own
// made through one of them, with main in its stack, is still reported. Run
// under the AddressSanitizer build (make sanitize, whose options the
// program inherits), with a program that plants one such leak per library.
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace quorvel::house {
namespace {

// The program's exit code and all it wrote; a program that does not end
// within the limit is a failure, not a hang.
[[maybe_unused]] std::pair<int, std::string> run_planted_leaks(const std::string& library, const std::string& mode) {
  platform::ProcessOptions options{.program = QUORVEL_TEST_PLANTED_LEAKS,
                                   .args = {library, mode},
                                   .stdout_mode = platform::Stdio::Pipe,
                                   .stderr_mode = platform::Stdio::Pipe};
  auto out = platform::run_process(options, "", std::chrono::seconds(120));
  if (!out) return {-1, out.error()};
  return {out->timed_out ? -2 : out->status.code().value_or(-1), out->stdout_text + out->stderr_text};
}

// The stacks of the report's leaks, one text each.
[[maybe_unused]] std::vector<std::string> leak_stacks(const std::string& report) {
  std::vector<std::string> stacks;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.find("leak of ") != std::string::npos) stacks.emplace_back();
    else if (!stacks.empty() && line.starts_with("    #")) stacks.back() += line + "\n";
  }
  return stacks;
}

TEST(LeakSuppressions, AnOwnLeakThroughALibraryIsReportedAndTheLibrarysOwnAllocationsAreNot) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the AddressSanitizer build (make sanitize)";
#else
  const char* options = std::getenv("LSAN_OPTIONS");
  ASSERT_TRUE(options && std::string_view(options).find("suppressions=") != std::string_view::npos)
      << "run through make sanitize, which gives the leak check its suppressions";
  const std::pair<std::string, std::string> libraries[] = {
      {"glib", "planted_glib_leak"},
      {"gobject", "planted_gobject_leak"},
      {"gio", "planted_gio_leak"},
      {"onnxruntime", "planted_onnxruntime_leak"},
  };
  for (const auto& [library, planted] : libraries) {
    SCOPED_TRACE(library);
    const auto [clean_code, clean] = run_planted_leaks(library, "none");
    EXPECT_EQ(clean_code, 0) << clean;
    EXPECT_EQ(leak_stacks(clean).size(), 0u) << clean;

    const auto [leaking_code, leaking] = run_planted_leaks(library, "plant");
    EXPECT_GT(leaking_code, 0) << leaking;
    const auto stacks = leak_stacks(leaking);
    EXPECT_FALSE(stacks.empty()) << leaking;
    for (const std::string& stack : stacks) {
      EXPECT_NE(stack.find(" in " + planted), std::string::npos) << stack;
      EXPECT_NE(stack.find(" in main "), std::string::npos) << stack;
    }
  }
#endif
}

}  // namespace
}  // namespace quorvel::house
