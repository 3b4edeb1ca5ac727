/*
 * Exercises the console commands on a Console object and the audio file reader on files in a test
 * folder, partly by direct calls and partly by name through the dispatcher. A console moves
 * between absent, shown and hidden, so the order of calls within a test decides the replies. The
 * reader tests fix the JSON form of the bytes and the error text for paths that are refused.
 */
#include "shell/console_commands.h"

#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "shell/dispatch_harness.h"

namespace quorvel::shell {
namespace {

using platform::Console;
using platform::ConsoleState;
using quorvel::shell::testing::err;
using quorvel::shell::testing::ok;

TEST(ConsoleCommands, HideWithoutConsoleFailsAndShowCreatesOne) {
  Console console;
  // A new Console has no window, so there is nothing to hide, while show makes one first.
  EXPECT_EQ(hide_console(console), Result<std::string>(Err("No console window found")));
  EXPECT_EQ(show_console(console), Result<std::string>("Console shown"));
  EXPECT_EQ(console.state(), ConsoleState::kShown);
  EXPECT_TRUE(log::logger_installed());
  // A second show finds the window, and never fails on the installed logger.
  EXPECT_EQ(show_console(console), Result<std::string>("Console shown"));
  EXPECT_EQ(hide_console(console), Result<std::string>("Console hidden"));
  EXPECT_EQ(show_console(console), Result<std::string>("Console shown"));
  EXPECT_EQ(console.state(), ConsoleState::kShown);
}

TEST(ConsoleCommands, ToggleCreatesThenOnlyHides) {
  Console console;
  EXPECT_EQ(toggle_console(console), Result<std::string>("Console shown"));
  EXPECT_EQ(toggle_console(console), Result<std::string>("Console hidden"));
  // Already hidden, and toggle answers the same again: it shows a console only when it has to
  // create one. Bringing a hidden one back is left to show_console.
  EXPECT_EQ(toggle_console(console), Result<std::string>("Console hidden"));
  EXPECT_EQ(console.state(), ConsoleState::kHidden);
}

TEST(ConsoleCommands, FailedAllocationLeavesNoConsole) {
  // The callable decides whether allocation succeeds. After the failed show the state is still
  // absent, so toggle tries to allocate again and reports the same error.
  Console console([] { return false; });
  EXPECT_EQ(show_console(console), Result<std::string>(Err("Failed to allocate console")));
  EXPECT_EQ(toggle_console(console), Result<std::string>(Err("Failed to allocate console")));
  EXPECT_EQ(console.state(), ConsoleState::kAbsent);
}

// gtest builds a new fixture object for each test, so `dir` is set up again before each body runs.
class ReadAudioFile : public ::testing::Test {
 protected:
  std::filesystem::path dir = framework::testing::fresh_dir("read-audio");
  // The stream is closed at the end of its statement, so the bytes are in the file before the path
  // is returned.
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
};

TEST_F(ReadAudioFile, AnswersTheBytesThroughTheCommand) {
  testing::DispatchHarness harness;
  // The explicit length keeps the final NUL, at which a plain C string would end. The four bytes
  // come back as the numbers 82, 73, 255 and 0: unsigned, and not decoded as text.
  auto path = write("a.wav", std::string("RI\xff\0", 4));
  EXPECT_EQ(harness.call("read_audio_file", R"({"filePath":")" + path.string() + R"("})"), ok("[82,73,255,0]"));
  // An empty file is a valid answer and not an error.
  auto empty = write("empty.wav", "");
  EXPECT_EQ(harness.call("read_audio_file", R"({"filePath":")" + empty.string() + R"("})"), ok("[]"));
  EXPECT_EQ(harness.call("read_audio_file", "{}"),
            err("invalid args `filePath` for command `read_audio_file`: command read_audio_file missing required "
                "key filePath"));
}

TEST_F(ReadAudioFile, FailuresCarryTheSystemMessage) {
  EXPECT_EQ(read_audio_file((dir / "missing.wav").string()),
            Result<std::vector<std::uint8_t>>(
                Err("Failed to read audio file: No such file or directory (os error 2)")));
  // A folder gets the system's message, unlike the pipe and the device further down, whose
  // messages name their kind.
  EXPECT_EQ(read_audio_file(dir.string()),
            Result<std::vector<std::uint8_t>>(Err("Failed to read audio file: Is a directory (os error 21)")));
}

TEST_F(ReadAudioFile, APathHoldingANulIsRefused) {
  testing::DispatchHarness harness;
  // The JSON escape turns the path into notes.txt, a NUL and .wav. A C file call would stop at the
  // NUL and open notes.txt, which exists here, so the refusal has to come before the path is used.
  auto notes = write("notes.txt", "private");
  EXPECT_EQ(harness.call("read_audio_file", R"({"filePath":")" + notes.string() + R"(\u0000.wav"})"),
            err("Failed to read audio file: path contains a NUL character"));
}

// Only a regular file is read: a named pipe is not waited for, and a
// device is not read up to the limit.
TEST_F(ReadAudioFile, WhatIsNoFileIsRefusedAtOnce) {
  auto pipe = dir / "pipe";
  // Nothing opens this pipe for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(read_audio_file(pipe.string()),
            Result<std::vector<std::uint8_t>>(Err("Failed to read audio file: not a regular file (a named pipe)")));
  auto zero = dir / "zero.wav";
  // The link's name looks like an audio file, but the kind is judged by what it points to. Reading
  // /dev/zero would never reach an end.
  std::filesystem::create_symlink("/dev/zero", zero);
  EXPECT_EQ(
      read_audio_file(zero.string()),
      Result<std::vector<std::uint8_t>>(Err("Failed to read audio file: not a regular file (a character device)")));
}

TEST_F(ReadAudioFile, RefusesFilesAboveTheLimit) {
  auto path = write("big.wav", "12345");
  // The limit is inclusive: five bytes pass at 5 and fail at 4. Passing the limit in lets a tiny
  // file reach it; the real one is 536870912 bytes.
  EXPECT_EQ(read_audio_file_bounded(path, 5).value().size(), 5u);
  EXPECT_EQ(read_audio_file_bounded(path, 4),
            Result<std::vector<std::uint8_t>>(
                Err("Failed to read audio file: the file has 5 bytes, more than the limit of 4 bytes")));
  EXPECT_EQ(max_audio_file_bytes(), 512ull * 1024 * 1024);
}

TEST(SmallCommands, ThroughTheTable) {
  testing::DispatchHarness harness;
  // Asked twice to show that the answer stays the same; the extra key `ignored` is no error.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(harness.call("get_transcription_status", R"({"ignored":1})"),
              ok(R"({"chunks_in_queue":0,"is_processing":false,"last_activity_ms":0})"));
  // The calls share the one console of the harness's application, so each reply depends on the
  // calls before it: absent, created, hidden, shown, hidden.
  EXPECT_EQ(harness.call("hide_console"), err("No console window found"));
  EXPECT_EQ(harness.call("toggle_console"), ok(R"("Console shown")"));
  EXPECT_EQ(harness.call("toggle_console"), ok(R"("Console hidden")"));
  EXPECT_EQ(harness.call("show_console"), ok(R"("Console shown")"));
  EXPECT_EQ(harness.call("hide_console"), ok(R"("Console hidden")"));
}

}  // namespace
}  // namespace quorvel::shell
