// The recording stop on the scripted audio host: its progress and events,
// its bounds, the flush handshake, overlapping stops, the shell's command
// and the exit's stop.
#include "audio/recording/recording_stop.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "audio/recording/active_recording.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/recording_start_fixture.h"
#include "base/log.h"
#include "json/json.h"
#include "shell/lib.h"
#include "stt_engine/transcript_update.h"
#include "support/fake_audio_host.h"
#include "support/file_bytes.h"
#include "support/log_expect.h"
#include "support/wait.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::wait_until;
using shell::testing::err;
using shell::testing::ok;
using quorvel::audio::testing::ActiveRecording;
using quorvel::audio::testing::mic_host;
using quorvel::audio::testing::RecordingFixture;

// Exercises the recording stop in one process with fake audio devices. A typical test makes a
// recording active, captures the log, calls `stop_recording` directly or as a command, and then
// compares the emitted events, the log and the files in the meeting folder. `briefs` shortens
// events so that their order can be compared, while `payloads_of` keeps the JSON for exact checks.
// The recording lives in process-wide slots guarded by mutexes, so tests lock those to look
// inside. Replaced control settings have to be in place before the stop begins.
constexpr const char* kStoppedMessage = "Recording stopped - frontend will save after all transcripts received";

// "progress N", "tick S" (the ticker), or the event's name.
std::string brief(const std::string& event) {
  // An event is its name, a space and its JSON payload. Without a space `find` gives npos and the
  // whole string is taken as the name.
  auto space = event.find(' ');
  std::string name = event.substr(0, space);
  if (name != "recording-shutdown-progress") return name;
  auto payload = json::parse(event.substr(space + 1));
  if (!payload) return "unparsable " + event;
  // Tested before the progress value because a tick carries both: one with 0 elapsed seconds and
  // progress 40 must read "tick 0", not "progress 40".
  if (auto* elapsed = payload->find("elapsed_seconds")) return "tick " + std::to_string(elapsed->as_u64());
  return "progress " + std::to_string(payload->find("progress")->as_u64());
}

std::vector<std::string> briefs(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(brief(e));
  return out;
}

// Returns the payloads of one event in the order they were emitted. The space added to the name
// makes the match exact, so "recording-stop" would not pick up "recording-stopped", and the extra
// 1 in the cut skips that space.
std::vector<std::string> payloads_of(const std::vector<std::string>& events, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.starts_with(name + " ")) out.push_back(e.substr(name.size() + 1));
  return out;
}

// Builds the expected "recording-stopped" payload as text. A folder or name that is absent becomes
// a JSON null, so the key is still there.
std::string stopped_payload(const std::optional<std::string>& folder, const std::optional<std::string>& name) {
  json::Value value = json::Object{{"folder_path", folder ? json::Value(*folder) : json::Value(nullptr)},
                                   {"meeting_name", name ? json::Value(*name) : json::Value(nullptr)},
                                   {"message", kStoppedMessage}};
  return json::to_text(value);
}

// The only folder the saver made under the fixture's recordings root.
std::optional<fs::path> meeting_folder_of(RecordingFixture& f) {
  // Directory order is unspecified, so taking the first entry is meaningful just while the test
  // has made a single folder.
  fs::path root = f.recordings.path() / "brannoc-recordings";
  // With an error code the iterator does not throw: a missing root gives an empty loop and the
  // caller gets nullopt, which its `ASSERT_TRUE` reports.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) return entry.path();
  return std::nullopt;
}

// Tells whether the stop has cleared the manager, the transcription task and the listener. Taking
// the three mutexes in one `scoped_lock` gives a single consistent view and avoids a deadlock over
// their order, so the caller must hold none of them.
bool slots_empty() {
  std::scoped_lock lock(RECORDING_MANAGER.mutex, TRANSCRIPTION_TASK.mutex, TRANSCRIPT_LISTENER_ID.mutex);
  return !RECORDING_MANAGER.value && !TRANSCRIPTION_TASK.value && !TRANSCRIPT_LISTENER_ID.value;
}

// Counts occurrences by restarting the search one character after each hit, so overlapping ones
// count too: "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The command takes its parameters wrapped in "args". The empty save path suits the tests that are
// not about that path.
const std::string kStopArgs = R"({"args":{"save_path":""}})";

// Takes both ways in while nothing is recording. The direct call enters the stop and finds nothing
// active; the command answers success before reaching it, which is why the two log different
// lines.
TEST(RecordingStop, NotRecordingLogsOneLineAndEmitsNothing) {
  RecordingFixture f;
  log::ScopedCapture logs;
  EXPECT_TRUE(stop_recording(f.harness.handle(), "/nowhere/x.json"));
  EXPECT_TRUE(logged(logs, "Recording was not active"));
  EXPECT_EQ(f.harness.call("stop_recording", R"({"args":{"save_path":"/nowhere/x.json"}})"), ok("null"));
  EXPECT_TRUE(logged(logs, "Recording is already stopped"));
  // The single shutdown line belongs to the direct call above; a second would mean that the
  // command had entered the stop as well.
  EXPECT_EQ(count_of(logs->text(), "🛑 Starting optimized recording shutdown"), 1u) << "the command does not run the stop";
  EXPECT_TRUE(f.emitted().empty());
  // The save path given to both calls must not have had its folder made.
  EXPECT_FALSE(fs::exists("/nowhere"));
}

// The saved duration is the active time: a pause still running at the stop
// is left out of it.
TEST(RecordingStop, WithoutTranscriptionTaskProgressesSavesAndNamesTheFolder) {
  auto hosts = mic_host();
  RecordingFixture f;
  // Taken before the recording exists, so `wall` is at least as long as the recording and can
  // serve as an upper limit for the saved duration.
  auto wall_start = std::chrono::steady_clock::now();
  std::optional<ActiveRecording> recording;
  // The null second argument leaves the recording without a transcription task, which the log line
  // about finding none confirms further down.
  recording.emplace(f.manager(), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(f.harness.call("pause_recording"), ok("null"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  log::ScopedCapture logs;
  EXPECT_EQ(f.harness.call("stop_recording", kStopArgs), ok("null"));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  auto events = f.emitted();
  // No ticks appear between 40 and 90 because there is no task to wait for. "recording-paused"
  // comes from the pause command, before the stop.
  EXPECT_EQ(briefs(events), (std::vector<std::string>{"recording-paused", "progress 20", "progress 40", "progress 90",
                                                       "recording-saved", "progress 100", "recording-stopped"}));
  auto folder = meeting_folder_of(f);
  ASSERT_TRUE(folder);
  EXPECT_EQ(payloads_of(events, "recording-stopped"), std::vector<std::string>{stopped_payload(folder->native(), "Sync")});
  EXPECT_EQ(payloads_of(events, "recording-shutdown-progress").front(),
            R"({"message":"Stopping audio capture...","progress":20,"stage":"stopping_audio"})");
  EXPECT_TRUE(logged(logs, "ℹ️ No transcription task found to wait for"));
  EXPECT_TRUE(logged(logs, "🎉 Recording stopped successfully with ZERO transcript chunks lost"));
  // Once the stop has returned, the flag and the slots must both be clear, so that a new recording
  // can begin.
  EXPECT_FALSE(IS_RECORDING.load());
  EXPECT_TRUE(slots_empty());

  auto metadata = json::parse(quorvel::testing::read_bytes(*folder / "metadata.json"));
  ASSERT_TRUE(metadata);
  auto* duration = metadata->find("duration_seconds");
  ASSERT_TRUE(duration && duration->is_number()) << json::to_text(*metadata);
  // Counted from the fake microphone's first buffer, which a loaded machine
  // may deliver well into the 300 ms before the pause.
  EXPECT_GT(duration->as_f64(), 0.0);
  // The pause slept for at least 0.4 s before the stop. With a wall time of 0.9 s, for example,
  // the saved duration may be at most 0.5 s.
  EXPECT_LE(duration->as_f64(), wall - 0.4) << "the pause is not part of the saved duration";
}

// Makes the transcription wait last until the ticker has been seen four times, then checks the
// sequence it left. The task reads the same event list that the stop writes to, so the length of
// the wait follows the ticks and not a guessed sleep.
TEST(RecordingStop, TickerCountsWholeSecondsWhileTranscriptionRuns) {
  auto hosts = mic_host();
  RecordingFixture f;
  auto ticks = [&f] {
    std::size_t n = 0;
    for (const auto& b : briefs(f.emitted())) n += b.starts_with("tick ");
    return n;
  };
  ActiveRecording recording(f.manager(), [&](runtime::Receiver<AudioChunk> rx) {
    return runtime::spawn([&ticks, rx = std::move(rx)]() mutable {
      // Returns once the audio channel has closed, so the task starts counting ticks after the
      // stop has ended the audio.
      stt_engine::drain_audio_until_closed(std::move(rx));
      (void)wait_until([&] { return ticks() >= 4; }, std::chrono::seconds(60));
    });
  });
  log::ScopedCapture logs;
  ASSERT_TRUE(stop_recording(f.harness.handle(), ""));
  auto events = briefs(f.emitted());
  ASSERT_GE(events.size(), 6u);
  // Elapsed time is reported in whole seconds, so neighbouring ticks can repeat a number: ticks at
  // 0.5, 1.0, 1.5 and 2.0 seconds would read 0, 1, 1 and 2.
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 6),
            (std::vector<std::string>{"progress 20", "progress 40", "tick 0", "tick 1", "tick 1", "tick 2"}));
  // From "progress 90" onward a tick would put the page back to the transcription stage, so the
  // ticker must have ended by then.
  auto finalizing = std::find(events.begin(), events.end(), "progress 90");
  ASSERT_NE(finalizing, events.end());
  EXPECT_EQ(std::count_if(finalizing, events.end(), [](const std::string& b) { return b.starts_with("tick "); }), 0)
      << "no tick after the wait";
  // Index 2 is the first tick, after the payloads for 20 and 40. It repeats progress 40, so the
  // bar stays put while the message changes.
  EXPECT_EQ(payloads_of(f.emitted(), "recording-shutdown-progress")[2],
            R"x({"detailed":true,"elapsed_seconds":0,"message":"Processing transcripts... (0s elapsed)","progress":40,"stage":"processing_transcripts"})x");
  EXPECT_TRUE(logged(logs, "✅ ALL transcription chunks processed successfully - no data lost"));
}

// Holds the transcription task open past a shortened bound and checks that the stop finishes
// without it. The task must survive being left behind: it ends later, when the test lets it.
TEST(RecordingStop, TranscriptionPastItsBoundRunsOnDetached) {
  auto hosts = mic_host();
  RecordingFixture f;
  // Both flags are shared and captured by value because the task can outlive the stop, and a
  // reference to a local of this test could then dangle.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ActiveRecording recording(f.manager(), [&](runtime::Receiver<AudioChunk> rx) {
    return runtime::spawn([release, finished, rx = std::move(rx)]() mutable {
      stt_engine::drain_audio_until_closed(std::move(rx));
      (void)wait_until([&] { return release->load(); }, std::chrono::seconds(60));
      finished->store(true);
    });
  });
  RecordingControlSettings settings;
  settings.transcription_wait = std::chrono::milliseconds(300);
  // The interval is shortened along with the bound, so several ticks still fit into the 300 ms.
  settings.ticker_interval = std::chrono::milliseconds(50);
  set_recording_control_settings(settings);
  log::ScopedCapture logs;
  EXPECT_TRUE(stop_recording(f.harness.handle(), ""));
  // The wording is fixed: it speaks of 10 minutes although the bound in this test is 300 ms.
  EXPECT_TRUE(logged(logs,
      "⏱️ Transcription timeout (10 minutes) reached, continuing shutdown to prevent indefinite hang"));
  EXPECT_EQ(briefs(f.emitted()).back(), "recording-stopped");
  // Still false after the stop has returned, so the wait was given up rather than completed.
  EXPECT_FALSE(finished->load()) << "the task is not cancelled";
  // Lets the abandoned task end now; otherwise it would hold on until its own 60 s limit.
  release->store(true);
  EXPECT_TRUE(wait_until([&] { return finished->load(); }));
}

// An abandoned save still finishes later; the stop names what it copied first.
TEST(RecordingStop, SavePastItsBoundStillNamesTheFolder) {
  auto hosts = mic_host();
  RecordingFixture f;
  // The merge sleeps for 2 s while the save may take 100 ms, so the bound is certain to pass while
  // the merge is running.
  testing::FfmpegStandIn slow_merge(testing::kEncodeOk, std::string("sleep 2; ") + testing::kMergeOk);
  ActiveRecording recording(f.manager());
  // Gives the fake microphone time to deliver audio, so that there is something to merge.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RecordingControlSettings settings;
  settings.save_wait = std::chrono::milliseconds(100);
  set_recording_control_settings(settings);
  log::ScopedCapture logs;
  EXPECT_TRUE(stop_recording(f.harness.handle(), ""));
  EXPECT_TRUE(logged(logs, "⏱️ File I/O timeout (5 minutes) reached during save, continuing shutdown"));
  auto folder = meeting_folder_of(f);
  ASSERT_TRUE(folder);
  auto events = briefs(f.emitted());
  // "recording-saved" is missing between 90 and 100 because the save has not finished yet.
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"progress 90", "progress 100", "recording-stopped"}));
  EXPECT_EQ(payloads_of(f.emitted(), "recording-stopped"),
            std::vector<std::string>{stopped_payload(folder->native(), "Sync")});
  // The late save still emits its event, which now comes after "recording-stopped" and is
  // therefore the last in the list.
  EXPECT_TRUE(wait_until([&] { return briefs(f.emitted()).back() == "recording-saved"; }, std::chrono::seconds(60)))
      << "the abandoned save goes on";
  EXPECT_TRUE(wait_until([&] { return fs::exists(*folder / "audio.mp4"); }));
}

// A recordings folder that cannot be made fails the start before any
// capture: there is no recording whose audio would be lost at the stop.
TEST(RecordingStop, AnUnusableRecordingsFolderLeavesNothingToStop) {
  auto hosts = mic_host();
  RecordingFixture f;
  auto settings = f.settings();
  fs::path blocked = f.recordings.path() / "a-file";
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // start looks at it.
  std::ofstream(blocked) << "x";
  // The folder lies beneath a regular file, so making it fails with "Not a directory", which is
  // error 20 on Linux.
  settings.saver.recordings_folder = [blocked] { return blocked / "recordings"; };
  auto manager = f.manager(settings);
  auto started = manager->start(quorvel::audio::testing::input_device("Mic"), nullptr, true);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Cannot create the meeting folder in " + (blocked / "recordings").native() +
                                 ": Not a directory (os error 20)");
  // The failed start must leave neither a recording state nor an open microphone stream behind.
  EXPECT_FALSE(manager->state()->is_recording());
  EXPECT_FALSE(manager->stream_manager().has_microphone_stream());
}

// Audio the meeting folder refuses until the stop: the stop names where it
// went instead, in its error and as the folder "recording-stopped" gives the
// front end to save the meeting with, and nothing calls the recording saved.
TEST(RecordingStop, AudioKeptOutsideTheMeetingFolderIsTheStopsError) {
  auto hosts = mic_host();
  RecordingFixture f;
  quorvel::audio::testing::FfmpegStandIn refuses_meeting_folder(
      std::string(R"(case "$last" in *brannoc-recordings*) exit 1;; esac; cat > "$dir/stdin.$n"; )") +
      quorvel::audio::testing::kRunRealOnKeptInput);
  ActiveRecording recording(f.manager());
  // Past the first (failed) 1 s checkpoint.
  auto slot = [] {
    // The manager's mutex is held just long enough to fetch the slot. Holding it through the wait
    // below would keep the rest of the recording code from the manager.
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    return RECORDING_MANAGER.value->recording_saver().incremental_saver();
  }();
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(slot->mutex);
        // At 48 kHz, 48,000 samples are one second. More than that still pending shows that the
        // failed checkpoint kept its samples for a later attempt.
        return slot->saver.pending_samples() > 48'000;
      },
      std::chrono::seconds(60)));
  auto stopped = stop_recording(f.harness.handle(), "");
  ASSERT_FALSE(stopped);
  const std::string kept = (f.recordings / "unsaved-recordings").native();
  EXPECT_NE(stopped.error().find("; it was saved to " + kept + "/Sync_"), std::string::npos) << stopped.error();
  const auto events = f.emitted();
  // Audio kept somewhere else is not a saved meeting, so the event that says so must be absent.
  EXPECT_TRUE(payloads_of(events, "recording-saved").empty());
  const auto stopped_events = payloads_of(events, "recording-stopped");
  ASSERT_EQ(stopped_events.size(), 1u);
  auto payload = json::parse(stopped_events.front());
  ASSERT_TRUE(payload && payload->find("folder_path") && payload->find("folder_path")->is_string())
      << stopped_events.front();
  const std::string folder = payload->find("folder_path")->as_string();
  EXPECT_TRUE(folder.starts_with(kept + "/Sync_")) << folder;
  // The error and the event must name the same place: for a folder F the error ends in "; it was
  // saved to F/audio.mp4".
  EXPECT_TRUE(stopped.error().ends_with("; it was saved to " + folder + "/audio.mp4")) << stopped.error();
  // More than one second was pending before the stop, so the fallback file must decode to more
  // than that.
  EXPECT_GT(testing::decoded_seconds(fs::path(folder) / "audio.mp4"), 1.0);
  // The page is told once, with the same text that the caller gets as the error.
  EXPECT_EQ(payloads_of(events, "recording-error"), std::vector<std::string>{json::to_text(json::Value(stopped.error()))});
  for (const auto& progress : payloads_of(events, "recording-shutdown-progress"))
    EXPECT_EQ(progress.find("Recording stopped successfully"), std::string::npos) << progress;
}

// The listener goes only after the transcription wait: an update the engine
// sends once the audio has ended still reaches "transcripts.json".
TEST(RecordingStop, FinalUpdateSentDuringTheWaitIsSaved) {
  auto hosts = mic_host();
  RecordingFixture f;
  auto app = f.harness.handle();
  stt_engine::TranscriptUpdate late;
  late.text = "Last words";
  late.timestamp = "10:11:12";
  late.source = "relay";
  // The sequence number names the saved segment: 7 is looked up below as "seg_7".
  late.sequence_id = 7;
  late.audio_start_time = 1.5;
  late.audio_end_time = 2.25;
  late.duration = 0.75;
  ActiveRecording recording(f.manager(), [&](runtime::Receiver<AudioChunk> rx) {
    return runtime::spawn([&f, app, late, rx = std::move(rx)]() mutable {
      stt_engine::drain_audio_until_closed(std::move(rx));
      // Waiting for "progress 40" places the update inside the transcription wait, after the audio
      // has closed and before the listener is removed.
      EXPECT_TRUE(wait_until([&] { return briefs(f.emitted()).back() == "progress 40"; }));
      EXPECT_TRUE(app.emit("transcript-update", stt_engine::serialize_transcript_update(late)));
    });
  });
  {
    std::scoped_lock lock(RECORDING_MANAGER.mutex, TRANSCRIPT_LISTENER_ID.mutex);
    // The listener gets the saver that the manager itself uses, so the update lands in this
    // meeting's transcript. Its id goes into the slot, where the stop finds it to remove it.
    TRANSCRIPT_LISTENER_ID.value = register_transcript_listener(app, RECORDING_MANAGER.value->shared_recording_saver());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  log::ScopedCapture logs;
  ASSERT_TRUE(stop_recording(app, ""));
  auto folder = meeting_folder_of(f);
  ASSERT_TRUE(folder);
  auto transcripts = quorvel::testing::read_bytes(*folder / "transcripts.json");
  EXPECT_NE(transcripts.find("\"seg_7\""), std::string::npos) << transcripts;
  EXPECT_NE(transcripts.find("Last words"), std::string::npos) << transcripts;
  auto text = logs->text();
  // Positions in the log stand for time: the transcription ends, then the listener goes, then the
  // final cleanup writes the files. Removing the listener earlier would lose the update.
  EXPECT_LT(text.find("✅ ALL transcription chunks processed"), text.find("✅ Transcript-update listener removed"));
  EXPECT_LT(text.find("✅ Transcript-update listener removed"), text.find("🧹 Performing final cleanup"));
  auto events = briefs(f.emitted());
  std::erase_if(events, [](const std::string& b) { return b.starts_with("tick "); });  // a slow wait may tick
  EXPECT_EQ(events, (std::vector<std::string>{"progress 20", "progress 40", "transcript-update",
                                                           "progress 90", "recording-saved", "progress 100",
                                                           "recording-stopped"}));
}

// Ends the pipeline before the stop so that its flush signals have nowhere to go. The stop must
// still succeed, and must warn about this a single time.
TEST(RecordingStop, ClosedPipelineWarnsOnceAndSkipsThePauses) {
  auto hosts = mic_host();
  RecordingFixture f;
  ActiveRecording recording(f.manager());
  {
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    // Taking the handle out of the manager lets the test end the pipeline itself, with the stop
    // request first and a bounded join after it.
    auto pipeline = RECORDING_MANAGER.value->pipeline_manager().take_pipeline_handle();
    ASSERT_TRUE(pipeline);
    pipeline->request_stop();
    ASSERT_TRUE(pipeline->join_for(std::chrono::seconds(30)));
  }
  log::ScopedCapture logs;
  EXPECT_TRUE(stop_recording(f.harness.handle(), ""));
  // One warning although a normal stop sends several signals: after the first failure the others
  // are not tried or not reported.
  EXPECT_EQ(count_of(logs->text(), "Failed to send flush signal: "), 1u) << logs->text();
  EXPECT_FALSE(logged(logs, "📤 Sent flush signal to pipeline"));
  EXPECT_TRUE(logged(logs, "🎉 Recording stopped successfully"));
}

// The four signals come as flushes #0, #0, #1, #2, after the last audio,
// and none counts as audio.
TEST(RecordingStop, FlushSignalsReachThePipelineAsFlushesOnly) {
  auto hosts = mic_host();
  RecordingFixture f;
  ActiveRecording recording(f.manager());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  log::ScopedCapture logs;
  ASSERT_TRUE(stop_recording(f.harness.handle(), ""));
  std::string text = logs->text();
  // The search position moves past each hit, so the two expected "#0" lines must be two separate
  // lines and the signals must appear in this order.
  std::size_t at = 0;
  for (const char* n : {"#0", "#0", "#1", "#2"}) {
    at = text.find(std::string("📥 Received FLUSH signal ") + n + " - flushing VAD processor", at);
    ASSERT_NE(at, std::string::npos) << n << "\n" << text;
    ++at;
  }
  auto processed_after = [&](std::size_t from) {
    // Cuts out the text from "(processed " up to the closing parenthesis, looking from the given
    // position onward.
    auto p = text.find("(processed ", from);
    return text.substr(p, text.find(')', p) - p);
  };
  auto first_flush = text.find("📥 Received FLUSH signal #0");
  auto closed = text.find("Audio pipeline: sender closed after processing ");
  ASSERT_NE(closed, std::string::npos);
  // The processed count is the same at the first flush and at the close. Had a flush counted as
  // audio, the later figure would be higher.
  EXPECT_EQ(processed_after(first_flush), processed_after(closed));
}

// Runs two stops at once and checks that the second waits for the first instead of saving again.
// Log lines serve as the signals between the threads, so the overlap does not hang on timing
// alone.
TEST(RecordingStop, OverlappingStopsSaveAndAnnounceOnce) {
  auto hosts = mic_host();
  RecordingFixture f;
  // The merge sleeps for 1 s, which keeps the first stop busy while the second arrives.
  testing::FfmpegStandIn slow_merge(testing::kEncodeOk, std::string("sleep 1; ") + testing::kMergeOk);
  ActiveRecording recording(f.manager());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  log::ScopedCapture logs;
  auto app = f.harness.handle();
  auto first = runtime::spawn([app] { return stop_recording(app, ""); });
  // The second stop is launched after the first has reached its flush, so it is clear which of
  // them does the work.
  ASSERT_TRUE(wait_until([&] { return logs->contains("🚀 Using FORCE FLUSH"); }));
  auto second = runtime::spawn([app] { return stop_recording(app, ""); });
  ASSERT_TRUE(wait_until([&] { return logs->contains("Another stop is already running; waiting for it to finish"); }));
  EXPECT_TRUE(IS_RECORDING.load()) << "no new start while the first stop saves";
  // The second stop is joined first on purpose: when it has answered, the first one's success line
  // must already be in the log.
  auto second_answer = second.join_for(std::chrono::seconds(60));
  ASSERT_TRUE(second_answer);
  EXPECT_TRUE(*second_answer);
  EXPECT_TRUE(logged(logs, "🎉 Recording stopped successfully")) << "the second stop answers after the first";
  EXPECT_TRUE(*first.join());
  auto events = f.emitted();
  // Both stops succeed, yet the page hears of one stop and one save.
  ASSERT_EQ(payloads_of(events, "recording-stopped").size(), 1u);
  EXPECT_EQ(payloads_of(events, "recording-saved").size(), 1u);
  auto folder = meeting_folder_of(f);
  ASSERT_TRUE(folder);
  EXPECT_EQ(payloads_of(events, "recording-stopped")[0], stopped_payload(folder->native(), "Sync"));
}

// Makes the last event of the stop fail and checks that the failure becomes the command's answer.
// By then the save and the cleanup are done, so the recording must be over all the same.
TEST(RecordingStop, FailedStoppedEventIsTheAnswer) {
  auto hosts = mic_host();
  RecordingFixture f;
  ActiveRecording recording(f.manager());
  RecordingControlSettings settings;
  settings.emit = [](const framework::AppHandle& app, std::string_view event, const json::Value& payload) -> Status {
    // Just this event fails; the others go through the normal emitter, so the rest of the stop
    // behaves as usual.
    if (event == "recording-stopped") return Err("window gone");
    return app.emit_value(event, payload);
  };
  set_recording_control_settings(settings);
  log::ScopedCapture logs;
  // The command puts its own prefix before the emitter's error, and the log line below has a
  // different one.
  EXPECT_EQ(f.harness.call("stop_recording", kStopArgs), err("Failed to stop recording: window gone"));
  EXPECT_TRUE(logged(logs, "Failed to stop audio recording: window gone"));
  EXPECT_FALSE(logged(logs, "🎉"));
  // The error must not leave the program believing that it still records, as that would block the
  // next start.
  EXPECT_FALSE(IS_RECORDING.load());
  EXPECT_TRUE(slots_empty());
  // The refused event never reached the list, so the last progress event is the final entry.
  EXPECT_EQ(briefs(f.emitted()).back(), "progress 100");
}

// The save path only has its folder made; one that cannot be made does not
// turn the completed stop into an error.
TEST(StopRecordingCommand, SavePathFolder) {
  auto hosts = mic_host();
  RecordingFixture f;
  fs::path base = f.recordings.path() / "saves";
  fs::create_directories(base / "there");
  // A regular file used as a parent below, so the last case cannot have its folder made.
  std::ofstream(base / "file") << "x";
  // Each row gives a save path, the folder expected afterwards, and whether the log should mention
  // creating one and failing at it. An existing folder and a bare file name need no work, so
  // neither line appears; the path beneath the file logs both.
  const struct {
    std::string save_path;
    std::optional<fs::path> created;
    bool creating_line;
    bool failure_line;
  } cases[] = {
      {(base / "there" / "t.json").native(), base / "there", false, false},
      {(base / "new" / "deep" / "t.json").native(), base / "new" / "deep", true, false},
      {"t.json", std::nullopt, false, false},
      {(base / "file" / "sub" / "t.json").native(), std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    // A fresh recording for each row, because the stop at the end of the previous one has used it
    // up.
    ActiveRecording recording(f.manager());
    log::ScopedCapture logs;
    json::Value args = json::Object{{"args", json::Object{{"save_path", c.save_path}}}};
    // The answer is success in the failing row too, since the recording itself has been stopped
    // and saved.
    EXPECT_EQ(f.harness.call("stop_recording", json::to_text(args)), ok("null")) << c.save_path;
    if (c.created) {
      EXPECT_TRUE(fs::is_directory(*c.created)) << c.save_path;
    }
    EXPECT_EQ(logs->contains("Creating directory: "), c.creating_line) << c.save_path;
    EXPECT_EQ(logs->contains("Failed to create save directory: "), c.failure_line) << c.save_path;
    EXPECT_FALSE(fs::exists(c.save_path)) << "nothing is written at the path itself";
  }
}

// ---- A recording that stops itself ----

const std::string kMicStart = R"x({"micDeviceName":"Mic (input)","meetingName":"Cut"})x";

// Returns a copy made under the lock, because a recording that stops itself emits from another
// thread while the test reads.
std::vector<std::string> all_events(quorvel::audio::testing::RecordingStartFixture& f) {
  std::lock_guard lock(f.events->mutex);
  return f.events->list;
}

// The events from "recording-started" on, without the ticker's.
std::vector<std::string> briefs_since_start(const std::vector<std::string>& events) {
  std::vector<std::string> out = briefs(events);
  std::erase_if(out, [](const std::string& b) { return b.starts_with("tick "); });
  // Without a "recording-started" the search gives the end, so the result is empty and the
  // comparison fails instead of reading past the list.
  auto started = std::find(out.begin(), out.end(), "recording-started");
  return std::vector<std::string>(started, out.end());
}

// Returns the first entry below the given root, or nullopt when the root is missing or empty. It
// relies on each test making one recording.
std::optional<fs::path> only_folder(const fs::path& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) return entry.path();
  return std::nullopt;
}

// A fatal stream error (the device refuses access) ends the recording as
// the user's stop would: the page hears why, the stop's progress and its
// "recording-stopped", the audio so far is saved and the status says how
// it ended; the state answers not recording and a later stop has nothing to do.
// The same when the stream fails while the start still runs: the page hears
// of the recording first and of its error after.
TEST(RecordingSelfStop, AFatalStreamErrorStopsAndSavesTheRecording) {
  struct Case {
    const char* name;
    bool error_before_started;  // the start's "recording-started" waits for the error
  };
  for (const Case c : {Case{"AfterTheStart", false}, Case{"WhileTheStartRuns", true}}) {
    SCOPED_TRACE(c.name);
    quorvel::testing::FakeEndpoint mic = quorvel::testing::fake_input("Mic");
    // Each buffer is 960 samples, 20 ms at 48 kHz, handed over every 10 ms. The 50 buffers make 1
    // s of audio in about half a second.
    mic.stream.buffers.assign(50, quorvel::testing::sample_bytes(std::vector<float>(960, 0.2f)));
    mic.stream.interval = std::chrono::milliseconds(10);
    mic.stream.error = "access denied (Access denied)";
    quorvel::testing::ScopedFakeAudioHosts hosts(quorvel::audio::testing::host_with({mic}));
    quorvel::audio::testing::RecordingStartFixture f;
    if (c.error_before_started) {
      // As on a slow machine: the stream has failed, and told it, by the
      // time the start emits "recording-started".
      f.app().try_state<RecordingStartSettings>()->emit_started = [&hosts](const framework::AppHandle& app,
                                                                           const json::Value& payload) -> Status {
        // Holds back the announcement until the stream has reported its error, which forces the
        // order that this case is about.
        EXPECT_TRUE(wait_until([&] { return hosts.hosts().counters().errors_told > 0; }, std::chrono::seconds(60)));
        return app.emit_value(kRecordingStartedEvent, payload);
      };
    }
    // Taken before the start command, so `wall` exceeds any duration that the recording can
    // honestly report.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(f.call("start_recording_with_devices_and_meeting", kMicStart), ok("null"));
    // No stop is called in this test before this point; the event must come from the recording
    // ending itself.
    ASSERT_TRUE(wait_until([&] { return !f.emitted("recording-stopped").empty(); }, std::chrono::seconds(60)));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    const std::string reason = "Recording stopped after an audio error: Microphone permission denied";
    const auto events = all_events(f);
    const auto seen = briefs(events);
    // A distance of 1 means that the first error directly follows the start, in both cases.
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "recording-error") -
                  std::find(seen.begin(), seen.end(), "recording-started"),
              1)
        << "no error before the start it belongs to";
    // There are two errors: the device's own message, then the reason why the recording stopped.
    EXPECT_EQ(briefs_since_start(events),
              (std::vector<std::string>{"recording-started", "recording-error", "recording-error", "progress 20",
                                        "progress 40", "progress 90", "recording-saved", "progress 100",
                                        "recording-stopped"}));
    EXPECT_EQ(f.emitted("recording-error"),
              (std::vector<std::string>{R"("Microphone permission denied")", json::to_text(json::Value(reason))}));
    // The closing progress carries the reason in place of the success message, so the page's last
    // status says why it ended.
    EXPECT_EQ(payloads_of(events, "recording-shutdown-progress").back(),
              json::to_text(json::Value(
                  json::Object{{"message", reason}, {"progress", std::uint64_t{100}}, {"stage", "complete"}})));
    auto folder = only_folder(f.recordings());
    ASSERT_TRUE(folder);
    EXPECT_EQ(f.emitted("recording-stopped"), std::vector<std::string>{stopped_payload(folder->native(), "Cut")});
    // The microphone gave 50 buffers of 960 samples at 48 kHz: at most one second.
    const double saved = testing::decoded_seconds(*folder / "audio.mp4");
    EXPECT_GT(saved, 0.5);
    // The slack of 1024 samples is about 0.021 s, so the limit is roughly 1.021 s.
    EXPECT_LE(saved, 1.0 + 1024.0 / 48'000);

    auto metadata = json::parse(quorvel::testing::read_bytes(*folder / "metadata.json"));
    ASSERT_TRUE(metadata);
    EXPECT_EQ(*metadata->find("status"), json::Value("stopped_on_error"));
    ASSERT_TRUE(metadata->find("duration_seconds")->is_number()) << json::to_text(*metadata);
    EXPECT_GT(metadata->find("duration_seconds")->as_f64(), 0.0);
    EXPECT_LT(metadata->find("duration_seconds")->as_f64(), wall);

    auto state = f.call("get_recording_state", "{}");
    ASSERT_TRUE(state.ok) << state.body;
    auto reply = json::parse(state.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply->find("is_recording"), json::Value(false));
    EXPECT_EQ(*reply->find("is_active"), json::Value(false));
    EXPECT_EQ(f.call("is_recording", "{}"), ok("false"));
    EXPECT_TRUE(slots_empty());
    // The later stop answers success, and the unchanged event count shows that it announced
    // nothing.
    EXPECT_EQ(f.call("stop_recording", kStopArgs), ok("null"));
    EXPECT_EQ(all_events(f).size(), events.size()) << "nothing left to stop";
  }
}

// Ten recoverable errors stop the recording the same way; the user's stop
// that comes while that stop saves waits for it and answers success without
// events of its own.
TEST(RecordingSelfStop, TenErrorsStopItAndAUserStopMeanwhileWaits) {
  auto hosts = mic_host();
  quorvel::audio::testing::RecordingStartFixture f;
  testing::FfmpegStandIn slow_merge(testing::kEncodeOk, std::string("sleep 1; ") + testing::kMergeOk);
  ASSERT_EQ(f.call("start_recording_with_devices_and_meeting", kMicStart), ok("null"));
  // The state is shared, so it can be used after the lock is released; holding the lock longer
  // would stand in the way of the stop.
  std::shared_ptr<RecordingState> state = [] {
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    return RECORDING_MANAGER.value->state();
  }();
  // Audio must have arrived before the errors do, or there might be nothing for the stop to save.
  ASSERT_TRUE(wait_until([&] { return state->has_captured_audio(); }, std::chrono::seconds(30)));
  log::ScopedCapture logs;
  // The errors are reported from a thread of their own, as a capture thread would. The lambda
  // holds its own reference to the state, which therefore lives as long as it is needed.
  std::thread capture([state] {
    for (int i = 0; i < 10; ++i) state->report_error(AudioError::DeviceDisconnected);
  });
  capture.join();
  // The cleanup line shows that the first stop has got to its save, where the 1 s merge gives the
  // user's stop time to arrive.
  ASSERT_TRUE(wait_until([&] { return logs->contains("🧹 Performing final cleanup"); }, std::chrono::seconds(60)));
  EXPECT_EQ(f.call("stop_recording", kStopArgs), ok("null"));
  EXPECT_TRUE(logged(logs, "Another stop is already running; waiting for it to finish"));
  EXPECT_TRUE(logged(logs, "🎉 Recording stopped successfully")) << "the user's stop answers after the first";

  const auto events = all_events(f);
  auto seen = briefs_since_start(events);
  // Ten reported errors plus the reason for the stop make 11.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "recording-error"), 11);
  // Compares the last seven events: the reason comes first, then one complete stop with no second
  // set from the user's call.
  EXPECT_EQ(std::vector<std::string>(seen.end() - 7, seen.end()),
            (std::vector<std::string>{"recording-error", "progress 20", "progress 40", "progress 90",
                                      "recording-saved", "progress 100", "recording-stopped"}));
  EXPECT_EQ(f.emitted("recording-error").back(),
            json::to_text(json::Value(
                "Recording stopped after too many audio errors (10); the last: Audio device was disconnected")));
  auto folder = only_folder(f.recordings());
  ASSERT_TRUE(folder);
  auto metadata = json::parse(quorvel::testing::read_bytes(*folder / "metadata.json"));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(*metadata->find("status"), json::Value("stopped_on_error"));
  EXPECT_FALSE(IS_RECORDING.load());
}

// The stop a state asks for is for its own recording: by the time it runs,
// another may be the active one, and that one goes on.
TEST(RecordingSelfStop, LeavesAnotherRecordingAlone) {
  auto hosts = mic_host();
  RecordingFixture f;
  ActiveRecording recording(f.manager());
  // This state is started but never put into the manager slot, so it stands for a recording that
  // is no longer the active one.
  auto earlier = RecordingState::create();
  earlier->start();
  log::ScopedCapture logs;
  stop_when_stopped_by_itself(f.harness.handle(), earlier);
  // One fatal error is enough to make the state ask for its stop; the recoverable kind takes ten.
  earlier->report_error(AudioError::PermissionDenied);
  // The line shows that the requested stop did run and turned back, so the checks below do not
  // pass merely because nothing had happened yet.
  ASSERT_TRUE(wait_until([&] { return logs->contains("The recording that stopped itself was already stopped"); }));
  EXPECT_TRUE(IS_RECORDING.load());
  {
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    ASSERT_TRUE(RECORDING_MANAGER.value);
    EXPECT_TRUE(RECORDING_MANAGER.value->state()->is_recording());
  }
  // The recording that goes on must not have its page told of a stop or an error that belongs to
  // another.
  EXPECT_TRUE(f.emitted().empty());
}

// Quitting while recording stops it first, with a short transcription bound,
// so the checkpoints are merged into the meeting's audio.
TEST(ExitCleanup, StopsARunningRecordingAndMergesItsAudio) {
  auto hosts = mic_host();
  RecordingFixture f;
  auto release = std::make_shared<std::atomic<bool>>(false);
  ActiveRecording recording(f.manager(), [&](runtime::Receiver<AudioChunk> rx) {
    return runtime::spawn([release, rx = std::move(rx)]() mutable {
      // The task stays busy until released, so the stop at exit cannot finish its wait before the
      // bound passes.
      stt_engine::drain_audio_until_closed(std::move(rx));
      (void)wait_until([&] { return release->load(); }, std::chrono::seconds(60));
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RecordingControlSettings settings;
  // The exit has a bound of its own. The ordinary transcription wait is left alone here, so the
  // timeout logged below comes from this one.
  settings.exit_transcription_wait = std::chrono::milliseconds(300);
  set_recording_control_settings(settings);
  log::ScopedCapture logs;
  shell::cleanup_on_exit(f.harness.handle());
  // The task is freed after the cleanup has returned, which proves that quitting did not depend on
  // it.
  release->store(true);
  EXPECT_TRUE(logged(logs, "⏱️ Transcription timeout"));
  EXPECT_FALSE(IS_RECORDING.load());
  auto folder = meeting_folder_of(f);
  ASSERT_TRUE(folder);
  // About 300 ms were recorded; asking for more than 0.2 s leaves room for a late first buffer.
  EXPECT_GT(testing::decoded_seconds(*folder / "audio.mp4"), 0.2);
  EXPECT_EQ(briefs(f.emitted()).back(), "recording-stopped");
  auto text = logs->text();
  // The recording must be finished before the sidecar is cleaned up, and the log positions show
  // that order.
  EXPECT_LT(text.find("🎉 Recording stopped successfully"), text.find("Cleaning up sidecar..."));
}

}  // namespace
}  // namespace quorvel::audio
