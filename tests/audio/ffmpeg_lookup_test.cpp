/*
 * Checks the search for an ffmpeg program and the cache in front of it. The search tests lay out
 * empty shell scripts under a temporary root, point PATH into that root and compare the path found
 * with the one expected. PATH and the working folder belong to the whole process, so they are put
 * back after use. The cache test sets the stored answer directly and shows that it stands whatever
 * PATH holds.
 */
#include "audio/ffmpeg.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;

void make_program(const fs::path& path, mode_t mode = 0755) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is closed before its mode changes. chmod sets the exact
  // bits, whatever the umask is.
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
}

// PATH set for one test, restored afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // Copied before setenv runs, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(FfmpegLookupTest, SearchOrder) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& exe, const fs::path& path_dir)> lay_out;
    std::string expected;  // relative to the temporary root; "" for none
  };
  const Case cases[] = {
      {"beside the executable wins over PATH",
       [](auto& exe, auto& path_dir) {
         make_program(exe / "ffmpeg");
         make_program(path_dir / "ffmpeg");
       },
       "exe/ffmpeg"},
      {"PATH before nested folders",
       [](auto& exe, auto& path_dir) {
         make_program(exe / "pkg" / "bin" / "ffmpeg");
         make_program(path_dir / "ffmpeg");
       },
       "path/ffmpeg"},
      {"a folder named ffmpeg is skipped",
       [](auto& exe, auto&) {
         fs::create_directories(exe / "ffmpeg");
         make_program(exe / "pkg" / "bin" / "ffmpeg");
       },
       "exe/pkg/bin/ffmpeg"},
      {"nested root", [](auto& exe, auto&) { make_program(exe / "pkg" / "ffmpeg"); }, "exe/pkg/ffmpeg"},
      {"nested folder named ffmpeg is skipped",
       [](auto& exe, auto&) { fs::create_directories(exe / "pkg" / "bin" / "ffmpeg"); }, ""},
      {"a file that is not executable is skipped",
       [](auto& exe, auto& path_dir) {
         // 0644 has no execute bit, so both places hold a file of the right name that cannot be
         // run.
         make_program(exe / "ffmpeg", 0644);
         make_program(path_dir / "ffmpeg", 0644);
       },
       ""},
      {"nothing anywhere", [](auto&, auto&) {}, ""},
  };
  for (const auto& c : cases) {
    quorvel::testing::TempDir root;
    fs::path exe = root / "exe";
    fs::path path_dir = root / "path";
    fs::create_directories(exe);
    fs::create_directories(path_dir);
    c.lay_out(exe, path_dir);
    // A relative entry would be the working folder: it is never searched.
    fs::path cwd = fs::current_path();
    // With the root as working folder, the "." in PATH points at a runnable ffmpeg. A search that
    // followed it would find that one even in the cases expecting none.
    fs::current_path(root.path());
    make_program(root / "ffmpeg");
    ScopedPath path(".:" + path_dir.native());
    auto found = find_ffmpeg_executable({.executable_dir = exe});
    fs::current_path(cwd);
    if (c.expected.empty()) {
      // The streamed part is evaluated on failure alone, so an empty result is not dereferenced
      // when the check passes.
      EXPECT_FALSE(found) << c.what << ": " << found->native();
    } else {
      EXPECT_EQ(found, root / c.expected) << c.what;
    }
  }
}

TEST(FfmpegLookupTest, NoExecutableFolderSearchesPathOnly) {
  quorvel::testing::TempDir root;
  make_program(root / "path" / "ffmpeg");
  ScopedPath path((root / "path").native());
  EXPECT_EQ(find_ffmpeg_executable({}), root / "path" / "ffmpeg");
  // PATH still leads to a runnable ffmpeg, so the miss comes from search_path being false.
  EXPECT_FALSE(find_ffmpeg_executable({.executable_dir = std::nullopt, .search_path = false}));
}

TEST(FfmpegLookupTest, CachedAnswerIsFinal) {
  quorvel::testing::TempDir root;
  make_program(root / "ffmpeg");
  testing::set_cached_ffmpeg_path(std::nullopt);
  // An ffmpeg that appears later does not change a miss.
  ScopedPath path(root.path().native());
  EXPECT_FALSE(cached_ffmpeg_path());
  testing::set_cached_ffmpeg_path(root / "ffmpeg");
  EXPECT_EQ(cached_ffmpeg_path(), root / "ffmpeg");
}

}  // namespace
}  // namespace quorvel::audio
