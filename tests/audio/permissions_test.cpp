// The microphone probe on the scripted host, and the permission commands.
#include <gtest/gtest.h>

#include "audio/permissions.h"
#include "base/log.h"
#include "shell/dispatch_harness.h"
#include "support/fake_audio_host.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {

using shell::testing::ok;
using quorvel::testing::fake_input;
using quorvel::testing::FakeAudioHosts;
using quorvel::testing::ScopedFakeAudioHosts;

TEST(AudioPermission, ProbeOfTheDefaultMicrophone) {
  struct Case {
    std::string name;
    std::function<void(FakeAudioHosts::Script&)> setup;
    bool granted;
    // Streams built by the end of the probe: a failed build counts 0, while a failed play counts 1
    // because the build came before it.
    int built;
    std::string line;
  };
  // Makes a setup whose only endpoint is a working default microphone, then applies the change to
  // it, so that a case breaks a single step. The first case does without it because it must leave
  // default_input unset.
  auto mic = [](auto change) {
    return [change](FakeAudioHosts::Script& s) {
      s.default_host.endpoints = {fake_input("Mic")};
      s.default_host.default_input = 0;
      change(s.default_host.endpoints[0]);
    };
  };
  // The failures follow the order of the probe's steps: find the default, read its configuration,
  // build the stream, play it.
  const std::vector<Case> cases = {
      {"no default microphone", [](FakeAudioHosts::Script& s) { s.default_host.endpoints = {fake_input("Mic")}; },
       false, 0, "No default input device found - permission likely denied"},
      {"configuration fails", mic([](auto& e) { e.default_input = Err("no config"); }), false, 0,
       "Failed to get input config: no config - permission likely denied"},
      {"build fails", mic([](auto& e) { e.stream.build_error = "denied"; }), false, 0,
       "Failed to build input stream: denied - permission likely denied"},
      {"play fails", mic([](auto& e) { e.stream.play_error = "busy"; }), false, 1,
       "Failed to play stream: busy - permission likely denied"},
      {"granted", mic([](auto&) {}), true, 1, "Stream played successfully - permission granted"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged by an earlier case can't satisfy this one.
    log::ScopedCapture capture;
    FakeAudioHosts::Script script;
    c.setup(script);
    ScopedFakeAudioHosts hosts(script);
    // Taken before the call, so a granted probe must have lasted at least the 30 ms it was given.
    // Failing probes aren't timed.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(trigger_audio_permission({std::chrono::milliseconds(30)}), c.granted) << c.name;
    if (c.granted) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));
    }
    EXPECT_EQ(hosts.hosts().counters().streams_built.load(), c.built) << c.name;
    EXPECT_EQ(hosts.hosts().counters().streams_alive.load(), 0) << c.name << ": the stream is dropped";
    EXPECT_TRUE(logged(capture, "[trigger_audio_permission] " + c.line)) << c.name;
  }
}

// No scripted audio host is installed here. The trigger and the check answer true, while the
// request answers null.
TEST(AudioPermission, PlatformCommandsAnswerAtOnce) {
  log::ScopedCapture capture;
  shell::testing::DispatchHarness harness;
  EXPECT_EQ(harness.call("trigger_system_audio_permission_command"), ok("true"));
  EXPECT_EQ(harness.call("check_screen_recording_permission_command"), ok("true"));
  EXPECT_EQ(harness.call("request_screen_recording_permission_command"), ok("null"));
  EXPECT_TRUE(logged(capture, "System audio permissions not required on this platform"));
}

}  // namespace
}  // namespace quorvel::audio
