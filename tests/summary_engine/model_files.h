// Model files for the built-in model tests: sparse, so that a file of a
// gigabyte takes no room on the disk.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

namespace quorvel::testing {

inline constexpr uint64_t kMB = 1 << 20;

// Creates the file (and its folder) with exactly `bytes` bytes, the first
// of them `head`.
inline void sparse_file(const std::filesystem::path& path, uint64_t bytes, std::string_view head = {}) {
  std::filesystem::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
  ::close(fd);
}

}  // namespace quorvel::testing
