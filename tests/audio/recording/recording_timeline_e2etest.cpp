// The recording's timeline through the real program on each private server:
// each source plays its own keyed tone (on and off in a known irregular
// pattern), and the saved audio is judged against what was played. A tone's
// rising edges in the file, set against the pattern's, give where the
// source's audio sits: a dropout, inserted silence, lost audio or a shift
// between the sources all move or break them.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "base/format.h"
#include "json/json.h"
#include "platform/process.h"
#include "support/file_bytes.h"
#include "support/program_events.h"
#include "support/pulse_server.h"
#include "support/running_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::ProgramEvents;
using quorvel::testing::PulseServer;
using quorvel::testing::RunningProgram;
using quorvel::testing::wait_until;
using quorvel::audio::testing::probe_duration_seconds;

constexpr int kRate = 48000;
constexpr double kMicTone = 440.0;
constexpr double kSystemTone = 1000.0;

// On and off in turns, starting on, each segment 150-450 ms long from a
// fixed sequence: no stretch of the pattern looks like another.
struct KeyedTone {
  std::vector<double> on_times;  // seconds into the pattern
  std::vector<double> on_lengths;

  explicit KeyedTone(double seconds) {
    std::uint32_t lcg = 12345;
    bool on = true;
    for (double t = 0; t < seconds; on = !on) {
      lcg = lcg * 1103515245u + 12345u;
      const double length = 0.15 + 0.1 * ((lcg >> 16) % 4);
      if (on) {
        on_times.push_back(t);
        on_lengths.push_back(length);
      }
      t += length;
    }
  }

  // 16-bit stereo WAV of the pattern on a tone of `freq` Hz.
  void write(const fs::path& wav, double freq) const {
    const std::size_t frames = static_cast<std::size_t>((on_times.back() + on_lengths.back()) * kRate);
    std::vector<std::int16_t> samples(frames * 2, 0);
    for (std::size_t k = 0; k < on_times.size(); ++k) {
      const auto from = static_cast<std::size_t>(on_times[k] * kRate);
      const auto to = std::min(frames, static_cast<std::size_t>((on_times[k] + on_lengths[k]) * kRate));
      for (std::size_t i = from; i < to; ++i)
        samples[2 * i] = samples[2 * i + 1] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * freq * i / kRate));
    }
    std::ofstream out(wav, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(kRate);
    u32(kRate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
  }
};

// The file as mono samples at 48 kHz.
std::vector<float> decode(const fs::path& file) {
  platform::ProcessOptions options{.program = "ffmpeg",
                                   .args = {"-nostdin", "-v", "error", "-i", file.native(), "-f", "f32le", "-ac", "1",
                                            "-ar", "48000", "-"},
                                   .stdout_mode = platform::Stdio::Pipe,
                                   .stderr_mode = platform::Stdio::Pipe};
  auto out = platform::run_process(options, "", std::chrono::seconds(120));
  if (!out || !out->status.success()) return {};
  std::vector<float> samples(out->stdout_text.size() / sizeof(float));
  std::memcpy(samples.data(), out->stdout_text.data(), samples.size() * sizeof(float));
  return samples;
}

// Where a tone is present, in 1 ms steps (10 ms windows): true where its
// energy is above a quarter of its loud level.
std::vector<bool> presence(const std::vector<float>& x, double freq) {
  constexpr std::size_t kWindow = 480, kHop = 48;
  const double c = 2 * std::cos(2 * M_PI * freq / kRate);
  std::vector<double> energy;
  for (std::size_t at = 0; at + kWindow <= x.size(); at += kHop) {
    double s1 = 0, s2 = 0;
    for (std::size_t i = at; i < at + kWindow; ++i) {
      const double s0 = x[i] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    energy.push_back(s1 * s1 + s2 * s2 - c * s1 * s2);
  }
  std::vector<double> sorted = energy;
  std::sort(sorted.begin(), sorted.end());
  const double loud = sorted.empty() ? 0 : sorted[sorted.size() * 9 / 10];
  std::vector<bool> on(energy.size());
  for (std::size_t i = 0; i < energy.size(); ++i) on[i] = energy[i] > loud / 4;
  return on;
}

struct ToneRun {
  double start, length;  // seconds in the file
};

// The stretches where the tone sounds, at least 60 ms long.
std::vector<ToneRun> runs_of(const std::vector<bool>& on) {
  std::vector<ToneRun> runs;
  for (std::size_t i = 0; i < on.size();) {
    if (!on[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < on.size() && on[end]) ++end;
    // A window's centre is 5 ms after its start.
    if (end - i >= 60) runs.push_back({(static_cast<double>(i) + 5) / 1000.0, static_cast<double>(end - i) / 1000.0});
    i = end;
  }
  return runs;
}

// How each run's start sits against the pattern: the file time less the
// pattern time of the rising edge it matches best, or none when it matches
// none within 15 ms at `offset`.
std::optional<double> matched_offset(const KeyedTone& tone, double start, double offset) {
  for (double on : tone.on_times)
    if (std::fabs(start - on - offset) < 0.015) return start - on;
  return std::nullopt;
}

// The offset that most runs share: where the pattern sits in the file.
double best_offset(const KeyedTone& tone, const std::vector<ToneRun>& runs) {
  double best = 0;
  std::size_t most = 0;
  for (std::size_t r = 0; r < std::min<std::size_t>(runs.size(), 6); ++r) {
    for (double on : tone.on_times) {
      const double offset = runs[r].start - on;
      std::size_t matched = 0;
      for (const auto& run : runs) matched += matched_offset(tone, run.start, offset).has_value();
      if (matched > most) {
        most = matched;
        best = offset;
      }
    }
  }
  return best;
}

struct Rig {
  explicit Rig(quorvel::testing::SoundServer server) : pulse(server) {
    EXPECT_TRUE(pulse.running()) << pulse.error();
    EXPECT_TRUE(pulse.add_null_sink("room", "Meeting Speakers", 48000));
    EXPECT_TRUE(pulse.add_null_sink("voice", "Voice Line", 48000));
    mic_module = pulse.add_remap_source("mic", "voice.monitor", "Desk Microphone").value_or(0);
    quorvel::testing::use_music_folder(home);
    tone.write(home / "mic.wav", kMicTone);
    tone.write(home / "system.wav", kSystemTone);
  }
  ~Rig() {
    for (auto& player : players) {
      (void)player.kill();
      (void)player.wait();
    }
  }

  // The program, with its database and its event stream.
  void launch() {
    ASSERT_TRUE(pulse.running()) << pulse.error();
    program.emplace(home, std::vector<std::pair<std::string, std::string>>{{"QUORVEL_KEYCHAIN", "memory"},
                                                                           pulse.env().front()});
    ASSERT_TRUE(program->wait_for_ipc()) << program->log();
    ASSERT_EQ(program->call("initialize_fresh_database").first, 200) << program->log();
    events.emplace(program->ipc_file());
    ASSERT_TRUE(events->wait_listening());
  }

  void play(const char* wav, const char* sink) {
    auto player = pulse.play(home / wav, sink);
    ASSERT_TRUE(player) << player.error();
    players.push_back(std::move(*player));
  }

  // The stop, then the recording's folder from "recording-stopped".
  fs::path stop(RunningProgram& program, ProgramEvents& events) {
    auto stopped = program.call("stop_recording", R"({"args":{"save_path":""}})", std::chrono::seconds(300));
    EXPECT_EQ(stopped, (std::pair<int, std::string>{200, "null"})) << program.log();
    if (!wait_until([&] { return !events.payloads("recording-stopped").empty(); })) {
      ADD_FAILURE() << "no recording-stopped event\n" << program.log();
      return {};
    }
    auto payload = json::parse(events.payloads("recording-stopped").front());
    if (!payload || !payload->find("folder_path") || !payload->find("folder_path")->is_string()) return {};
    return payload->find("folder_path")->as_string();
  }

  // The file is as long as the time the recording was active.
  void expect_active_length(const fs::path& folder) {
    auto metadata = json::parse(quorvel::testing::read_bytes(folder / "metadata.json"));
    ASSERT_TRUE(metadata && metadata->find("duration_seconds") && metadata->find("duration_seconds")->is_number());
    const double active = metadata->find("duration_seconds")->as_f64();
    EXPECT_NEAR(probe_duration_seconds(folder / "audio.mp4"), active, 0.12 + 0.001 * active);
  }

  quorvel::testing::TempDir home_dir{"recording-timeline"};
  fs::path home = home_dir.path();
  PulseServer pulse;
  std::uint32_t mic_module = 0;
  KeyedTone tone{150};
  std::vector<platform::Child> players;
  std::optional<RunningProgram> program;
  std::optional<ProgramEvents> events;  // ends before the program
};

class RecordingTimeline : public ::testing::TestWithParam<quorvel::testing::SoundServer> {};

// Held still twice for a few seconds (SIGSTOP) while the server kept both
// streams, then for 30 s, longer than it keeps them: each tone sits at one
// offset against its pattern from its first edge to the end, with no run
// that is not one of the pattern's; a loss the program reported is a gap in
// both, and the audio after it is at its time again. The system's tone
// starts right after the start answered: its first edge is in the file at
// that time, nothing before it lost.
TEST_P(RecordingTimeline, HoldsOfTheProgramKeepEachSourceOnItsTimeline) {
  Rig rig(GetParam());
  ASSERT_NO_FATAL_FAILURE(rig.launch());
  RunningProgram& program = *rig.program;
  ProgramEvents& events = *rig.events;

  rig.play("mic.wav", "voice");
  std::this_thread::sleep_for(1s);
  const auto asked = std::chrono::steady_clock::now();
  auto started = program.call("start_recording_with_devices_and_meeting",
                              R"x({"micDeviceName":"Desk Microphone (input)",)x"
                              R"x("systemDeviceName":"Meeting Speakers (output)","meetingName":"Held"})x");
  ASSERT_EQ(started.first, 200) << started.second << program.log();
  const double answer_took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  std::this_thread::sleep_for(1s);
  rig.play("system.wav", "room");

  for (auto hold : {2s, 4s, 30s}) {
    std::this_thread::sleep_for(4s);
    ASSERT_EQ(::kill(program.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(hold);
    ASSERT_EQ(::kill(program.pid(), SIGCONT), 0);
  }
  std::this_thread::sleep_for(5s);
  const fs::path folder = rig.stop(program, events);
  ASSERT_FALSE(folder.empty()) << program.log();
  rig.expect_active_length(folder);

  const auto mix = decode(folder / "audio.mp4");
  ASSERT_FALSE(mix.empty());
  const bool overflow = !events.payloads("recording-error").empty();
  for (const auto& payload : events.payloads("recording-error"))
    EXPECT_EQ(payload, "\"Audio buffer overflow\"") << program.log();

  for (double freq : {kMicTone, kSystemTone}) {
    SCOPED_TRACE(freq);
    const auto runs = runs_of(presence(mix, freq));
    ASSERT_GT(runs.size(), 40u);
    const double offset = best_offset(rig.tone, runs);
    // Runs that match no rising edge of the pattern: only where audio the
    // server dropped gave way to the tone again, mid-segment. (The
    // microphone's loudness normalisation takes its first seconds to rise,
    // so a run there can begin mid-segment too.)
    std::vector<double> unmatched;
    for (const auto& run : runs)
      if (run.start > 3.0 && !matched_offset(rig.tone, run.start, offset)) unmatched.push_back(run.start);
    std::string shown;
    for (const auto& run : runs) {
      double nearest = 1e9;
      for (double on : rig.tone.on_times)
        if (std::fabs(run.start - on - offset) < std::fabs(nearest)) nearest = run.start - on - offset;
      shown += quorvel::format(" {:.3f}{:+.3f}", run.start, nearest);
    }
    EXPECT_LE(unmatched.size(), overflow ? 1u : 0u) << "runs (start, off its edge):" << shown << "\n" << program.log();
    // Both ends of the recording are on the same offset.
    EXPECT_TRUE(matched_offset(rig.tone, runs[2].start, offset));
    EXPECT_TRUE(matched_offset(rig.tone, runs[runs.size() - 2].start, offset));
    // Every pattern segment between the first and last run is there, but
    // for a gap of lost audio.
    // (A run matches its edge within 15 ms either way, the first and last too.)
    std::size_t expected = 0;
    for (double on : rig.tone.on_times)
      expected += on + offset > runs.front().start - 0.015 && on + offset < runs.back().start + 0.015;
    if (!overflow) {
      EXPECT_EQ(runs.size(), expected);
    } else {
      EXPECT_LT(runs.size(), expected);
    }
    if (freq == kSystemTone) {
      // Its first edge: the system tone began 1 s after the answer.
      EXPECT_GE(offset, 1.0 - 0.05);
      EXPECT_LE(offset, 1.0 + answer_took + 0.4);
    }
  }
}

// Pauses take the same length out of both sources, and a reconnect of the
// microphone leaves the system's audio untouched and the microphone back in
// step with it. The monitor's news of the device's return reaches the
// front end's polling.
TEST_P(RecordingTimeline, PausesAndAReconnectKeepTheSourcesAligned) {
  Rig rig(GetParam());
  ASSERT_NO_FATAL_FAILURE(rig.launch());
  RunningProgram& program = *rig.program;
  ProgramEvents& events = *rig.events;

  rig.play("mic.wav", "voice");
  rig.play("system.wav", "room");
  auto started = program.call("start_recording_with_devices_and_meeting",
                              R"x({"micDeviceName":"Desk Microphone (input)",)x"
                              R"x("systemDeviceName":"Meeting Speakers (output)","meetingName":"Aligned"})x");
  ASSERT_EQ(started.first, 200) << started.second << program.log();
  auto active_now = [&] {
    auto state = json::parse(program.call("get_recording_state").second);
    return state && state->find("active_duration") && state->find("active_duration")->is_number()
               ? state->find("active_duration")->as_f64()
               : -1.0;
  };
  // Where the pauses join the audio before and after them: a run there is
  // cut, as either source's audio is at its own fragment's edge.
  std::vector<double> joins;
  for (auto pause : {1300ms, 700ms, 1900ms}) {
    std::this_thread::sleep_for(2500ms);
    joins.push_back(active_now());
    ASSERT_EQ(program.call("pause_recording").first, 200);
    std::this_thread::sleep_for(pause);
    ASSERT_EQ(program.call("resume_recording").first, 200);
  }
  const double resumed_at = active_now();
  std::this_thread::sleep_for(2500ms);

  // The microphone goes away and comes back; the front end polls, sees it
  // back, and reconnects it.
  ASSERT_TRUE(rig.pulse.unload_module(rig.mic_module));
  std::vector<std::string> polled;
  ASSERT_TRUE(wait_until(
      [&] {
        auto event = program.call("poll_audio_device_events");
        if (event.second.find("DeviceDisconnected") != std::string::npos) polled.push_back(event.second);
        return !polled.empty();
      },
      std::chrono::seconds(30)))
      << program.log();
  ASSERT_TRUE(rig.pulse.add_remap_source("mic", "voice.monitor", "Desk Microphone"));
  ASSERT_TRUE(wait_until(
      [&] {
        auto event = program.call("poll_audio_device_events");
        return event.second.find(R"("type":"DeviceReconnected","device_name":"Desk Microphone")") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << program.log();
  const double reconnected_at = active_now();
  EXPECT_EQ(program.call("attempt_device_reconnect", R"({"deviceName":"Desk Microphone","deviceType":"Microphone"})"),
            (std::pair<int, std::string>{200, "true"}))
      << program.log();
  std::this_thread::sleep_for(4s);
  const fs::path folder = rig.stop(program, events);
  ASSERT_FALSE(folder.empty()) << program.log();
  rig.expect_active_length(folder);

  const auto mix = decode(folder / "audio.mp4");
  const auto mic = runs_of(presence(mix, kMicTone));
  const auto system = runs_of(presence(mix, kSystemTone));
  ASSERT_GT(mic.size(), 20u);
  ASSERT_GT(system.size(), 20u);
  // The two players started together: each microphone edge has a system
  // edge a few milliseconds from it, by the same amount through every pause.
  std::vector<std::pair<double, double>> apart;  // (time, mic edge less the nearest system edge)
  for (const auto& run : mic) {
    auto nearest = std::min_element(system.begin(), system.end(), [&](const ToneRun& a, const ToneRun& b) {
      return std::fabs(a.start - run.start) < std::fabs(b.start - run.start);
    });
    apart.emplace_back(run.start, run.start - nearest->start);
  }
  ASSERT_GE(reconnected_at, 0);
  std::vector<double> before;
  for (const auto& [at, d] : apart)
    if (at < reconnected_at - 1) before.push_back(d);
  ASSERT_GT(before.size(), 10u);
  std::vector<double> sorted = before;
  std::sort(sorted.begin(), sorted.end());
  const double usual = sorted[sorted.size() / 2];
  for (const auto& [at, d] : apart) {
    // The reopened stream is placed by when its audio came: within a fragment.
    const double bound = at < reconnected_at - 1 ? 0.004 : 0.045;
    // The microphone's loudness normalisation moves its edges while it rises.
    if (at < 3.0 || std::fabs(at - reconnected_at) < 1) continue;
    if (std::any_of(joins.begin(), joins.end(), [&](double j) { return at > j - 0.1 && at < j + 0.5; })) continue;
    EXPECT_NEAR(d, usual, bound) << "at " << at;
  }
  // The system's tone ran on through the reconnect: one offset against its
  // pattern from the last pause to the end, and none of its segments missing.
  ASSERT_GE(resumed_at, 0);
  std::vector<ToneRun> late;
  for (const auto& run : system)
    if (run.start > resumed_at + 0.5) late.push_back(run);
  ASSERT_GT(late.size(), 10u);
  const double offset = best_offset(rig.tone, late);
  // (A run matches its edge within 15 ms either way, the first and last too.)
  std::size_t expected = 0;
  for (double on : rig.tone.on_times)
    expected += on + offset > late.front().start - 0.015 && on + offset < late.back().start + 0.015;
  EXPECT_EQ(late.size(), expected);
  for (const auto& run : late) EXPECT_TRUE(matched_offset(rig.tone, run.start, offset)) << run.start;
}

INSTANTIATE_TEST_SUITE_P(Servers, RecordingTimeline, ::testing::ValuesIn(quorvel::testing::kSoundServers),
                         quorvel::testing::SoundServerName{});

}  // namespace
}  // namespace quorvel::audio
