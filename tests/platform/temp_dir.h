// A fresh folder per test, removed afterwards, and small file helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace quorvel::platform::testing {

// Named for the folder's tests, so their files are easy to tell apart.
class TempDir : public quorvel::testing::TempDir {
 public:
  TempDir() : quorvel::testing::TempDir("quorvel-platform") {}
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

using quorvel::testing::read_bytes;

// An executable /bin/sh script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Waits (bounded) until a file exists and is non-empty.
inline bool wait_for_file(const std::filesystem::path& path,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::file_size(path, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace quorvel::platform::testing
