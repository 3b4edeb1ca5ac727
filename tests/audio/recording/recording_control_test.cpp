// Pause, resume and the status questions through the dispatcher: the
// empty-slot answers, the refusals and the times of a paused recording.
#include "audio/recording/recording_control.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "audio/recording/active_recording.h"
#include "base/log.h"
#include "json/json.h"
#include "support/wait.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using shell::testing::err;
using shell::testing::ok;
using quorvel::audio::testing::ActiveRecording;
using quorvel::audio::testing::mic_host;
using quorvel::audio::testing::RecordingFixture;

// The fixture stores an event as its name, a space and its payload. Searching with the space
// included keeps a longer name that merely begins with this one from being counted.
std::size_t count_events(RecordingFixture& f, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : f.emitted()) n += e.starts_with(name + " ");
  return n;
}

// Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. A reply that does not parse comes back as a default Value.
json::Value state_of(RecordingFixture& f) {
  auto reply = f.harness.call("get_recording_state");
  EXPECT_TRUE(reply.ok) << reply;
  auto value = json::parse(reply.body);
  EXPECT_TRUE(value) << reply;
  return value ? *value : json::Value();
}

// This is compared as text in one test, so key order and the 0.0 matter there. The total pause is
// a number even without a recording, while the other durations are null.
constexpr const char* kEmptyState =
    R"({"active_duration":null,"current_pause_duration":null,"is_active":false,"is_paused":false,"is_recording":false,"recording_duration":null,"total_pause_duration":0.0})";

// Without a recording the questions still succeed, with null, false or an empty list; only pause
// and resume are refused. The pause is logged before it is refused, and a refusal emits no event.
TEST(RecordingControl, WithoutARecording) {
  RecordingFixture f;
  log::ScopedCapture logs;
  const struct {
    std::string command;
    shell::testing::Reply reply;
  } cases[] = {
      {"get_recording_state", ok(kEmptyState)},
      {"is_recording", ok("false")},
      {"is_recording_paused", ok("false")},
      {"get_recording_meeting_name", ok("null")},
      {"get_meeting_folder_path", ok("null")},
      {"get_transcript_history", ok("[]")},
      {"pause_recording", err("No recording is currently active")},
      {"resume_recording", err("No recording is currently active")},
  };
  for (const auto& c : cases) EXPECT_EQ(f.harness.call(c.command), c.reply) << c.command;
  EXPECT_TRUE(logged(logs, "Pausing recording"));
  EXPECT_TRUE(f.emitted().empty());
}

// While a stop holds the manager, the flag still says recording and the
// slot's users see no manager.
TEST(RecordingControl, FlagSetButSlotEmpty) {
  RecordingFixture f;
  // The flag is set by hand with no manager behind it. The refusals below then name the missing
  // manager, not the missing recording, which shows that the flag is checked before the slot.
  IS_RECORDING.store(true);
  EXPECT_EQ(f.harness.call("is_recording"), ok("true"));
  EXPECT_EQ(f.harness.call("is_recording_paused"), ok("false"));
  EXPECT_EQ(f.harness.call("pause_recording"), err("No recording manager found"));
  EXPECT_EQ(f.harness.call("resume_recording"), err("No recording manager found"));
  auto expected = json::parse(kEmptyState);
  ASSERT_TRUE(expected);
  (*expected)["is_recording"] = true;
  EXPECT_EQ(state_of(f), *expected);
  // The flag is global, so it is cleared here for the tests that run after this one.
  IS_RECORDING.store(false);
}

// The steps depend on each other: each reply is right only for the state left by the step before,
// so their order must be kept.
TEST(RecordingControl, PauseAndResumeSequence) {
  auto hosts = mic_host();
  RecordingFixture f;
  ActiveRecording recording(f.manager());
  const struct {
    const char* command;
    shell::testing::Reply reply;
  } steps[] = {
      {"resume_recording", err("Recording is not paused")},
      {"pause_recording", ok("null")},
      {"pause_recording", err("Recording is already paused")},
      {"resume_recording", ok("null")},
      {"resume_recording", err("Recording is not paused")},
  };
  for (const auto& s : steps) EXPECT_EQ(f.harness.call(s.command), s.reply) << s.command;
  std::vector<std::string> events = f.emitted();
  // Five commands leave two events, because the three refused ones emit nothing.
  EXPECT_EQ(events, (std::vector<std::string>{R"(recording-paused {"message":"Recording paused"})",
                                              R"(recording-resumed {"message":"Recording resumed"})"}));
  EXPECT_EQ(f.harness.call("get_recording_meeting_name"), ok(R"("Sync")"));
  EXPECT_EQ(f.harness.call("is_recording"), ok("true"));
  // A state that stopped itself refuses both.
  {
    // Only the state inside the manager is stopped; the manager itself stays in the slot. The
    // commands therefore get as far as that state and answer with a third pair of refusals, still
    // without an event.
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    RECORDING_MANAGER.value->state()->stop();
  }
  EXPECT_EQ(f.harness.call("pause_recording"), err("Cannot pause when not recording"));
  EXPECT_EQ(f.harness.call("resume_recording"), err("Cannot resume when not recording"));
  EXPECT_EQ(f.emitted().size(), 2u);
}

// Two states taken at least 200 ms apart within one pause are compared. The pause and the whole
// recording must both grow by more than 0.15 s, while the active time may move by 0.05 s at most;
// a clock that ran on through the pause would add about 0.2 s and fail.
TEST(RecordingControl, TimesWhilePausedAndAfterResume) {
  auto hosts = mic_host();
  RecordingFixture f;
  ActiveRecording recording(f.manager());
  ASSERT_EQ(f.harness.call("pause_recording"), ok("null"));
  EXPECT_EQ(f.harness.call("is_recording_paused"), ok("true"));
  auto first = state_of(f);
  EXPECT_EQ(*first.find("is_paused"), json::Value(true));
  EXPECT_EQ(*first.find("is_active"), json::Value(false));
  // The type is asserted first because the comparisons below read this field as a number.
  ASSERT_TRUE(first.find("current_pause_duration")->is_number()) << json::to_text(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto second = state_of(f);
  EXPECT_GT(second.find("current_pause_duration")->as_f64(), first.find("current_pause_duration")->as_f64() + 0.15);
  EXPECT_GT(second.find("recording_duration")->as_f64(), first.find("recording_duration")->as_f64() + 0.15);
  EXPECT_NEAR(second.find("active_duration")->as_f64(), first.find("active_duration")->as_f64(), 0.05)
      << "a pause adds no active time";
  ASSERT_EQ(f.harness.call("resume_recording"), ok("null"));
  auto resumed = state_of(f);
  EXPECT_TRUE(resumed.find("current_pause_duration")->is_null());
  // The pause began before the first state was read and outlasted the 200 ms sleep, so the total
  // must be at least 0.2 s. Resuming moves the time there and sets the current pause back to null.
  EXPECT_GE(resumed.find("total_pause_duration")->as_f64(), 0.2);
  EXPECT_EQ(*resumed.find("is_active"), json::Value(true));
  EXPECT_EQ(*resumed.find("is_recording"), json::Value(true));
}

TEST(RecordingControl, FolderPathOutsideUtf8AndHistory) {
  auto hosts = mic_host();
  RecordingFixture f;
  auto settings = f.settings();
  // The byte E9 opens a three-byte sequence in UTF-8, and nothing valid follows it, so this folder
  // name cannot go into JSON as it is.
  settings.saver.recordings_folder = [root = f.recordings.path()] { return root / "caf\xe9"; };
  ActiveRecording recording(f.manager(settings));
  auto reply = f.harness.call("get_meeting_folder_path");
  ASSERT_TRUE(reply.ok) << reply;
  auto text = json::parse(reply.body);
  ASSERT_TRUE(text && text->is_string()) << reply;
  // The bad byte comes back as EF BF BD, the UTF-8 form of the replacement character U+FFFD. Only
  // the start is compared: "Sync" is the fixture's meeting name, and the rest of the folder name
  // is not fixed here.
  EXPECT_TRUE(text->as_string().starts_with((f.recordings.path() / "caf\xEF\xBF\xBD/Sync_").native()))
      << text->as_string();
  StoredTranscriptSegment segment;
  segment.id = "seg_3";
  segment.text = "hello";
  segment.sequence_id = 3;
  {
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    // The segment goes straight into the saver, so the history reply is shown to come from there
    // without any transcription running.
    RECORDING_MANAGER.value->recording_saver().add_or_update_segment(segment);
  }
  auto history = f.harness.call("get_transcript_history");
  ASSERT_TRUE(history.ok);
  auto list = json::parse(history.body);
  ASSERT_TRUE(list && list->is_array() && list->as_array().size() == 1) << history;
  EXPECT_EQ(*list->as_array()[0].find("id"), json::Value("seg_3"));
  EXPECT_EQ(*list->as_array()[0].find("text"), json::Value("hello"));
}

// The state change stands; only the answer carries the emitter's failure.
TEST(RecordingControl, FailedEmitIsTheAnswer) {
  auto hosts = mic_host();
  RecordingFixture f;
  ActiveRecording recording(f.manager());
  RecordingControlSettings settings;
  // This emitter replaces the one that reaches the fixture's event sink, which is why the count at
  // the end is zero although both state changes took place.
  settings.emit = [](const framework::AppHandle&, std::string_view, const json::Value&) -> Status {
    return Err("window gone");
  };
  set_recording_control_settings(settings);
  EXPECT_EQ(f.harness.call("pause_recording"), err("window gone"));
  EXPECT_EQ(f.harness.call("is_recording_paused"), ok("true"));
  // Getting the emitter's error here, and not "Recording is not paused", shows that the pause
  // before it really took effect.
  EXPECT_EQ(f.harness.call("resume_recording"), err("window gone"));
  EXPECT_EQ(f.harness.call("is_recording_paused"), ok("false"));
  EXPECT_EQ(count_events(f, "recording-paused"), 0u);
}

}  // namespace
}  // namespace quorvel::audio
