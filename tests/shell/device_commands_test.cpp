/*
 * Drives the transcript, device, level monitoring and language commands by name through the
 * dispatcher, and checks both the reply and what is left behind: files, emitted events and log
 * lines. Saving is tried on ordinary paths, on paths held by something other than a file, and with
 * a write that fails part way. Audio devices come from scripted hosts that are in force for one
 * scope. Monitoring goes on in the background after its command has replied, so that test waits
 * for conditions and guards shared data with a mutex.
 */
#include "shell/device_commands.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "shell/dispatch_harness.h"
#include "support/fake_audio_host.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/log_expect.h"

namespace quorvel::shell {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::read_bytes;
using quorvel::shell::testing::err;
using quorvel::shell::testing::ok;

// Built with the JSON writer, so that quotes, backslashes and line ends in the path or content are
// escaped.
std::string save_payload(const fs::path& path, const std::string& content) {
  return json::to_text(json::Value(json::Object{{"filePath", path.string()}, {"content", content}}));
}

TEST(SaveTranscript, WritesReplacesAndRefuses) {
  quorvel::testing::TempDir dir("save-transcript");
  testing::DispatchHarness h;
  fs::create_directories(dir / "folder");
  // Longer than the "new" that replaces it, so a write that did not truncate would leave a tail.
  std::ofstream(dir / "existing.txt") << "old content that is longer";
  std::ofstream(dir / "a-file") << "x";
  // For the failures only the start of the reply is fixed; what follows it is not compared.
  const struct {
    const char* name;
    fs::path path;
    std::string content;
    std::string reply_prefix;  // "" : success
  } cases[] = {
      {"two missing folder levels", dir / "new" / "deeper" / "t.txt", "hello", ""},
      {"replaces the whole file", dir / "existing.txt", "new", ""},
      {"empty content", dir / "empty.txt", "", ""},
      {"a folder at the path", dir / "folder", "x", "Failed to write transcript: "},
      {"a file where a folder must go", dir / "a-file" / "sub" / "t.txt", "x", "Failed to create directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = h.call("save_transcript", save_payload(c.path, c.content));
    if (c.reply_prefix.empty()) {
      EXPECT_EQ(reply, ok("null"));
      EXPECT_EQ(read_bytes(c.path), c.content);
    } else {
      EXPECT_FALSE(reply.ok);
      EXPECT_TRUE(reply.body.starts_with(c.reply_prefix)) << reply.body;
    }
  }
  // The refused save must not have put a file in the folder's place.
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_EQ(h.call("save_transcript", R"({"filePath":"x"})"), err(invalid_args_text("content", "save_transcript", missing_key_text("save_transcript", "content"))));
}

// What is at the path stays what it is: a pipe and a device (here through a
// link) are refused, a link to a file is followed and kept, and a NUL does
// not make the write land on a shorter name.
TEST(SaveTranscript, NeverReplacesWhatIsNotAFile) {
  quorvel::testing::TempDir dir("save-transcript-kinds");
  testing::DispatchHarness h;
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  // A write to /dev/null would succeed and lose the text. The error names the target, not the
  // link.
  fs::create_symlink("/dev/null", dir / "null.txt");
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "real.txt") << "old";
  // A relative target is resolved from the link's own folder. The check below expects this very
  // text, so a link rewritten to a full path would fail it.
  fs::create_symlink("elsewhere/real.txt", dir / "link.txt");
  const struct {
    const char* name;
    std::string path;
    std::string reply;  // "" : written
  } cases[] = {
      {"a pipe", (dir / "pipe.txt").native(),
       "Failed to write transcript: " + (dir / "pipe.txt").native() + " exists and is not a regular file"},
      {"a link to a device", (dir / "null.txt").native(),
       "Failed to write transcript: /dev/null exists and is not a regular file"},
      {"a link to a file", (dir / "link.txt").native(), ""},
      {"a NUL in the path", (dir / "short.txt").native() + std::string(1, '\0') + ".bak",
       "Failed to write transcript: path contains a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = h.call("save_transcript",
                        json::to_text(json::Value(json::Object{{"filePath", c.path}, {"content", "new"}})));
    EXPECT_EQ(reply, c.reply.empty() ? ok("null") : err(c.reply));
  }
  EXPECT_TRUE(fs::is_fifo(dir / "pipe.txt"));
  EXPECT_EQ(fs::read_symlink(dir / "null.txt"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(dir / "link.txt"), "elsewhere/real.txt");
  // The new text went through the link into the file it points to.
  EXPECT_EQ(read_bytes(dir / "elsewhere" / "real.txt"), "new");
  // The name that a C call would see in the last path, which ends for it at the NUL.
  EXPECT_FALSE(fs::exists(dir / "short.txt"));
  // Counts the entries up to the end iterator. Only real.txt may be there; a temporary file left
  // beside it would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "elsewhere"), fs::directory_iterator()), 1);
}

// A write cut short (here by the file size limit) leaves the old file whole
// and no temporary file beside it.
TEST(SaveTranscript, AFailedWriteKeepsTheOldFile) {
  quorvel::testing::TempDir dir("save-transcript");
  std::ofstream(dir / "t.txt") << "kept";
  testing::DispatchHarness h;
  struct rlimit previous {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  // By default SIGXFSZ ends a process that writes past the limit. With the signal ignored the
  // write fails with an error instead, which the command can report.
  auto previous_handler = signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // extra rights.
  struct rlimit small = previous;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // 65536 bytes against a limit of 1024, so the write cannot complete.
  auto reply = h.call("save_transcript", save_payload(dir / "t.txt", std::string(64 * 1024, 'a')));
  // Restored before the checks, as both settings hold for the whole process. The limit goes first,
  // so that no write can raise the signal once its old handler is back.
  setrlimit(RLIMIT_FSIZE, &previous);
  signal(SIGXFSZ, previous_handler);
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.body.starts_with("Failed to write transcript: ")) << reply.body;
  EXPECT_EQ(read_bytes(dir / "t.txt"), "kept");
  // t.txt alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DeviceListing, DevicesAndThePermissionProbe) {
  testing::DispatchHarness h;
  {
    quorvel::testing::FakeAudioHosts::Script script;
    script.windows.endpoints = {quorvel::testing::fake_input("Mic"), quorvel::testing::fake_output("Speakers")};
    script.default_host = script.windows;
    // Index 0 is Mic. The default host started as a copy of the Windows one, so it has the same
    // two endpoints.
    script.default_host.default_input = 0;
    quorvel::testing::ScopedFakeAudioHosts hosts(script);
    // The output comes first although the script lists the input first.
    EXPECT_EQ(h.call("get_audio_devices"),
              ok(R"([{"name":"Speakers","device_type":"Output"},{"name":"Mic","device_type":"Input"}])"));
    EXPECT_EQ(h.call("trigger_microphone_permission"), ok("true"));
  }
  // The first script ended with its scope. Without devices the list is empty rather than an error,
  // and the probe answers false.
  quorvel::testing::ScopedFakeAudioHosts none;
  EXPECT_EQ(h.call("get_audio_devices"), ok("[]"));
  EXPECT_EQ(h.call("trigger_microphone_permission"), ok("false"));
}

TEST(LevelMonitoringCommands, FlagFollowsStartAndStop) {
  testing::DispatchHarness h;
  // Events may arrive on another thread while the test reads, so both sides take this lock.
  std::mutex mutex;
  std::vector<std::string> levels;
  h.handle().listen("audio-levels", [&](const std::string& payload) {
    std::lock_guard lock(mutex);
    levels.push_back(payload);
  });
  // Returns a copy made under the lock, so the caller can look at it without holding the lock.
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return levels;
  };
  EXPECT_EQ(h.call("is_audio_level_monitoring"), ok("false"));
  // Opened before monitoring starts, because the line logged at the start is looked for later.
  log::ScopedCapture logs;
  // The x delimiter is needed: the text holds a parenthesis followed by a quote, which would end a
  // plain raw string early.
  EXPECT_EQ(h.call("start_audio_level_monitoring", R"x({"deviceNames":["Mic (input)","Speakers"]})x"), ok("null"));
  // Gives the task time to run, so the next check shows that the flag stays set and not merely
  // that it was set at the start.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(h.call("is_audio_level_monitoring"), ok("true"));
  // Fatal on failure, as front() below needs at least one event.
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return !seen().empty(); }));
  EXPECT_NE(seen().front().find(R"("device_name":"Speakers")"), std::string::npos) << seen().front();
  EXPECT_TRUE(logged(logs, R"x(Starting audio level monitoring for devices: ["Mic (input)", "Speakers"])x"));
  EXPECT_EQ(h.call("stop_audio_level_monitoring"), ok("null"));
  EXPECT_EQ(h.call("is_audio_level_monitoring"), ok("false"));
  // The flag is down once stop has replied, but the task may end a little later, so its last line
  // is waited for.
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return logs->contains("Audio level monitoring task ended"); }));
  // An empty device list is accepted and still raises the flag.
  EXPECT_EQ(h.call("start_audio_level_monitoring", R"({"deviceNames":[]})"), ok("null"));
  EXPECT_EQ(h.call("is_audio_level_monitoring"), ok("true"));
  EXPECT_EQ(h.call("stop_audio_level_monitoring"), ok("null"));
  // Stopping when nothing runs succeeds too.
  EXPECT_EQ(h.call("stop_audio_level_monitoring"), ok("null"));
  EXPECT_TRUE(logged(logs, "Stopping audio level monitoring"));
  EXPECT_TRUE(logged(logs, "Stopping simplified audio level monitoring"));
  // Both loops gone before the process may end under them.
  EXPECT_TRUE(quorvel::testing::wait_until([&] {
    // The capture still holds the first run's line, so two must be found. Each search starts one
    // character after the last match, which keeps the same line from being counted twice.
    const std::string text = logs->text();
    std::size_t ended = 0;
    for (auto at = text.find("Audio level monitoring task ended"); at != std::string::npos;
         at = text.find("Audio level monitoring task ended", at + 1))
      ++ended;
    return ended >= 2;
  }));
  // Device names must be strings; a number makes the call fail.
  EXPECT_FALSE(h.call("start_audio_level_monitoring", R"({"deviceNames":[1]})").ok);
}

TEST(LanguagePreference, IsOnlyLogged) {
  testing::DispatchHarness h;
  log::ScopedCapture logs;
  // The empty string is answered like "de": the command does not check the language.
  for (const char* language : {"de", ""}) {
    EXPECT_EQ(h.call("set_language_preference", json::to_text(json::Value(json::Object{{"language", language}}))),
              ok("null"));
    EXPECT_TRUE(logged(logs, std::string("Setting language preference to: ") + language));
  }
}

}  // namespace
}  // namespace quorvel::shell
