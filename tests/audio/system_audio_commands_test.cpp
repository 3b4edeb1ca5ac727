// The system-audio commands through the dispatcher, on the scripted host.
#include <gtest/gtest.h>

#include "audio/system_audio_commands.h"
#include "base/log.h"
#include "shell/lib.h"
#include "shell/dispatch_harness.h"
#include "support/fake_audio_host.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {

using shell::testing::err;
using shell::testing::ok;
using quorvel::testing::fake_input;
using quorvel::testing::fake_output;
using quorvel::testing::FakeAudioHosts;
using quorvel::testing::FakeEndpoint;
using quorvel::testing::ScopedFakeAudioHosts;

// Runs commands by name through a dispatcher harness whose handle manages one detector slot. The
// listeners record the two front-end events in events_ as a short name and the JSON payload, so a
// test can compare order and content together.
class SystemAudioCommands : public ::testing::Test {
 protected:
  SystemAudioCommands() {
    harness_.handle().manage(shell::SystemAudioDetectorSlot{});
    harness_.handle().listen("system-audio-started", [this](const std::string& p) { events_.push_back("started " + p); });
    harness_.handle().listen("system-audio-stopped", [this](const std::string& p) { events_.push_back("stopped " + p); });
  }
  shell::testing::DispatchHarness harness_;
  std::vector<std::string> events_;
};

// The steps share one slot, so their order matters: a start is refused while monitoring is active,
// a stop while it is not, and a refused call leaves the state as it was.
TEST_F(SystemAudioCommands, DetectorStatesFollowStartAndStop) {
  log::ScopedCapture capture;
  struct Step {
    std::string command;
    shell::testing::Reply reply;
  };
  const std::vector<Step> steps = {
      {"get_system_audio_monitoring_status", ok("false")},
      {"stop_system_audio_monitoring", err("System audio monitoring is not active")},
      {"start_system_audio_monitoring", ok("null")},
      {"get_system_audio_monitoring_status", ok("true")},
      {"start_system_audio_monitoring", err("System audio monitoring is already active")},
      {"get_system_audio_monitoring_status", ok("true")},
      {"stop_system_audio_monitoring", ok("null")},
      {"get_system_audio_monitoring_status", ok("false")},
      {"stop_system_audio_monitoring", err("System audio monitoring is not active")},
      {"start_system_audio_monitoring", ok("null")},
  };
  for (const auto& step : steps) EXPECT_EQ(harness_.call(step.command), step.reply) << step.command;
  // One warning per detector created, and the detector never reports.
  int warnings = 0;
  for (const auto& r : capture->records()) {
    if (r.message == "System audio detection is only supported on macOS") {
      ++warnings;
      EXPECT_EQ(r.level, log::Level::Warn);
      EXPECT_EQ(r.target, "app_lib::audio::system_detector");
    }
  }
  // Two of the ten steps start successfully, the third and the last. The refused start in between
  // creates no detector and so adds no warning.
  EXPECT_EQ(warnings, 2);
  EXPECT_TRUE(events_.empty());
}

TEST_F(SystemAudioCommands, WithoutTheSlotTheFrameworkAnswersItsStateError) {
  shell::testing::DispatchHarness bare;
  auto reply = bare.call("get_system_audio_monitoring_status");
  EXPECT_FALSE(reply.ok);
  // Only the name of the missing state is looked for; the rest of the wording is left open.
  EXPECT_NE(reply.body.find("detectorState"), std::string::npos) << reply.body;
}

TEST_F(SystemAudioCommands, DevicesAndPermissionsFollowTheDefaultHost) {
  FakeEndpoint unreadable = fake_output("x");
  // A device whose name cannot be read is left out of the list; it does not fail the command.
  unreadable.name = Err("name failed");
  FakeAudioHosts::Script script;
  // This device sits on another host, so its name in an answer would show that the wrong host was
  // asked.
  script.windows.endpoints = {fake_output("Windows Only")};
  // Of these four the input and the unreadable output drop out, while the two equal names both
  // stay: duplicates are not merged.
  script.default_host.endpoints = {fake_output("Speakers"), fake_input("Mic"), unreadable, fake_output("Speakers")};
  {
    ScopedFakeAudioHosts hosts(script);
    EXPECT_EQ(harness_.call("list_system_audio_devices_command"), ok(R"(["Speakers","Speakers"])"));
    EXPECT_EQ(harness_.call("check_system_audio_permissions_command"), ok("true"));
  }
  {
    ScopedFakeAudioHosts hosts;  // enumeration works, no device at all
    EXPECT_EQ(harness_.call("list_system_audio_devices_command"), ok("[]"));
    // Permission follows from the enumeration succeeding, not from finding a device.
    EXPECT_EQ(harness_.call("check_system_audio_permissions_command"), ok("true"));
  }
  // The endpoints stay in the script, yet the error wins: listing fails with two prefixes before
  // the cause, while the permission check turns the same failure into a plain false.
  script.default_host.outputs_error = "Connection refused";
  {
    ScopedFakeAudioHosts hosts(script);
    EXPECT_EQ(harness_.call("list_system_audio_devices_command"),
              err("Failed to list system audio devices: Failed to enumerate output devices: Connection refused"));
    EXPECT_EQ(harness_.call("check_system_audio_permissions_command"), ok("false"));
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(harness_.call("start_system_audio_capture_command"),
              err("Failed to start system audio capture: System audio capture not yet implemented for this platform"));
  }
}

TEST_F(SystemAudioCommands, DetectorEventsReachTheFrontEnd) {
  log::ScopedCapture capture;
  // The handler is called directly because the detector never reports here. It sends compact JSON
  // to the front end but logs the names with a space after the comma.
  on_system_audio_event(harness_.handle(), SystemAudioStarted{{"Music", "Video Call"}});
  on_system_audio_event(harness_.handle(), SystemAudioStopped{});
  EXPECT_EQ(events_, (std::vector<std::string>{R"(started ["Music","Video Call"])", "stopped null"}));
  EXPECT_TRUE(logged(capture, R"(System audio started by apps: ["Music", "Video Call"])"));
  EXPECT_TRUE(logged(capture, "System audio stopped"));
}

}  // namespace
}  // namespace quorvel::audio
