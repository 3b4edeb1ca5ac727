/*
 * Drives the recording manager through start, device events, reconnection, a timed capture,
 * saving, pausing and teardown, against fake audio hosts in place of real devices. Endpoints are
 * scripted first and installed as the host, then a fixture builds the manager, and a log capture
 * opens just before the step under test. Results are read from several sides: the returned value,
 * the manager's state, the host's stream counters, the captured log, emitted events and files on
 * disk. Much of the expected behaviour is pinned by exact log text, so rewording a message in the
 * manager breaks tests here.
 */
#include "audio/recording/recording_manager.h"

#include <algorithm>
#include <fstream>
#include <thread>
#include <iterator>

#include <gtest/gtest.h>

#include "audio/recording/recording_fixture.h"
#include "base/log.h"
#include "support/record_expect.h"
#include "support/wait.h"
#include "support/file_bytes.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::read_bytes;
using quorvel::testing::FakeEndpoint;
using quorvel::testing::ScopedFakeAudioHosts;
using quorvel::testing::fake_input;
using quorvel::testing::fake_output;
using quorvel::testing::wait_until;
using quorvel::audio::testing::capturing;
using quorvel::audio::testing::host_with;
using quorvel::audio::testing::input_device;
using quorvel::audio::testing::output_device;
using quorvel::audio::testing::RecordingFixture;

// Each line appears, after the one before it.
void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
  // Position just past the last match; each search starts here, so a line that occurs only earlier
  // in the log counts as missing.
  std::size_t at = 0;
  for (const auto& line : lines) {
    auto found = log.find(line, at);
    // A fatal assertion in a void helper returns from the helper alone. The calling test carries
    // on with its own checks after a failure here.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    // Skipping the whole match means two equal entries in the list need two separate occurrences
    // in the log.
    at = found + line.size();
  }
}

TEST(RecordingManagerStart, PreparesSaverStateStreamsPipelineThenMonitor) {
  // Declared before the fixture and the manager, hence destroyed after them: the manager's streams
  // close while the fake host still exists.
  ScopedFakeAudioHosts hosts(host_with({capturing(fake_input("Mic")), capturing(fake_output("Speakers"))}));
  RecordingFixture f;
  auto manager = f.manager();
  log::ScopedCapture logs;
  auto started = manager->start(input_device("Mic"), output_device("Speakers"), true);
  ASSERT_TRUE(started) << started.error();
  // Entries are fragments, not whole lines. Several stop at an opening parenthesis or a colon
  // because what follows, such as the backend, is not pinned here.
  expect_in_order(logs->text(), {
                                    "Starting recording manager (auto_save: true)",
                                    "Initializing incremental audio saver for recording (auto-save ENABLED)",
                                    "🎙️ Starting audio streams with backend: ",
                                    "🎙️ Starting pipeline with device info:",
                                    "   Microphone: 'Mic' (",
                                    "   System Audio: 'Speakers' (",
                                    "Audio pipeline manager started with mixed audio recording",
                                    "✅ Device monitor started",
                                    "✅ Device monitoring started",
                                    "Recording manager started successfully with 2 active streams",
                                });
  EXPECT_TRUE(manager->state()->is_recording());
  EXPECT_TRUE(manager->stream_manager().has_microphone_stream());
  EXPECT_TRUE(manager->stream_manager().has_system_stream());
  auto metadata = manager->recording_saver().metadata();
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->devices.microphone, "Mic");
  EXPECT_EQ(metadata->devices.system_audio, "Speakers");
  // The streams' audio reaches the transcription channel through the pipeline.
  auto window = started->recv_for(std::chrono::seconds(20));
  // Waits up to 20 s for a first window; what it holds is not compared, just that one arrives.
  EXPECT_TRUE(window);
}

TEST(RecordingManagerStart, OutcomesByDevice) {
  // One start attempt: which devices are passed, how the endpoints are altered beforehand, and the
  // result. The error pointer selects the branch of checks, and streams is the number alive right
  // after the start returns, before the manager is destroyed.
  struct Case {
    const char* name;
    const char* mic_name;  // null: no microphone
    bool give_system;
    std::function<void(FakeEndpoint& mic, FakeEndpoint& speakers)> script;
    const char* error;  // null: success
    std::vector<std::string> logged;
    int streams;
  };
  // In the third case the system device could open, yet 0 streams are expected: a microphone
  // failure must also leave no system stream behind. The last case shows that the meeting folder
  // is created before the lack of streams is noticed, so the failed start has a folder to remove.
  const Case cases[] = {
      {"microphone only", "Mic", false, [](auto&, auto&) {}, nullptr,
       {"   System Audio: 'No System Audio' (Unknown)",
        "Recording manager started successfully with 1 active streams"},
       1},
      // The lookup falls back to the default input: that is what is recorded.
      {"a microphone name that matches nothing", "Headset", false, [](auto&, auto&) {}, nullptr,
       {"no Microphone device named 'Headset'; recording from 'Mic' instead", "🔍 Monitoring microphone: 'Mic'"}, 1},
      {"microphone fails although the system device opens", "Mic", true,
       [](FakeEndpoint& m, auto&) { m.stream.play_error = "mic busy"; }, "mic busy",
       {"❌ Failed to create microphone stream: mic busy"}, 0},
      {"neither device", nullptr, false, [](auto&, auto&) {}, "No audio streams could be created",
       {"Successfully initialized meeting folder with checkpoints"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Endpoints are made anew for each case because the script edits them; a play error set for
    // one case must not carry over to the next.
    auto mic = capturing(fake_input("Mic"));
    auto speakers = capturing(fake_output("Speakers"));
    // Has to run before host_with, which receives the endpoints as they stand at that moment.
    c.script(mic, speakers);
    auto script = host_with({mic, speakers});
    // Index 0 is the microphone, the first endpoint given to host_with. The 'Headset' case depends
    // on this default to end up recording from 'Mic'.
    script.windows.default_input = 0;
    ScopedFakeAudioHosts hosts(script);
    RecordingFixture f;
    auto manager = f.manager();
    // A separate reference to the state, since the checks at the end of the loop read it after the
    // manager has been destroyed.
    auto state = manager->state();
    log::ScopedCapture logs;
    auto started = manager->start(c.mic_name ? input_device(c.mic_name) : nullptr,
                                  c.give_system ? output_device("Speakers") : nullptr, true);
    if (c.error) {
      EXPECT_TRUE(quorvel::testing::has_error(started, c.error));
      EXPECT_FALSE(logged(logs, "Device monitoring started"));
    } else {
      EXPECT_TRUE(started) << started.error();
    }
    for (const auto& line : c.logged) EXPECT_TRUE(logged(logs, line));
    // Counted while the manager still exists, so a failed start must have closed its streams
    // itself rather than leaving that to the destructor.
    EXPECT_EQ(hosts.hosts().counters().streams_alive, c.streams);
    auto metadata = manager->recording_saver().metadata();
    if (c.error) {
      // Nothing left that would look like an interrupted recording.
      EXPECT_FALSE(metadata);
      // The parent directory has to exist, as is_empty throws on a missing path: a failed start
      // removes the meeting's folder but leaves this one.
      EXPECT_TRUE(fs::is_empty(f.recordings / "brannoc-recordings"));
    } else {
      ASSERT_TRUE(metadata);
      EXPECT_EQ(metadata->devices.microphone, "Mic");
      EXPECT_EQ(metadata->devices.system_audio, c.give_system ? std::optional<std::string>("Speakers") : std::nullopt);
      // For the 'Headset' case this shows that the state records the device really in use, not the
      // name that was asked for.
      EXPECT_EQ(manager->state()->get_microphone_device()->name, "Mic");
    }
    // A failed start leaves the state recording until the manager goes.
    EXPECT_TRUE(state->is_recording());
    // Destroying the manager is what ends the recording in the state and brings the live stream
    // count back to 0, after a success and a failure alike.
    manager.reset();
    EXPECT_FALSE(state->is_recording());
    EXPECT_EQ(hosts.hosts().counters().streams_alive, 0);
  }
}

TEST(RecordingManagerStart, AMonitorAlreadyRunningDoesNotFailTheStart) {
  ScopedFakeAudioHosts hosts(host_with({capturing(fake_input("Mic"))}));
  RecordingFixture f;
  auto manager = f.manager();
  // Starting the monitor by hand first makes the manager's own attempt during start hit one that
  // is running. That attempt is logged, and the start still succeeds.
  ASSERT_TRUE(manager->device_monitor()->start(input_device("Mic"), nullptr));
  log::ScopedCapture logs;
  auto started = manager->start(input_device("Mic"), nullptr, false);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(logged(logs, "Device monitor already running"));
  EXPECT_TRUE(logged(logs, "Recording manager started successfully with 1 active streams"));
}

TEST(RecordingManagerDevices, EventsComeOutOldestFirstThenNone) {
  ScopedFakeAudioHosts hosts(host_with({capturing(fake_input("Mic")), fake_output("Speakers")}));
  RecordingFixture f;
  auto settings = f.settings();
  // Both monitor durations are cut to 20 ms so that the disconnect and the reconnect are noticed
  // quickly enough for the waits below.
  settings.monitor = {std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
  auto manager = f.manager(settings);
  EXPECT_FALSE(manager->poll_device_event());
  log::ScopedCapture logs;
  auto transcription = manager->start(input_device("Mic"), nullptr, false);
  ASSERT_TRUE(transcription) << transcription.error();
  // The first poll sees the list appear; then the microphone goes away.
  std::optional<DeviceEvent> first;
  // Polling removes the event from the queue, so the predicate stores it as it tests it. A second
  // poll after the wait would return a later event or none.
  ASSERT_TRUE(wait_until([&] { return (first = manager->poll_device_event()).has_value(); }));
  EXPECT_EQ(debug_text(*first), "DeviceListChanged");
  {
    ScopedFakeAudioHosts gone(host_with({fake_input("Other Mic"), fake_output("Speakers")}));
    // Progress is followed through the log, not by polling, so the events pile up untouched and
    // their order can be checked in one go below.
    ASSERT_TRUE(wait_until([&] { return logs->contains("❌ Device 'Mic' (Microphone) disconnected!"); }));
    ScopedFakeAudioHosts back(host_with({fake_input("Mic"), fake_output("Speakers"), fake_output("HDMI")}));
    ASSERT_TRUE(wait_until([&] { return logs->contains("✅ Device 'Mic' reconnected after"); }));
    // Stopped before the two inner hosts are destroyed; otherwise the monitor could see the device
    // list change again and queue events that the exact comparison below does not expect.
    manager->device_monitor()->stop();
  }
  std::vector<std::string> polled;
  while (auto event = manager->poll_device_event()) polled.push_back(debug_text(*event));
  EXPECT_EQ(polled, (std::vector<std::string>{
                        R"x(DeviceDisconnected { device_name: "Mic", device_type: Microphone })x",
                        "DeviceListChanged",
                        R"x(DeviceReconnected { device_name: "Mic", device_type: Microphone })x",
                    }));
  EXPECT_FALSE(manager->poll_device_event());
}

TEST(RecordingManagerDevices, ReconnectOutcomes) {
  // One reconnect attempt made while 'Mic' and 'Speakers' are recording. The answer has three
  // forms: false when the device is not listed, true when its stream was reopened, and an error
  // when reopening failed, even if the previous stream was restored.
  struct Case {
    const char* name;
    std::string device;
    DeviceType type;
    bool swap_host;  // the previous microphone is gone from the host too
    Result<bool> answer;
    std::string mic_after;  // the state's microphone afterwards
    // Streams built by the attempt: the other kind's stream runs on. When
    // the previous microphone is gone the restore's lookup of "Mic" takes
    // "Broken Mic", the one listed name that contains it, and fails on it
    // again: two builds, both of "Broken Mic".
    int builds;
    std::string logged;
    bool recording_error;
  };
  // The first case differs from the listed 'Mic' in letter case alone and still counts as not
  // listed, with no stream built. In the fourth, the 2 builds are the failed 'Broken Mic' and then
  // 'Mic' again. The answer is the same error in the last two cases; the recording error tells
  // them apart, being set when the restore fails as well.
  const Case cases[] = {
      {"name not listed", "mic", DeviceType::Microphone, false, false, "Mic", 0,
       "❌ Device 'mic' not yet available", false},
      {"microphone reopened", "USB Mic", DeviceType::Microphone, false, true, "USB Mic", 1,
       "✅ Microphone reconnected successfully", false},
      {"system device reopened", "Speakers", DeviceType::System, false, true, "Mic", 1,
       "✅ System audio reconnected successfully", false},
      {"reopen fails: the previous stream comes back", "Broken Mic", DeviceType::Microphone, false, Err("mic busy"),
       "Mic", 2, "Reopening the stream failed: mic busy; reopening the previous device", false},
      {"reopen and restore fail", "Broken Mic", DeviceType::Microphone, true, Err("mic busy"), "Mic", 2,
       "Reopening the previous device failed: mic busy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broken = capturing(fake_input("Broken Mic"));
    // The error is set on playing, not on building, which is why a failed attempt with this device
    // still adds to the build count.
    broken.stream.play_error = "mic busy";
    ScopedFakeAudioHosts hosts(host_with({capturing(fake_input("Mic")), capturing(fake_input("USB Mic")), broken,
                                          capturing(fake_output("Speakers"))}));
    RecordingFixture f;
    auto manager = f.manager();
    auto transcription = manager->start(input_device("Mic"), output_device("Speakers"), false);
    ASSERT_TRUE(transcription) << transcription.error();
    // The name is 'Speakers' before and after a reconnect, so comparing names would prove nothing;
    // the earlier reference is kept to show that it was replaced.
    auto system_before = manager->state()->get_system_device();
    // Baseline taken after the start, so that the two streams the start built are left out of the
    // count for the attempt.
    int built = hosts.hosts().counters().streams_built;
    // An optional, so that the replacement host is installed for one case only and yet lives to
    // the end of the iteration, where its counters are still read.
    std::optional<ScopedFakeAudioHosts> swapped;
    if (c.swap_host) swapped.emplace(host_with({broken, capturing(fake_output("Speakers"))}));
    log::ScopedCapture logs;
    auto answer = manager->attempt_device_reconnect(c.device, c.type);
    EXPECT_EQ(answer, c.answer);
    EXPECT_TRUE(logged(logs, c.logged));
    // Each host keeps its own counters, so builds are summed over both. In the last case the first
    // host adds 0 and the replacement adds 2.
    auto built_now = [&] {
      return hosts.hosts().counters().streams_built + (swapped ? swapped->hosts().counters().streams_built.load() : 0);
    };
    EXPECT_EQ(built_now() - built, c.builds) << logs->text();
    auto mic = manager->state()->get_microphone_device();
    EXPECT_EQ(mic ? mic->name : "", c.mic_after);
    // The first test rules out an error and the second a plain false; dereferencing the answer of
    // an error case would not be valid.
    if (c.answer && *c.answer && c.type == DeviceType::System) {
      EXPECT_NE(manager->state()->get_system_device(), system_before);  // a fresh reference
    }
    // The microphone stream is absent just when both reopening and restoring failed. The system
    // stream must survive every case, as the next check shows.
    EXPECT_EQ(manager->stream_manager().has_microphone_stream(), !c.recording_error);
    EXPECT_TRUE(manager->stream_manager().has_system_stream());
    EXPECT_EQ(manager->state()->stream_missing(DeviceType::Microphone), c.recording_error);
    bool error_event = false;
    for (const auto& e : f.emitted()) error_event |= e.starts_with("recording-error ");
    EXPECT_EQ(error_event, c.recording_error);
    if (c.recording_error) {
      EXPECT_EQ(manager->state()->last_error(), AudioError::StreamFailed);
    }
  }
}

// The program held still, or a device suspended, while both streams run:
// each stream hands its backlog over once it is over, with its own jitter.
// Through capture, the recording's timeline and the mix, every system sample
// delivered is in the mix once, in order and in its place; a stretch the
// server dropped is silence of exactly its length, whether the server kept
// the oldest audio (PulseAudio stops writing) or the latest (pipewire-pulse
// skips its read position), and is reported; a suspension is silence of its
// length and no error, however often it comes (twelve times here, more than
// the errors that stop a recording).
TEST(RecordingManagerTimeline, DropsAndSuspensionsKeepTheSystemAudioInPlace) {
  // 960 frames every 20 ms is 48,000 frames a second, so the 250 buffers carry 5 s of sound, or
  // 240,000 samples per channel.
  constexpr std::size_t kFrames = 960, kBuffers = 250;
  // The divisor is a power of two (2^19) and the numerator stays below 512, so each value is exact
  // in a float and can be compared with ==. Neighbouring samples differ, which makes a shift by
  // one sample visible. The peak is about 0.001, and every 512th value, starting with ramp(0), is
  // 0.
  auto ramp = [](std::size_t i) { return static_cast<float>(i % 512) / (1024.0f * 512.0f); };
  struct Case {
    const char* name;
    std::vector<quorvel::testing::FakeHold> holds;
    std::vector<quorvel::testing::FakeSuspension> suspensions;
    // The stretches of the system's samples lost, and of silence inserted
    // (from, length; in samples of the input).
    std::vector<std::pair<std::size_t, std::size_t>> lost, inserted;
    int overflows;
    const char* logged;
  };
  std::vector<quorvel::testing::FakeSuspension> twelve;
  std::vector<std::pair<std::size_t, std::size_t>> twelve_gaps;
  // Suspensions begin at buffers 20, 35 and so on up to 185, all well inside the 250. Each lasts 5
  // buffers, that is 100 ms or 4,800 samples, matching the length in the expected log line.
  for (std::size_t k = 0; k < 12; ++k) {
    twelve.push_back({20 + 15 * k, 5});
    twelve_gaps.push_back({(20 + 15 * k) * kFrames, 5 * kFrames});
  }
  // The loss follows from the hold's numbers. In the first case it starts at buffer 75 + 100 = 175
  // and spans 140 - 100 = 40 buffers, or 800 ms. In the second it starts at 75 + 30 = 105 and
  // spans 140 - 30 - 3 = 107 buffers, or 2140 ms. Change a hold and the lost range and the logged
  // time must change with it.
  const Case cases[] = {
      {"the server keeps the oldest",
       {{75, 140, 100}},
       {},
       {{175 * kFrames, 40 * kFrames}},
       {},
       1,
       "⚠️ Audio buffer overflow on the System 'Speakers': the sound server dropped 800 ms"},
      {"the server keeps the latest",
       {{75, 140, 30, 3}},
       {},
       {{105 * kFrames, 107 * kFrames}},
       {},
       1,
       "⚠️ Audio buffer overflow on the System 'Speakers': the sound server dropped 2140 ms"},
      {"twelve suspensions",
       {},
       twelve,
       {},
       twelve_gaps,
       0,
       "The System 'Speakers' was suspended for 100 ms; that time is kept as silence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The microphone sounds nothing (its filters keep silence silent), so
    // the mix is the system's audio alone.
    auto mic = fake_input("Mic");
    mic.stream.buffers.assign(kBuffers, quorvel::testing::sample_bytes(std::vector<float>(2 * kFrames, 0.0f)));
    // By the same arithmetic as in the cases, 125 - 125 leaves nothing lost: the microphone's
    // backlog arrives late but whole, and it adds no overflow to the counts checked below.
    mic.stream.holds = {{75, 125, 125}};
    auto speakers = fake_output("Speakers");
    for (std::size_t b = 0; b < kBuffers; ++b) {
      std::vector<float> stereo(2 * kFrames);
      // Left and right carry the same value, so the expected mix can be written as one ramp value
      // per frame.
      for (std::size_t f = 0; f < kFrames; ++f) stereo[2 * f] = stereo[2 * f + 1] = ramp(b * kFrames + f);
      speakers.stream.buffers.push_back(quorvel::testing::sample_bytes(stereo));
    }
    speakers.stream.holds = c.holds;
    speakers.stream.suspensions = c.suspensions;
    // Time without buffers lengthens the run: 12 suspensions of 5 buffers add 60 intervals to the
    // wait below.
    std::size_t suspended = 0;
    for (const auto& s : c.suspensions) suspended += s.count;
    for (auto* endpoint : {&mic, &speakers}) {
      endpoint->stream.interval = std::chrono::milliseconds(20);
      endpoint->stream.jitter = std::chrono::milliseconds(8);
    }
    ScopedFakeAudioHosts hosts(host_with({mic, speakers}));
    RecordingFixture f;
    auto manager = f.manager();
    log::ScopedCapture logs;
    auto transcription = manager->start(input_device("Mic"), output_device("Speakers"), false);
    ASSERT_TRUE(transcription) << transcription.error();
    // Waits in units of the 20 ms interval: 335 of them, 6.7 s, without suspensions, and 395, 7.9
    // s, with the twelve. The streams must have delivered everything before the stop, or the end
    // of the ramp would be missing from the mix.
    std::this_thread::sleep_for(std::chrono::milliseconds((kBuffers + suspended + 65 + 20) * 20));
    EXPECT_TRUE(manager->state()->is_recording());
    EXPECT_EQ(manager->state()->error_count(), static_cast<std::uint32_t>(c.overflows));
    // Flushing comes before the channel is read, so that audio still held in the pipeline is part
    // of what the loop below collects.
    manager->stop_streams_with_flush();
    std::vector<float> mixed;
    while (auto window = transcription->recv_for(std::chrono::seconds(5)))
      mixed.insert(mixed.end(), window->data.begin(), window->data.end());

    // What the mix should hold from the system's first sample on.
    std::vector<float> want;
    // Here lost and inserted are indexes of the next stretch in the case's lists, which must
    // therefore be sorted by start. A lost stretch replaces samples with zeros and keeps the
    // length at 240,000; an inserted one adds to it, so the twelve suspensions give 240,000 +
    // 57,600 = 297,600.
    for (std::size_t i = 0, lost = 0, inserted = 0; i < kBuffers * kFrames; ++i) {
      // Silence goes in before sample i, which itself is still added below: a suspension delays
      // samples and loses none.
      if (inserted < c.inserted.size() && c.inserted[inserted].first == i) {
        want.insert(want.end(), c.inserted[inserted++].second, 0.0f);
      }
      const bool gone = lost < c.lost.size() && i >= c.lost[lost].first;
      // Moves on at the last sample of the stretch, after gone was worked out, so that sample is
      // still silent. In the first case the stretch runs from 168,000 to 206,399.
      if (gone && i + 1 == c.lost[lost].first + c.lost[lost].second) ++lost;
      want.push_back(gone ? 0.0f : ramp(i));
    }
    // The mix may open with silence of unknown length before the system's audio, so the comparison
    // is lined up on the first sample that is not 0.
    auto first = std::find_if(mixed.begin(), mixed.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, mixed.end());
    ASSERT_EQ(*first, ramp(1));
    // One step back, because ramp(0) is 0 and cannot be told from the silence before it; the first
    // audible sample is number 1.
    const std::size_t at = static_cast<std::size_t>(first - mixed.begin()) - 1;
    // Guards the indexing below, and fails if the end of the system's audio never came through.
    // Extra samples after it are allowed.
    ASSERT_GE(mixed.size(), at + want.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (mixed[at + i] == want[i]) continue;
      // Reports the first mismatch alone; a shifted mix could otherwise print hundreds of
      // thousands of failures. The total is checked after the loop.
      if (wrong++ == 0) ADD_FAILURE() << "mixed sample " << i << " holds " << mixed[at + i] << ", not " << want[i];
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(logs->contains(c.logged)) << logs->text();
    const auto emitted = f.emitted();
    EXPECT_EQ(std::count(emitted.begin(), emitted.end(), "recording-error \"Audio buffer overflow\""), c.overflows);
  }
}

TEST(RecordingManagerSave, DurationIsWhatTheStopMeasured) {
  ScopedFakeAudioHosts hosts(host_with({capturing(fake_input("Mic"))}));
  RecordingFixture f;
  auto manager = f.manager();
  auto transcription = manager->start(input_device("Mic"), nullptr, true);
  ASSERT_TRUE(transcription) << transcription.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Read while the recording is still active, then handed to the save unchanged. The log line and
  // the metadata file must both show this very value, not one worked out again after the stop.
  auto measured = manager->state()->get_active_recording_duration();
  ASSERT_TRUE(measured);
  manager->stop_streams_with_flush();
  // Opened after the stop, so the lines checked below can come from the save alone.
  log::ScopedCapture logs;
  auto saved = manager->save_recording(f.harness.handle(), measured);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(logged(logs, quorvel::format("Recording duration from state: Some({})s", *measured)));
  EXPECT_TRUE(logged(logs, "Recording saved successfully to: "));
  auto folder = manager->recording_saver().meeting_folder();
  ASSERT_TRUE(folder);
  EXPECT_NE(read_bytes(*folder / "metadata.json").find(quorvel::format("\"duration_seconds\": {}", *measured)),
            std::string::npos)
      << read_bytes(*folder / "metadata.json");
}

TEST(RecordingManagerSave, NoDurationWhenTheStateNeverStarted) {
  RecordingFixture f;
  auto manager = f.manager();
  // Raised before the save so that messages at debug level can reach the capture too.
  log::set_max_level(log::Level::Debug);
  log::ScopedCapture logs;
  auto saved = manager->save_recording(f.harness.handle(), std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  // 'Nones' is the word None followed by the unit s, the counterpart of 'Some(...)s' in the test
  // above. Saving with nothing recorded is still a success.
  EXPECT_TRUE(logged(logs, "Recording duration from state: Nones"));
  EXPECT_TRUE(logged(logs, "Recording not saved (auto-save disabled or no audio data)"));
  EXPECT_TRUE(logged(logs, "Recording save operation completed"));
}

TEST(RecordingManagerLifecycle, DestroyingAnIdleManagerOnlyCleansTheState) {
  ScopedFakeAudioHosts hosts(host_with({capturing(fake_input("Mic"))}));
  RecordingFixture f;
  auto manager = f.manager();
  auto state = manager->state();
  // Set straight on the state without a start, which gives the destructor something to clear
  // although no stream was ever built.
  state->set_microphone_device(input_device("Mic"));
  manager.reset();
  EXPECT_FALSE(state->get_microphone_device());
  EXPECT_EQ(hosts.hosts().counters().streams_built, 0);
}

TEST(RecordingManagerLifecycle, PauseAndResumePassTheStateOn) {
  RecordingFixture f;
  auto manager = f.manager();
  EXPECT_EQ(manager->pause_recording(), Err("Cannot pause when not recording"));
  // Starts the state directly, so pausing and resuming can be tested with no host, streams or
  // pipeline. The refusal above had to be checked before this call.
  manager->state()->start();
  EXPECT_TRUE(manager->pause_recording());
  EXPECT_TRUE(manager->state()->is_paused());
  EXPECT_TRUE(manager->resume_recording());
  EXPECT_FALSE(manager->state()->is_paused());
}

}  // namespace
}  // namespace quorvel::audio
