// The real program's tray on a desktop bus: inside a private session bus,
// with the test as the panel's watcher and a private PulseAudio to record
// from, the menu follows recordings driven through tools/ipc, and the
// menu's "Quit" ends the program.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/vad.h"
#include "json/json.h"
#include "platform/keychain.h"
#include "shell/tray_fixture.h"
#include "support/ipc_program.h"
#include "support/private_session.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/tray_bus.h"
#include "support/wait.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::IpcProgram;
using quorvel::testing::PulseServer;
using quorvel::testing::TrayClient;
using quorvel::testing::TrayWatcher;
using quorvel::testing::wait_until;
using quorvel::shell::testing::desktop_labels;

// Both tests ask this one object which side they are on. Outside the session the runner works and
// the real test skips; inside it is the reverse, so the inner run cannot start a further one.
constexpr quorvel::testing::PrivateSession kSession{"QUORVEL_TEST_TRAY_PROGRAM_SESSION"};
using Reply = std::pair<int, std::string>;


// The filter "TrayProgram.*" needs the dot right after "TrayProgram", so it picks the test below
// and not this one.
TEST(TrayProgramRunner, RunsInsideASessionBus) {
  if (kSession.inside()) GTEST_SKIP() << "this is the inner run";
  // A recording's stop merges its audio: slow on a loaded machine.
  kSession.run("TrayProgram.*", {}, 600s);
}

TEST(TrayProgram, TheMenuFollowsTheRecordingAndQuitEndsTheProgram) {
  if (!kSession.inside()) GTEST_SKIP() << "runs inside the private session of TrayProgramRunner";
  PulseServer pulse;
  ASSERT_TRUE(pulse.running()) << pulse.error();
  // A null sink plays to no device, but what is sent to it can be recorded from its monitor. The
  // remap source offers "voice.monitor" as "Desk Microphone", the name that start_recording is
  // given below with " (input)" added.
  ASSERT_TRUE(pulse.add_null_sink("voice", "Voice Line", 48000));
  ASSERT_TRUE(pulse.add_remap_source("mic", "voice.monitor", "Desk Microphone"));
  // The watcher is made before the program, so it is already on the bus when the tray looks for a
  // panel to register with.
  TrayWatcher watcher;
  quorvel::testing::TempDir home("tray-program");
  IpcProgram program(home.path(), {pulse.env().front(), {platform::kKeychainVariable, "memory"}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();

  auto registrations = watcher.wait_for_registrations(1);
  ASSERT_EQ(registrations.size(), 1u) << program.log();
  // The service name holds the program's process id and ends in 1, which ties the registration to
  // this program and to its first icon.
  EXPECT_EQ(registrations[0].service, quorvel::testing::status_notifier_item_prefix(program.pid()) + "1");
  TrayClient client(registrations[0].service);
  EXPECT_EQ(client.string_property("Title"), "Quorvel");
  EXPECT_EQ(client.string_property("Menu"), "/MenuBar");

  // Each change is a new revision, announced, with the menu of the state.
  unsigned revision = 0;
  int updates = 0;
  // Waits for the labels, then requires a revision above the last one seen. As `revision` starts
  // at 0, the first menu needs at least 1. The labels alone would not do: those after a resume
  // equal those after the start.
  const auto menu_becomes = [&](const std::vector<std::string>& head) {
    const auto expected = desktop_labels(head);
    if (!wait_until([&] { return client.labels() == expected; }, 60s)) return false;
    const unsigned now = client.layout().first;
    const bool newer = now > revision;
    revision = now;
    return newer;
  };
  // The count only has to grow, not by exactly one, as a change may be redrawn more than once. It
  // is read again at the end, so the next call waits for announcements beyond those already
  // counted.
  const auto announced = [&] {
    const bool more = wait_until([&] { return watcher.layout_updates() > updates; }, 60s);
    updates = watcher.layout_updates();
    return more;
  };
  ASSERT_TRUE(menu_becomes({"Start Recording"})) << client.labels().size() << program.log();
  // Announcements made during start-up are counted here, so they cannot pass for the one that
  // start_recording must cause.
  updates = watcher.layout_updates();

  const std::vector<std::string> recording = {"\u23F8 Pause Recording", "\u23F9 Stop Recording"};
  const std::vector<std::string> paused = {"\u25B6 Resume Recording", "\u23F9 Stop Recording"};
  const std::string start = json::to_text(
      json::Value(json::Object{{"micDeviceName", "Desk Microphone (input)"}, {"meetingName", "Tray Test"}}));
  ASSERT_EQ(program.ipc("start_recording", start), (Reply{0, "null"})) << program.log();
  EXPECT_TRUE(menu_becomes(recording)) << program.log();
  EXPECT_TRUE(announced());

  ASSERT_EQ(program.ipc("pause_recording"), (Reply{0, "null"})) << program.log();
  EXPECT_TRUE(menu_becomes(paused)) << program.log();
  EXPECT_TRUE(announced());
  ASSERT_EQ(program.ipc("resume_recording"), (Reply{0, "null"})) << program.log();
  EXPECT_TRUE(menu_becomes(recording)) << program.log();
  EXPECT_TRUE(announced());

  const fs::path save_path = home.path() / "exports" / "tray.json";
  const std::string stop = json::to_text(
      json::Value(json::Object{{"args", json::Object{{"save_path", save_path.native()}}}}));
  ASSERT_EQ(program.ipc("stop_recording", stop, 300s), (Reply{0, "null"})) << program.log();
  EXPECT_TRUE(menu_becomes({"Start Recording"})) << program.log();
  EXPECT_TRUE(announced());

  // In the menu protocol id 0 is the root, so an entry that was found has an id above 0.
  const int quit = client.id_of("Quit");
  ASSERT_GT(quit, 0);
  // The program may be gone before its answer is out.
  const std::string clicked = client.click(quit);
  // An empty answer means the click succeeded. Of the errors, only those of a peer that vanished
  // before replying are accepted.
  EXPECT_TRUE(clicked.empty() || clicked.find("NoReply") != std::string::npos ||
              clicked.find("disconnected") != std::string::npos)
      << clicked;
  // Exit code 0, the removed ipc.json and the log line together show that the program left through
  // its cleanup and was not merely cut off.
  EXPECT_EQ(program.wait_exit(60s), 0) << program.log();
  EXPECT_FALSE(fs::exists(program.data_dir() / "ipc.json"));
  EXPECT_NE(program.log().find("Application cleanup complete"), std::string::npos) << program.log();
}

}  // namespace
}  // namespace quorvel::shell
