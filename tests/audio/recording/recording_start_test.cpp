/*
 * Starts recordings through the command dispatcher on scripted fake audio devices, then compares
 * the reply, the emitted event and the state the start left behind. The recording manager, the
 * recording flag and the listener id are globals shared by the tests, so each case sets up its own
 * hosts and fixture. Tests that put changed settings into a second harness end the recording on
 * that harness themselves. The last test leaves the start commands aside and feeds transcript
 * events straight to a listener attached to a saver.
 */
#include <stdlib.h>
#include <time.h>

#include <thread>

#include <gtest/gtest.h>

#include "audio/recording/common.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_start_fixture.h"
#include "base/log.h"
#include "stt_engine/relay_reader.h"
#include "stt_engine/transcript_update.h"
#include "support/fake_audio_host.h"
#include "support/file_bytes.h"
#include "support/wait.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::FakeAudioHosts;
using quorvel::testing::ScopedFakeAudioHosts;
using quorvel::testing::fake_input;
using quorvel::testing::fake_output;
using quorvel::testing::wait_until;
using shell::testing::err;
using shell::testing::ok;
using quorvel::audio::testing::capturing;
using quorvel::audio::testing::RecordingStartFixture;

// The event payload when neither device is given as an argument. The labels stay generic even if a
// preferred device was used, and the system label is listed even if no system stream could be
// opened.
constexpr const char* kDefaultStarted =
    R"({"devices":["Default Microphone","Default System Audio"],"message":"Recording started successfully"})";

// "Mic" and "Headset Mic" capture, "Speakers" renders; defaults as asked.
FakeAudioHosts::Script devices(bool default_input = true, bool default_output = true) {
  FakeAudioHosts::Script script;
  // The order matters, because the defaults below are positions in this list: 0 is "Mic" and 2 is
  // "Speakers". An endpoint inserted before them would shift both.
  script.windows.endpoints = {capturing(fake_input("Mic")), capturing(fake_input("Headset Mic")),
                              capturing(fake_output("Speakers"))};
  // Left unset, the host has no default input, which is how the cases reach the "No default input
  // device found" errors.
  if (default_input) script.windows.default_input = 0;
  if (default_output) script.windows.default_output = 2;
  // Assigned after the endpoints and defaults are filled in, so that the default host has them
  // too.
  script.default_host = script.windows;
  return script;
}

// What the active recording was started with.
struct Active {
  // Empty when the recording runs without that device, or when the saver has no metadata.
  std::optional<std::string> microphone, system;
  bool system_stream = false;
  std::optional<std::string> meeting_name;
};
// Takes copies under the manager's lock, so that the tests can compare them after it is released.
// No value means that there is no recording manager, which is what a refused start must leave
// behind.
std::optional<Active> active() {
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  if (!RECORDING_MANAGER.value) return std::nullopt;
  auto& manager = *RECORDING_MANAGER.value;
  Active a;
  if (auto metadata = manager.recording_saver().metadata()) {
    a.microphone = metadata->devices.microphone;
    a.system = metadata->devices.system_audio;
  }
  a.system_stream = manager.stream_manager().has_system_stream();
  a.meeting_name = manager.recording_saver().meeting_name();
  return a;
}

// The preferred microphone and system device as JSON (a string or null).
using Preferred = std::optional<std::pair<std::string, std::string>>;
// Both strings go into the payload as they are, so a device name must bring its own JSON quotes,
// while null is passed without them.
Preferred preferences(std::string mic, std::string system) { return std::make_pair(std::move(mic), std::move(system)); }

// The folder is quoted here but the two devices are not, since they are JSON values already.
// Nothing is escaped.
std::string preferences_payload(const fs::path& folder, const std::pair<std::string, std::string>& preferred) {
  return R"({"preferences":{"save_folder":")" + folder.string() +
         R"(","auto_save":true,"file_format":"mp4","preferred_mic_device":)" + preferred.first +
         R"(,"preferred_system_device":)" + preferred.second + "}}";
}

// The cases fix the order of choice. If either device is given, the arguments alone decide, and a
// device left out is not recorded: "Headset Mic (INPUT)" alone gives no system stream although
// "Speakers" is the default output. If neither is given, the preferences are tried and then the
// defaults, except by start_recording, which fails. A missing input fails the start, while a
// missing output leaves a recording of the microphone alone.
TEST(RecordingStart, DevicesByArgumentsPreferencesAndDefaults) {
  struct Case {
    const char* name;
    FakeAudioHosts::Script host;
    // Without a value, no preferences are saved before the start.
    Preferred prefs;
    std::string command, payload;
    shell::testing::Reply reply;
    std::optional<std::string> mic, system;  // of a started recording
    std::string started;                      // the "recording-started" payload
  };
  // Completes the payload of a start with given devices. Each such case writes the text up to the
  // closing bracket of the device list, and this adds the message and the final brace.
  const std::string custom = R"(,"message":"Recording started with custom devices"})";
  const std::vector<Case> cases = {
      {"both absent: defaults", devices(), {}, "start_recording_with_devices_and_meeting", "{}", ok("null"), "Mic",
       "Speakers", kDefaultStarted},
      {"nulls are absent", devices(), {}, "start_recording_with_devices",
       R"({"micDeviceName":null,"systemDeviceName":null})", ok("null"), "Mic", "Speakers", kDefaultStarted},
      {"microphone only, suffix in any case", devices(), {}, "start_recording_with_devices_and_meeting",
       R"x({"micDeviceName":"Headset Mic (INPUT)"})x", ok("null"), "Headset Mic", std::nullopt,
       R"x({"devices":["Headset Mic (INPUT)","Default System Audio"])x" + custom},
      {"both given", devices(), {}, "start_recording_with_devices",
       R"x({"micDeviceName":"Mic (input)","systemDeviceName":" Speakers (Output)"})x", ok("null"), "Mic", "Speakers",
       R"x({"devices":["Mic (input)"," Speakers (Output)"])x" + custom},
      {"empty microphone is given", devices(), {}, "start_recording_with_devices_and_meeting",
       R"({"micDeviceName":""})", err("Invalid microphone device '': Device name cannot be empty"), {}, {}, ""},
      {"microphone without suffix", devices(), {}, "start_recording_with_devices_and_meeting",
       R"({"micDeviceName":"Mic"})",
       err("Invalid microphone device 'Mic': Device type (input/output) not specified in the name"), {}, {}, ""},
      {"system without suffix", devices(), {}, "start_recording_with_devices",
       R"x({"micDeviceName":"Mic (input)","systemDeviceName":"Speakers"})x",
       err("Invalid system device 'Speakers': Device type (input/output) not specified in the name"), {}, {}, ""},
      {"system only, no defaults looked up", devices(), {}, "start_recording_with_devices_and_meeting",
       R"x({"systemDeviceName":"Speakers (output)"})x", ok("null"), std::nullopt, "Speakers",
       R"x({"devices":["Default Microphone","Speakers (output)"])x" + custom},
      {"start_recording never falls back to defaults", devices(), {}, "start_recording", "{}",
       err("Failed to start recording: Failed to start recording: No audio streams could be created"), {}, {}, ""},
      {"no default input", devices(false, true), {}, "start_recording_with_devices_and_meeting", "{}",
       err("No microphone device available: No default input device found"), {}, {}, ""},
      {"no default output: microphone only", devices(true, false), {}, "start_recording_with_devices_and_meeting",
       "{}", ok("null"), "Mic", std::nullopt, kDefaultStarted},
      {"preferred devices", devices(), preferences(R"x("Headset Mic (input)")x", R"x("Speakers (output)")x"),
       "start_recording_with_devices_and_meeting", "{}", ok("null"), "Headset Mic", "Speakers", kDefaultStarted},
      // Passed on to the stream, whose lookup records the default: the recording names that one.
      {"a removed preferred microphone is passed on", devices(), preferences(R"x("Gone Mic (input)")x", "null"),
       "start_recording_with_devices_and_meeting", "{}", ok("null"), "Mic", "Speakers", kDefaultStarted},
      {"unparseable preferences fall back to the defaults", devices(), preferences(R"("Headset Mic")", R"("Spk")"),
       "start_recording_with_devices_and_meeting", "{}", ok("null"), "Mic", "Speakers", kDefaultStarted},
      {"unparseable preferences without defaults", devices(false, false), preferences(R"("Headset Mic")", "null"),
       "start_recording_with_devices_and_meeting", "{}",
       err("No microphone device available. Preferred device 'Headset Mic' not found, and default microphone "
           "unavailable: No default input device found"),
       {}, {}, ""},
      {"unparseable system preference, no default output", devices(true, false), preferences("null", R"("Spk")"),
       "start_recording_with_devices_and_meeting", "{}", ok("null"), "Mic", std::nullopt, kDefaultStarted},
      // A given name that matches no device records the default: the page is told that one.
      {"given names that match nothing name what is recorded", devices(), {},
       "start_recording_with_devices_and_meeting",
       R"x({"micDeviceName":"Nowhere Mic (input)","systemDeviceName":"Gone Speakers (output)"})x", ok("null"), "Mic",
       "Speakers", R"x({"devices":["Mic (input)","Speakers (output)"])x" + custom},
      {"given devices ignore the preferences", devices(), preferences(R"x("Headset Mic (input)")x", "null"),
       "start_recording", R"x({"micDeviceName":"Mic (input)"})x", ok("null"), "Mic", std::nullopt,
       R"x({"devices":["Mic (input)","Default System Audio"])x" + custom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the fixture, so it is destroyed after it: the scripted devices are still in
    // place while the fixture is torn down.
    ScopedFakeAudioHosts hosts(c.host);
    RecordingStartFixture f;
    if (c.prefs) {
      // Saved through the real command before the start, so the start under test has to find them
      // where that command puts them.
      ASSERT_EQ(f.call("set_recording_preferences", preferences_payload(f.recordings(), *c.prefs)), ok("null"));
    }
    EXPECT_EQ(f.call(c.command, c.payload), c.reply);
    auto now = active();
    // The flag has to follow the reply in both directions: a failed start must not leave it set,
    // or later starts would be refused as already in progress.
    EXPECT_EQ(IS_RECORDING.load(), c.reply.ok);
    if (!c.reply.ok) {
      EXPECT_FALSE(now);
      EXPECT_TRUE(f.emitted("recording-started").empty());
      continue;
    }
    ASSERT_TRUE(now);
    // The recorded name is the device's own, without the suffix: "Headset Mic (INPUT)" is recorded
    // as "Headset Mic".
    EXPECT_EQ(now->microphone, c.mic);
    EXPECT_EQ(now->system, c.system);
    // The metadata and the open streams must agree: a system device is named exactly when a system
    // stream exists.
    EXPECT_EQ(now->system_stream, c.system.has_value());
    EXPECT_EQ(f.emitted("recording-started"), std::vector<std::string>{c.started});
    // A successful start leaves a transcript listener registered. The lock is declared last, so it
    // is released before the fixture is destroyed.
    std::lock_guard lock(TRANSCRIPT_LISTENER_ID.mutex);
    EXPECT_TRUE(TRANSCRIPT_LISTENER_ID.value);
  }
}

// The repeated starts use valid payloads, so the refusal comes from the running recording and not
// from their arguments. The meeting name "First" and the single event show that the running
// recording was left alone.
TEST(RecordingStart, ASecondStartIsRefusedAndChangesNothing) {
  ScopedFakeAudioHosts hosts(devices());
  RecordingStartFixture f;
  ASSERT_EQ(f.call("start_recording_with_devices_and_meeting", R"({"meetingName":"First"})"), ok("null"));
  const struct {
    const char* command;
    const char* payload;
    const char* refusal;
  } again[] = {
      {"start_recording_with_devices_and_meeting", "{}", "Recording already in progress"},
      {"start_recording_with_devices", R"x({"micDeviceName":"Headset Mic (input)"})x", "Recording already in progress"},
      // Answered by its early check, before the lock.
      {"start_recording", R"x({"micDeviceName":"Mic (input)"})x", "Recording already in progress"},
  };
  for (const auto& c : again) EXPECT_EQ(f.call(c.command, c.payload), err(c.refusal)) << c.command;
  auto now = active();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->meeting_name, "First");
  EXPECT_EQ(f.emitted("recording-started").size(), 1u);
}

// Starts released together: one wins, the others wait on the lock and are
// then refused.
TEST(RecordingStart, ConcurrentStartsLeaveExactlyOneRecording) {
  ScopedFakeAudioHosts hosts(devices());
  RecordingStartFixture f;
  const struct {
    const char* command;
    const char* payload;
    const char* refusal;
  } starts[] = {
      {"start_recording_with_devices_and_meeting", R"({"meetingName":"A"})", "Recording already in progress"},
      {"start_recording_with_devices", R"x({"micDeviceName":"Mic (input)"})x", "Recording already in progress"},
      {"start_recording", R"x({"micDeviceName":"Headset Mic (input)"})x",
       "Failed to start recording: Recording already in progress"},
  };
  // Sized before the threads start, so that each one writes its own element and the vector never
  // reallocates under them.
  std::vector<shell::testing::Reply> replies(std::size(starts));
  std::vector<std::thread> callers;
  {
    // Holding the start lock keeps any of the calls from finishing early. With no recording yet,
    // start_recording gets past its early check and queues with the others, so its refusal has to
    // come from the check made under the lock.
    RecordingStartGuard held = acquire_recording_start_lock();
    for (std::size_t i = 0; i < std::size(starts); ++i)
      callers.emplace_back([&, i] { replies[i] = f.call(starts[i].command, starts[i].payload); });
    const std::size_t n = std::size(starts);
    // The lock is released after all three calls are seen waiting. Otherwise a late thread could
    // meet a finished start and get the early refusal instead.
    ASSERT_TRUE(wait_until([n] { return detail::recording_start_lock_waiters() == n; }));
  }
  // Joined after the block has released the lock; inside it, the join would wait for threads that
  // are waiting for the lock.
  for (auto& t : callers) t.join();
  int started = 0;
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    // Which call wins is left open, so each reply is judged by its own outcome. A losing
    // start_recording carries the prefix "Failed to start recording: ", which its early refusal
    // does not have.
    if (replies[i].ok) {
      EXPECT_EQ(replies[i], ok("null"));
      ++started;
    } else {
      EXPECT_EQ(replies[i], err(starts[i].refusal)) << starts[i].command;
    }
  }
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(IS_RECORDING.load());
  EXPECT_EQ(f.emitted("recording-started").size(), 1u);
}

TEST(RecordingStart, MeetingNames) {
  // In a POSIX TZ string the offset is what is added to local time to get UTC, so -2 lies east:
  // 14:05:07 UTC becomes 16-05-07 in the name.
  ASSERT_EQ(setenv("TZ", "QRV-2", 1), 0);  // two hours east of UTC
  tzset();
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1773065107));  // 2026-03-09T14:05:07Z
  EXPECT_EQ(default_meeting_name(at), "Meeting 2026-03-09_16-05-07");
  const struct {
    const char* payload;
    std::string name;
  } cases[] = {
      {R"x({"micDeviceName":"Mic (input)"})x", "Meeting 2026-03-09_16-05-07"},
      {R"({"meetingName":""})", ""},
      {R"({"meetingName":"  Weekly sync  "})", "  Weekly sync  "},
  };
  // A name left out is made from the clock, while a given one is kept as it is: the empty string
  // stays empty and the spaces around "Weekly sync" are not trimmed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ScopedFakeAudioHosts hosts(devices());
    RecordingStartFixture f;
    // This is a copy, so the clock set below reaches the start through the new harness and not
    // through the fixture.
    auto settings = *f.app().try_state<RecordingStartSettings>();
    settings.clock = [at] { return at; };
    // The fixture registered its settings first; start from a fresh state.
    shell::testing::DispatchHarness harness;
    harness.set_reply_limit(testing::kStartReplyLimit);
    harness.handle().manage(settings);
    ASSERT_EQ(harness.call("start_recording_with_devices_and_meeting", c.payload), ok("null"));
    auto now = active();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->meeting_name, c.name);
    // The recording was started on this harness, so it is ended there before the harness goes and
    // the next case starts another one.
    testing::end_recording(harness.handle());
  }
  // The time zone belongs to the whole process, so it is cleared for the tests that run after this
  // one, and tzset makes the C library read it again.
  unsetenv("TZ");
  tzset();
}

// By the time the event is sent the recording is already running, so a failure to send it is
// logged and the caller still gets success. The closing log line must appear as well, which shows
// that the start ran on to its end.
TEST(RecordingStart, AFailedStartedEventStillAnswersSuccess) {
  ScopedFakeAudioHosts hosts(devices());
  RecordingStartFixture f;
  auto settings = *f.app().try_state<RecordingStartSettings>();
  // Stands in for a window that cannot be reached; the text returned here must turn up in the log
  // line checked below.
  settings.emit_started = [](const framework::AppHandle&, const json::Value&) -> Status { return Err("window gone"); };
  shell::testing::DispatchHarness harness;
  harness.set_reply_limit(testing::kStartReplyLimit);
  harness.handle().manage(settings);
  log::ScopedCapture logs;
  EXPECT_EQ(harness.call("start_recording_with_devices_and_meeting", R"x({"micDeviceName":"Mic (input)"})x"),
            ok("null"));
  EXPECT_TRUE(IS_RECORDING.load());
  EXPECT_TRUE(active());
  EXPECT_TRUE(logged(logs, "Failed to emit recording-started: window gone"));
  EXPECT_TRUE(logged(logs, "✅ Recording started with custom devices using async-first approach"));
  testing::end_recording(harness.handle());
}

// Builds the event payload as the engine serializes it. The times and the confidence are fixed at
// values that binary floating point holds exactly, so the stored segment can be compared for
// equality. The chunk start of 9.0 differs from the audio start of 1.5, so taking one for the
// other would show.
std::string update(std::uint64_t sequence_id, const std::string& text, bool partial,
                   std::optional<std::string> speaker = std::nullopt) {
  stt_engine::TranscriptUpdate u;
  u.text = text;
  u.timestamp = "10:11:12";
  u.source = "relay";
  u.sequence_id = sequence_id;
  u.chunk_start_time = 9.0;
  u.is_partial = partial;
  u.confidence = 0.5f;
  u.audio_start_time = 1.5;
  u.audio_end_time = 2.25;
  u.duration = 0.75;
  u.speaker = std::move(speaker);
  return stt_engine::serialize_transcript_update(u);
}

// A final update is stored under "seg_" and its sequence id. Partial updates, text that is not
// JSON and JSON without the needed fields leave the segments as they were.
TEST(TranscriptListener, KeepsFinalUpdatesUntilUnregistered) {
  quorvel::testing::TempDir root("listener");
  auto saver = create_recording_saver(RecordingSaverSettings{.recordings_folder = [&] { return root.path(); }});
  ASSERT_TRUE(saver->start_saver("Sync", false));
  // The listener and the test work on the same saver, so the test can read what the listener has
  // stored.
  std::shared_ptr<RecordingSaver> shared = std::move(saver);
  shell::testing::DispatchHarness harness;
  auto app = harness.handle();
  auto id = register_transcript_listener(app, shared);
  const struct {
    std::string payload;
    // The whole list expected after the step, not just what the step adds, as the steps build on
    // one saver.
    std::vector<std::pair<std::string, std::string>> segments;  // id, text
  } steps[] = {
      {update(0, "Hello", false, "Ana"), {{"seg_0", "Hello"}}},
      {update(1, "Hel", true), {{"seg_0", "Hello"}}},
      {"not an update", {{"seg_0", "Hello"}}},
      {R"({"text":"x"})", {{"seg_0", "Hello"}}},
      {update(7, "First try", false), {{"seg_0", "Hello"}, {"seg_7", "First try"}}},
      {update(7, "Second try", false), {{"seg_0", "Hello"}, {"seg_7", "Second try"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.payload);
    // Emitting succeeds even for a payload the listener drops. There is no wait before the
    // segments are read, so the listener must have handled the event by the time this returns.
    ASSERT_TRUE(app.emit("transcript-update", step.payload));
    auto kept = shared->get_transcript_segments();
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& s : kept) seen.emplace_back(s.id, s.text);
    // Sequence id 7 comes twice, and the second text replaces the first: the list keeps two
    // entries and "seg_7" ends as "Second try".
    EXPECT_EQ(seen, step.segments);
  }
  auto kept = shared->get_transcript_segments();
  ASSERT_EQ(kept.size(), 2u);
  // The values are those set in update(): audio from 1.5 to 2.25, which lasts 0.75, with the
  // speaker passed in the first step.
  StoredTranscriptSegment first{"seg_0", "Hello", 1.5, 2.25, 0.75, "10:11:12", 0.5f, 0, "Ana"};
  EXPECT_EQ(kept[0], first);
  EXPECT_EQ(kept[1].speaker, std::nullopt);
  // The saver has not been stopped, so this shows that the file is written while updates come in,
  // with the replaced text included.
  auto file = quorvel::testing::read_bytes(*shared->meeting_folder() / "transcripts.json");
  EXPECT_NE(file.find("\"seg_7\""), std::string::npos) << file;
  EXPECT_NE(file.find("Second try"), std::string::npos) << file;

  // Once unregistered, the emit still succeeds but nobody stores the update, so the count stays at
  // two.
  app.unlisten(id);
  ASSERT_TRUE(app.emit("transcript-update", update(8, "Too late", false)));
  EXPECT_EQ(shared->get_transcript_segments().size(), 2u);
}

}  // namespace
}  // namespace quorvel::audio
