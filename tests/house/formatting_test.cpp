// Text is formatted through quorvel::format (base/format.h): fmt is
// header-only here, and a direct fmt::format, fmt::print or fmt::format_to
// compiles fmt's whole engine into the calling file again. Read from the
// source tree: a call outside base/format.* fails with the lines that make it.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::house {
namespace {

namespace fs = std::filesystem;

// The functions of fmt that instantiate its engine where they are called
// (written without their namespace, so that this file does not call them).
constexpr std::string_view kEngineCalls[] = {"format", "format_to", "format_to_n", "print", "vformat", "vprint"};

bool is_code_file(const fs::path& path) {
  const std::string extension = path.extension().string();
  return extension == ".h" || extension == ".hpp" || extension == ".cpp" || extension == ".cc";
}

// "folder/file.cpp:12: <line>" for each line of a source under `root` that
// calls fmt's engine, but in base/format.*.
std::vector<std::string> engine_calls(const fs::path& root) {
  std::vector<std::string> found;
  for (const char* folder : {"src", "tests", "bench"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file() || !is_code_file(entry.path())) continue;
      const std::string file = entry.path().lexically_relative(root).generic_string();
      if (file == "src/base/format.h" || file == "src/base/format.cpp") continue;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        for (std::string_view call : kEngineCalls) {
          if (line.find("fmt::" + std::string(call) + "(") != std::string::npos) {
            found.push_back(file + ":" + std::to_string(number) + ": " + line);
            break;
          }
        }
      }
    }
  }
  return found;
}

TEST(Formatting, OnlyTheFormatWrapperCallsFmtsEngine) {
  const fs::path root = fs::path(QUORVEL_SOURCE_DIR).parent_path();
  ASSERT_TRUE(fs::is_directory(root / "tests")) << root;
  std::string lines;
  for (const std::string& line : engine_calls(root)) lines += line + "\n";
  EXPECT_TRUE(lines.empty()) << "call quorvel::format, append_format or print (base/format.h) instead:\n" << lines;
}

}  // namespace
}  // namespace quorvel::house
