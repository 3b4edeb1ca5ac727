#include "platform/atomic_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/temp_dir.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_file;

// Both writers, the one flushed to disk and the one of a file that lives as
// long as its process, replace a file the same way.
TEST(AtomicFile, EachWriterReplacesTheWholeFileWithTheExactModeAndLeavesNothingBeside) {
  using Writer = std::function<Status(const fs::path&, std::string_view, std::optional<mode_t>)>;
  const std::vector<std::pair<const char*, Writer>> writers = {
      {"flushed", [](auto& p, auto b, auto m) { return write_file_atomically(p, b, m); }},
      {"transient", [](auto& p, auto b, auto m) { return write_transient_file_atomically(p, b, m); }},
  };
  const mode_t old_mask = ::umask(0);
  for (const auto& [name, write] : writers) {
    testing::TempDir dir;
    const fs::path made = dir.path() / "new" / "folder" / "info.json";
    ASSERT_TRUE(write(made, "{}", 0600)) << name;
    EXPECT_EQ(read_bytes(made), "{}") << name;

    const fs::path target = dir.path() / "info.json";
    write_file(target, "old content that is longer");
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(write(target, "new", 0600)) << name;
    EXPECT_EQ(read_bytes(target), "new") << name;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"info.json", "new"})) << name;

  }
  ::umask(old_mask);
}

// What a killed save left is removed at the next start; what a running
// writer holds, what only looks alike and what is not a plain file stay.
TEST(AtomicFile, TemporaryFilesOfWritersThatAreGoneAreRemoved) {
  testing::TempDir tmp;
  // A process id that no process has: a child that has ended and was reaped.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::string live = std::to_string(::getppid());
  for (const std::string& name : std::vector<std::string>{"recording_preferences.json.tmp-" + dead + "-0", "notifications.json.tmp-" + dead + "-17",
        "vorlis-sync.json.tmp-" + live + "-3", "mine.json.tmp-" + std::to_string(::getpid()) + "-1",
        "notes.tmp-" + dead, "notes.tmp-x-1", ".tmp-" + dead + "-1",
                                  "recording_preferences.json"}) {
    write_file(tmp.path() / name, "x");
  }
  fs::create_directories(tmp.path() / ("folder.tmp-" + dead + "-2"));
  fs::create_symlink(tmp.path() / "recording_preferences.json", tmp.path() / ("link.tmp-" + dead + "-4"));
  EXPECT_EQ(remove_abandoned_temporary_files(tmp.path()), 2u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp.path())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tmp-" + dead + "-1", "folder.tmp-" + dead + "-2",
                                            "link.tmp-" + dead + "-4", "mine.json.tmp-" + std::to_string(::getpid()) + "-1",
                                            "notes.tmp-" + dead, "notes.tmp-x-1", "recording_preferences.json",
                                            "vorlis-sync.json.tmp-" + live + "-3"}));
  EXPECT_EQ(remove_abandoned_temporary_files(tmp.path() / "missing"), 0u);
}

}  // namespace
}  // namespace quorvel::platform
