#include "platform/atomic_file.h"

#include <sys/stat.h>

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

}  // namespace
}  // namespace quorvel::platform
