// What the real program links and how it meets the libraries it opens on
// first use.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "support/running_program.h"
#include "support/without_libraries.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::RunningProgram;

fs::path program_path() {
  const char* dir = std::getenv("QUORVEL_TEST_BINARY_DIR");
  return fs::path(dir ? dir : ".") / "quorvel";
}

// The lines a tool prints about a file.
std::vector<std::string> tool_lines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return lines;
  char buf[4096];
  std::string pending;
  while (std::fgets(buf, sizeof buf, out) != nullptr) {
    pending += buf;
    if (pending.back() != '\n') continue;
    pending.pop_back();
    lines.push_back(std::move(pending));
    pending.clear();
  }
  ::pclose(out);
  return lines;
}

struct DynamicSymbol {
  char kind;         // nm's letter: U undefined, w weak undefined, B/D/V/T ... defined
  std::string name;  // with its version ("environ@GLIBC_2.2.5")
};

std::vector<DynamicSymbol> dynamic_symbols(const fs::path& file) {
  std::vector<DynamicSymbol> symbols;
  for (const std::string& line : tool_lines("nm -D '" + file.string() + "'")) {
    std::istringstream fields(line.size() > 17 ? line.substr(17) : line);
    DynamicSymbol symbol{};
    if (fields >> symbol.kind >> symbol.name) symbols.push_back(symbol);
  }
  return symbols;
}

// The C++ runtime is linked into the program, and ICU, CLD2 and ONNX
// Runtime bring the shared one once loaded: safe while the program serves
// none of its runtime's symbols to them and takes none of theirs. It needs
// only the C library at start, exports nothing but the C library's data it
// copies, and imports nothing but the C library's functions (and the weak
// references the runtime makes to libraries that are never there).
TEST(ProgramLibraries, NeedsOnlyTheCLibraryExportsNoCxxRuntimeAndImportsNothingElse) {
  const fs::path program = program_path();
  ASSERT_TRUE(fs::exists(program)) << program;
  std::set<std::string> needed;
  for (const std::string& line : tool_lines("readelf -dW '" + program.string() + "'")) {
    const auto open = line.find("(NEEDED)");
    if (open == std::string::npos) continue;
    const auto from = line.find('[') + 1;
    needed.insert(line.substr(from, line.find(']') - from));
  }
  ASSERT_FALSE(needed.empty());
  for (const auto& name : needed)
    if (name.starts_with("libasan") || name.starts_with("libtsan"))
      GTEST_SKIP() << "a sanitizer build links the shared C++ runtime: " << name;
  EXPECT_EQ(needed, (std::set<std::string>{"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}));

  const auto symbols = dynamic_symbols(program);
  ASSERT_FALSE(symbols.empty());
  for (const auto& [kind, name] : symbols) {
    const bool from_c_library = name.find("@GLIBC_") != std::string::npos;
    if (kind == 'U' || kind == 'w') {
      EXPECT_TRUE(from_c_library || kind == 'w') << "imported: " << name;
    } else {
      EXPECT_TRUE(from_c_library) << "exported: " << kind << " " << name;
    }
  }
}

// What the command needs: ICU for the letters beyond ASCII, then CLD2.
std::string detection_request() {
  return R"({"transcriptTexts":["Wir haben das Budget für das nächste Quartal besprochen und uns geeinigt."]})";
}

TEST(ProgramLibraries, WithoutIcuTheFirstTextBeyondAsciiStopsTheProgramNamingTheLibrary) {
  RunningProgram program(quorvel::framework::testing::fresh_dir("no-icu"),
                         quorvel::testing::hiding_environment({"libicuuc.so"}));
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  ASSERT_EQ(program.call("get_transcription_status").first, 200) << program.log();
  EXPECT_EQ(program.call("api_detect_transcript_summary_language", detection_request()).first, 0);
  EXPECT_EQ(program.wait_exit(), 127) << program.log();
  const std::string log = program.log();
  EXPECT_NE(log.find("The Unicode library is not available: "), std::string::npos) << log;
  EXPECT_NE(log.find("libicuuc.so."), std::string::npos) << log;
}

TEST(ProgramLibraries, WithoutCld2DetectionAnswersTheLoadersReasonAndTheProgramGoesOn) {
  RunningProgram program(quorvel::framework::testing::fresh_dir("no-cld2"),
                         quorvel::testing::hiding_environment({"libcld2.so"}));
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  const auto [status, body] = program.call("api_detect_transcript_summary_language", detection_request());
  EXPECT_EQ(status, 400) << body;
  EXPECT_TRUE(body.starts_with(R"("The language detection library is not available: )")) << body;
  EXPECT_NE(body.find("libcld2.so.0"), std::string::npos) << body;
  EXPECT_EQ(program.call("get_transcription_status").first, 200) << program.log();
}

}  // namespace
