// The main() of every test program. ctest runs each test in a process of its
// own; run whole, one program runs them all in one. So that a test finds the
// process as a fresh one would, the environment, the working folder and the
// log level a test leaves behind are put back as they were before it.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

extern char** environ;

namespace {

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    variables.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return variables;
}

class ProcessStateGuard : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    environment_ = environment();
    std::error_code ec;
    folder_ = std::filesystem::current_path(ec);
    level_ = quorvel::log::max_level();
  }

  // After the fixture's destructor, so what it restores itself is seen.
  void OnTestEnd(const ::testing::TestInfo& test) override {
    for (const auto& [name, value] : environment()) {
      if (!environment_.contains(name)) ::unsetenv(name.c_str());
    }
    auto now = environment();
    for (const auto& [name, value] : environment_) {
      auto it = now.find(name);
      if (it == now.end() || it->second != value) ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::error_code ec;
    if (!folder_.empty() && std::filesystem::current_path(ec) != folder_) {
      std::filesystem::current_path(folder_, ec);
      if (ec) std::cerr << "cannot return to " << folder_ << " after " << test.name() << ": " << ec.message() << "\n";
    }
    quorvel::log::set_max_level(level_);
  }

  std::map<std::string, std::string> environment_;
  std::filesystem::path folder_;
  quorvel::log::Level level_ = quorvel::log::Level::Trace;
};

}  // namespace

int main(int argc, char** argv) {
  // As the program's own main does: the speech detector's runtime otherwise
  // leaves a usage log per process in /tmp, named by the pid, which a later
  // process given the same pid would seem to have written.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateGuard);
  return RUN_ALL_TESTS();
}
