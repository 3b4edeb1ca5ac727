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
using quorvel::audio::testing::probe_duration_seconds;
using quorvel::testing::ProgramEvents;
using quorvel::testing::PulseServer;
using quorvel::testing::RunningProgram;
using quorvel::testing::SoundServer;
using quorvel::testing::wait_until;

constexpr int kRate = 48000;
constexpr double kMicTone = 440.0;
constexpr double kSystemTone = 1000.0;

// On and off in turns, starting on, each segment 150-450 ms long from a
// fixed sequence: no stretch of the pattern looks like another. Within
// each of the `steady` stretches (from, to) it sounds without a break,
// within each `quiet` one it is silent.
struct KeyedTone {
  std::vector<double> on_times;  // seconds into the pattern
  std::vector<double> on_lengths;

  explicit KeyedTone(double seconds, const std::vector<std::pair<double, double>>& steady = {},
                     const std::vector<std::pair<double, double>>& quiet = {}) {
    std::vector<std::pair<double, double>> on_spans;
    std::uint32_t lcg = 12345;
    bool on = true;
    for (double t = 0; t < seconds; on = !on) {
      lcg = lcg * 1103515245u + 12345u;
      const double length = 0.15 + 0.1 * ((lcg >> 16) % 4);
      if (on) on_spans.emplace_back(t, t + length);
      t += length;
    }
    on_spans.insert(on_spans.end(), steady.begin(), steady.end());
    std::sort(on_spans.begin(), on_spans.end());
    std::vector<std::pair<double, double>> merged;
    for (const auto& [from, to] : on_spans) {
      if (!merged.empty() && from <= merged.back().second) merged.back().second = std::max(merged.back().second, to);
      else merged.emplace_back(from, to);
    }
    for (auto [from, to] : merged) {
      for (const auto& [quiet_from, quiet_to] : quiet) {
        if (quiet_to <= from || quiet_from >= to) continue;
        if (quiet_from > from) {
          on_times.push_back(from);
          on_lengths.push_back(quiet_from - from);
        }
        from = std::min(to, quiet_to);
      }
      if (to > from) {
        on_times.push_back(from);
        on_lengths.push_back(to - from);
      }
    }
  }

  // Whether it sounds at `t` seconds into the pattern.
  bool sounds_at(double t) const {
    auto next = std::upper_bound(on_times.begin(), on_times.end(), t);
    if (next == on_times.begin()) return false;
    const auto k = static_cast<std::size_t>(next - on_times.begin() - 1);
    return t < on_times[k] + on_lengths[k];
  }
  // How far `t` is from the nearest edge of the pattern, rising or falling.
  double from_edge(double t) const {
    auto next = std::upper_bound(on_times.begin(), on_times.end(), t);
    double nearest = 1e9;
    for (auto k = next - on_times.begin() - 1; k <= next - on_times.begin(); ++k) {
      if (k < 0 || k >= static_cast<std::ptrdiff_t>(on_times.size())) continue;
      const auto i = static_cast<std::size_t>(k);
      nearest = std::min({nearest, std::fabs(t - on_times[i]), std::fabs(t - on_times[i] - on_lengths[i])});
    }
    return nearest;
  }

  // 16-bit stereo WAV of the pattern on a tone of `freq` Hz.
  void write(const fs::path& wav, double freq) const { write(wav, {freq, freq}); }

  // The same with a channel for each tone, all keyed together; beyond two
  // channels the player names their positions.
  void write(const fs::path& wav, const std::vector<double>& freqs) const {
    const auto channels = static_cast<std::uint16_t>(freqs.size());
    const std::size_t frames = static_cast<std::size_t>((on_times.back() + on_lengths.back()) * kRate);
    std::vector<std::int16_t> samples(frames * channels, 0);
    for (std::size_t k = 0; k < on_times.size(); ++k) {
      const auto from = static_cast<std::size_t>(on_times[k] * kRate);
      const auto to = std::min(frames, static_cast<std::size_t>((on_times[k] + on_lengths[k]) * kRate));
      for (std::size_t i = from; i < to; ++i)
        for (std::uint16_t c = 0; c < channels; ++c)
          samples[i * channels + c] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * freqs[c] * i / kRate));
    }
    std::ofstream out(wav, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    // Beyond two channels the extensible format, with no positions named.
    const bool extensible = channels > 2;
    const std::uint32_t format_size = extensible ? 40 : 16;
    out.write("RIFF", 4);
    u32(20 + format_size + bytes);
    out.write("WAVEfmt ", 8);
    u32(format_size);
    u16(extensible ? 0xFFFE : 1);
    u16(channels);
    u32(kRate);
    u32(kRate * 2 * channels);
    u16(static_cast<std::uint16_t>(2 * channels));
    u16(16);
    if (extensible) {
      u16(22);
      u16(16);
      u32(0);
      static const std::uint8_t kPcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71};
      out.write(reinterpret_cast<const char*>(kPcm), 16);
    }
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

// The tone's energy in 10 ms windows, 1 ms apart. Each window is tapered
// (Hann), so that the other source's tone in the same file does not leak
// into it: unweighted, its leak moved an edge by up to 0.5 ms, as the
// phase between the two tones went.
std::vector<double> tone_energy(const std::vector<float>& x, double freq) {
  constexpr std::size_t kWindow = 480, kHop = 48;
  const double c = 2 * std::cos(2 * M_PI * freq / kRate);
  std::vector<double> taper(kWindow);
  for (std::size_t i = 0; i < kWindow; ++i) taper[i] = 0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / kWindow);
  std::vector<double> energy;
  for (std::size_t at = 0; at + kWindow <= x.size(); at += kHop) {
    double s1 = 0, s2 = 0;
    for (std::size_t i = at; i < at + kWindow; ++i) {
      const double s0 = x[i] * taper[i - at] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    energy.push_back(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2));
  }
  return energy;
}

// The tone's amplitude in the same windows.
std::vector<double> tone_amplitude(const std::vector<float>& x, double freq) {
  std::vector<double> amplitude = tone_energy(x, freq);
  for (double& a : amplitude) a = std::sqrt(a);
  return amplitude;
}

// The level the tone sounds at: the amplitude most of its sounding windows
// reach (the 90th percentile; it sounds about half the time).
double loud_level(const std::vector<double>& amplitude) {
  if (amplitude.empty()) return 0;
  std::vector<double> sorted = amplitude;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() * 9 / 10), sorted.end());
  return sorted[sorted.size() * 9 / 10];
}

// Where a tone is present, in 1 ms steps: true where its amplitude is above
// half its loud level.
std::vector<bool> presence(const std::vector<double>& amplitude) {
  const double loud = loud_level(amplitude);
  std::vector<bool> on(amplitude.size());
  for (std::size_t i = 0; i < amplitude.size(); ++i) on[i] = amplitude[i] > loud / 2;
  return on;
}
std::vector<bool> presence(const std::vector<float>& x, double freq) { return presence(tone_amplitude(x, freq)); }

struct ToneRun {
  double start, length;  // seconds in the file
};

// The shortest stretch counted as a run of the tone, in milliseconds.
constexpr std::size_t kShortestRun = 60;

// The stretches where the tone sounds, at least kShortestRun long.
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
    if (end - i >= kShortestRun)
      runs.push_back({(static_cast<double>(i) + 5) / 1000.0, static_cast<double>(end - i) / 1000.0});
    i = end;
  }
  return runs;
}

// How far a run's start may lie from its rising edge in the pattern.
constexpr double kMatch = 0.015;

// How each run's start sits against the pattern: the file time less the
// pattern time of the rising edge it matches best, or none when it matches
// none within kMatch at `offset`.
std::optional<double> matched_offset(const KeyedTone& tone, double start, double offset) {
  for (double on : tone.on_times)
    if (std::fabs(start - on - offset) < kMatch) return start - on;
  return std::nullopt;
}

// The pattern's segments from the one that `first` matches at `offset` to
// the one `last` matches.
std::size_t segments_between(const KeyedTone& tone, double offset, const ToneRun& first, const ToneRun& last) {
  std::size_t n = 0;
  for (double on : tone.on_times) n += on + offset > first.start - kMatch && on + offset < last.start + kMatch;
  return n;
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

// Where each run of the tone begins, to a fraction of a millisecond: the
// point where the tone's amplitude (10 ms windows, 1 ms apart) first reaches
// half of the level the run holds right after it rises, so that a louder or
// quieter source, or a level that moves (the microphone's loudness
// normalisation steps its gain in its first second), does not move its
// edges.
std::vector<double> onsets(const std::vector<double>& amplitude) {
  std::vector<double> out;
  for (const auto& run : runs_of(presence(amplitude))) {
    // The run's first window, and the 30 ms after its rise (a run is at
    // least 60 ms long).
    const auto i = static_cast<std::size_t>(std::llround(run.start * 1000 - 5));
    std::vector<double> steady(amplitude.begin() + static_cast<std::ptrdiff_t>(i + 15),
                               amplitude.begin() + static_cast<std::ptrdiff_t>(i + 45));
    std::nth_element(steady.begin(), steady.begin() + static_cast<std::ptrdiff_t>(steady.size() / 2), steady.end());
    const double half = steady[steady.size() / 2] / 2;
    // The crossing nearest the run's first window: a run quieter than the
    // loudest crosses before it, a louder one after it. (Searching forward
    // from a fixed point before it would, where a dip rather than silence
    // comes before the run, stop at that point.)
    std::size_t j = std::max<std::size_t>(i, 1);
    if (amplitude[j] >= half) {
      while (j > 1 && j + 12 > i && amplitude[j - 1] >= half) --j;
    } else {
      while (j < i + 12 && amplitude[j] < half) ++j;
    }
    const double below = amplitude[j - 1], above = amplitude[j];
    const double fraction = above > below ? (half - below) / (above - below) : 0.0;
    out.push_back((static_cast<double>(j - 1) + fraction) / 1000.0);
  }
  return out;
}
std::vector<double> onsets(const std::vector<float>& x, double freq) { return onsets(tone_amplitude(x, freq)); }

// (time, the edge less the other source's nearest edge), for each edge.
std::vector<std::pair<double, double>> edges_apart(const std::vector<double>& edges,
                                                   const std::vector<double>& others) {
  std::vector<std::pair<double, double>> out;
  if (others.empty()) return out;
  for (double edge : edges) {
    auto nearest = std::min_element(others.begin(), others.end(),
                                    [&](double a, double b) { return std::fabs(a - edge) < std::fabs(b - edge); });
    out.emplace_back(edge, edge - *nearest);
  }
  return out;
}

// Where a tone that sounds without a break to the end of the file ends: the
// last point where its amplitude is at half the level it holds in the
// second before, to a fraction of a millisecond (the window's centre).
double steady_end(const std::vector<double>& amplitude) {
  if (amplitude.size() < 2000) return 0;
  std::vector<double> steady(amplitude.end() - 1500, amplitude.end() - 500);
  std::nth_element(steady.begin(), steady.begin() + static_cast<std::ptrdiff_t>(steady.size() / 2), steady.end());
  const double half = steady[steady.size() / 2] / 2;
  std::size_t j = amplitude.size() - 1;
  while (j > 0 && amplitude[j] < half) --j;
  const double a = amplitude[j], b = j + 1 < amplitude.size() ? amplitude[j + 1] : 0.0;
  const double fraction = a > b ? (a - half) / (a - b) : 0.0;
  return (static_cast<double>(j) + fraction + 5) / 1000.0;
}

// Where the sources' sounds come from.
enum class Layout {
  // Two sinks: the speakers, and a line whose monitor is remapped as the
  // microphone; each source plays its own file.
  TwoLines,
  // One four-channel sink: the system source records its front channels
  // and the microphone is remapped from two others (mic_channels), so
  // one player feeds both at the same instant.
  OneRoom,
};

// The room's channels for the microphone: ones the server mixes into no
// other channel, so that the system source, which records the room's
// monitor as two channels, hears none of the microphone's sound. Both
// servers mix rear channels into the front ones there; PulseAudio mixes
// top ones in too but keeps aux ones apart, and PipeWire drops aux ones of
// a stream altogether but keeps top ones apart.
std::string mic_channels(SoundServer server) {
  return server == SoundServer::PipeWire ? "top-front-left,top-front-right" : "aux0,aux1";
}

struct Rig {
  explicit Rig(SoundServer server, Layout layout = Layout::TwoLines, KeyedTone played = KeyedTone{150})
      : layout(layout), pulse(server), tone(std::move(played)) {
    EXPECT_TRUE(pulse.running()) << pulse.error();
    if (layout == Layout::TwoLines) {
      EXPECT_TRUE(pulse.add_null_sink("room", "Meeting Speakers", 48000));
      EXPECT_TRUE(pulse.add_null_sink("voice", "Voice Line", 48000));
    } else {
      EXPECT_TRUE(pulse.load_module("module-null-sink",
                                    {"sink_name=room", "rate=48000", "channels=4", "channel_map=" + room_channels(),
                                     "sink_properties=\"device.description='Meeting Speakers'\""}));
    }
    mic_module = add_microphone().value_or(0);
    quorvel::testing::use_music_folder(home);
    if (layout == Layout::TwoLines) {
      tone.write(home / "mic.wav", kMicTone);
      tone.write(home / "system.wav", kSystemTone);
    } else {
      tone.write(home / "both.wav", {kSystemTone, kSystemTone, kMicTone, kMicTone});
    }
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
    auto player = pulse.play(home / wav, sink, layout == Layout::OneRoom ? room_channels() : "");
    ASSERT_TRUE(player) << player.error();
    players.push_back(std::move(*player));
  }

  // The start on the rig's devices, as the page asks for it.
  std::pair<int, std::string> start(const std::string& meeting) {
    return program->call("start_recording_with_devices_and_meeting",
                         quorvel::format(R"x({{"micDeviceName":"Desk Microphone (input)",)x"
                                         R"x("systemDeviceName":"Meeting Speakers (output)","meetingName":"{}"}})x",
                                         meeting));
  }
  // The recording's active time as the program answers it: where in the
  // file it is now; -1 without an answer.
  double active_time() {
    auto state = json::parse(program->call("get_recording_state").second);
    return state && state->find("active_duration") && state->find("active_duration")->is_number()
               ? state->find("active_duration")->as_f64()
               : -1.0;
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

  // The microphone: a source over the line's monitor, or over the room's
  // channels of its own.
  Result<std::uint32_t> add_microphone() const {
    if (layout == Layout::TwoLines) return pulse.add_remap_source("mic", "voice.monitor", "Desk Microphone");
    return pulse.load_module(
        "module-remap-source",
        {"source_name=mic", "master=room.monitor", "channels=2", "master_channel_map=" + mic_channels(pulse.server()),
         "channel_map=front-left,front-right", "source_properties=\"device.description='Desk Microphone'\""});
  }
  // The room's four channels, in the order of both.wav's.
  std::string room_channels() const { return "front-left,front-right," + mic_channels(pulse.server()); }

  Layout layout;
  quorvel::testing::TempDir home_dir{"recording-timeline"};
  fs::path home = home_dir.path();
  PulseServer pulse;
  std::uint32_t mic_module = 0;
  KeyedTone tone;
  std::vector<platform::Child> players;
  std::optional<RunningProgram> program;
  std::optional<ProgramEvents> events;  // ends before the program
};

// Held still twice for a few seconds (SIGSTOP) while the server kept both
// streams, then for 30 s, longer than it keeps them: each tone sits at one
// offset against its pattern from its first edge to the end, with no run
// that is not one of the pattern's; a loss the program reported is a gap in
// both, and the audio after it is at its time again. The system's tone
// starts right after the start answered: its first edge is in the file at
// that time, nothing before it lost.
class RecordingTimeline : public ::testing::TestWithParam<SoundServer> {};

TEST_P(RecordingTimeline, HoldsOfTheProgramKeepEachSourceOnItsTimeline) {
  Rig rig(GetParam());
  ASSERT_NO_FATAL_FAILURE(rig.launch());
  RunningProgram& program = *rig.program;
  ProgramEvents& events = *rig.events;

  rig.play("mic.wav", "voice");
  std::this_thread::sleep_for(1s);
  const auto asked = std::chrono::steady_clock::now();
  auto started = rig.start("Held");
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
    const std::size_t expected = segments_between(rig.tone, offset, runs.front(), runs.back());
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

// One sound reaches both sources at the same instant (one player, one sink:
// the system source records its front channels, the microphone two others
// that do not reach the system source), so each edge of the microphone's tone lies on an edge of the
// system's: within 2 ms once the microphone's gain has settled (its
// stream's first 1.5 s), through pauses (which take the same span out of
// both), a hold of the program and a reconnect of the microphone. The
// monitor's news of the device's return reaches the front end's polling,
// and the system's tone runs on through the reconnect.
TEST_P(RecordingTimeline, PausesAHoldAndAReconnectKeepOneSoundAtOnePlace) {
  Rig rig(GetParam(), Layout::OneRoom);
  ASSERT_NO_FATAL_FAILURE(rig.launch());
  RunningProgram& program = *rig.program;
  ProgramEvents& events = *rig.events;

  rig.play("both.wav", "room");
  auto started = rig.start("Aligned");
  ASSERT_EQ(started.first, 200) << started.second << program.log();
  // Where each pause joins the audio before and after it: while paused the
  // active time stands at the pause's place in the file. The file's start
  // joins the streams' first audio to nothing.
  std::vector<double> joins{0.0};
  for (auto pause : {1300ms, 700ms, 1900ms}) {
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(program.call("pause_recording").first, 200);
    joins.push_back(rig.active_time());
    std::this_thread::sleep_for(pause);
    ASSERT_EQ(program.call("resume_recording").first, 200);
  }
  const double resumed_at = rig.active_time();
  std::this_thread::sleep_for(2500ms);
  // Held still for less than the server keeps: nothing is lost.
  ASSERT_EQ(::kill(program.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(::kill(program.pid(), SIGCONT), 0);
  std::this_thread::sleep_for(2500ms);

  // The microphone goes away and comes back; the front end polls, sees it
  // back, and reconnects it.
  const double unloaded_at = rig.active_time();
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
  // Away for a second at least, where the file holds none of its sound.
  std::this_thread::sleep_for(1s);
  const double readded_at = rig.active_time();
  ASSERT_TRUE(rig.add_microphone());
  ASSERT_TRUE(wait_until(
      [&] {
        auto event = program.call("poll_audio_device_events");
        return event.second.find(R"("type":"DeviceReconnected","device_name":"Desk Microphone")") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << program.log();
  EXPECT_EQ(program.call("attempt_device_reconnect", R"({"deviceName":"Desk Microphone","deviceType":"Microphone"})"),
            (std::pair<int, std::string>{200, "true"}))
      << program.log();
  const double reconnected_at = rig.active_time();
  std::this_thread::sleep_for(4s);
  const fs::path folder = rig.stop(program, events);
  ASSERT_FALSE(folder.empty()) << program.log();
  rig.expect_active_length(folder);

  const auto mix = decode(folder / "audio.mp4");
  // While the microphone is away its tone is nowhere in the file: the
  // system source does not carry it, so each source's edges are its own.
  const auto mic_heard = presence(mix, kMicTone);
  std::size_t heard_away = 0;
  for (auto ms = static_cast<std::size_t>((unloaded_at + 0.1) * 1000);
       ms + 5 < static_cast<std::size_t>(readded_at * 1000) && ms < mic_heard.size(); ++ms)
    heard_away += mic_heard[ms];
  EXPECT_EQ(heard_away, 0u) << "ms of the microphone's tone while it was away, " << unloaded_at << "-" << readded_at;
  const auto mic = onsets(mix, kMicTone);
  const auto system = onsets(mix, kSystemTone);
  ASSERT_GT(mic.size(), 20u);
  ASSERT_GT(system.size(), 30u);
  // The microphone's audio stops with its device, somewhere after its last
  // edge before the unload, and starts again with its new stream (before
  // the reconnect answered), wherever in a segment: edges meanwhile are its
  // streams', not the sound's, and the system's have no microphone to
  // match. Each microphone stream's loudness normalisation sets its gain on
  // the 400 ms blocks of its first audio, in steps of up to a half, which
  // move an edge they fall on; its steps after 1.5 s are a few per cent.
  constexpr double kGainSettles = 1.5;
  double gone = 0;
  for (double edge : mic)
    if (edge < unloaded_at) gone = edge;
  auto unsettled = [&](double at) { return at < kGainSettles || (at > gone && at < reconnected_at + kGainSettles); };
  // A join puts audio from before the pause against audio from after it,
  // each tone at a phase of its own, which can make either tone dip there:
  // what begins at a join (the limiter's 10 ms later, plus the detector's
  // 10 ms window) is where the pause cut it, and a run that began less
  // than the shortest run before that dip may count in one source only. At
  // the start, a tone that already sounded begins with its stream.
  auto at_a_join = [&](double at) {
    const double before = static_cast<double>(kShortestRun) / 1000;
    return std::any_of(joins.begin(), joins.end(), [&](double j) { return at >= j - before && at < j + 0.03; });
  };
  std::string shown;
  std::size_t compared = 0;
  for (const auto& [at, d] : edges_apart(mic, system)) {
    if (unsettled(at) || at_a_join(at)) continue;
    ++compared;
    shown += quorvel::format(" {:.3f}{:+.4f}", at, d);
    EXPECT_NEAR(d, 0.0, 0.002) << "microphone edge at " << at;
  }
  for (const auto& [at, d] : edges_apart(system, mic)) {
    if (unsettled(at) || at_a_join(at)) continue;
    EXPECT_NEAR(d, 0.0, 0.002) << "system edge at " << at;
  }
  EXPECT_GT(compared, 20u);
  if (::testing::Test::HasFailure()) {
    for (double j : joins) shown += quorvel::format("\njoin at {:.4f}", j);
    ADD_FAILURE() << "microphone edges (at, off the system's):" << shown << "\n" << program.log();
  }

  // The system's tone ran on through the hold and the reconnect: one offset
  // against its pattern from the last pause to the end, and none of its
  // segments missing.
  ASSERT_GE(resumed_at, 0);
  const auto system_runs = runs_of(presence(mix, kSystemTone));
  std::vector<ToneRun> late;
  for (const auto& run : system_runs)
    if (run.start > resumed_at + 0.5) late.push_back(run);
  ASSERT_GT(late.size(), 10u);
  const double offset = best_offset(rig.tone, late);
  EXPECT_EQ(late.size(), segments_between(rig.tone, offset, late.front(), late.back()));
  for (const auto& run : late) EXPECT_TRUE(matched_offset(rig.tone, run.start, offset)) << run.start;
}

INSTANTIATE_TEST_SUITE_P(Servers, RecordingTimeline, ::testing::ValuesIn(quorvel::testing::kSoundServers),
                         quorvel::testing::SoundServerName{});

// A 200 s recording of one sound on both sources, the program held still
// (SIGSTOP) at +20 s for 30 s and at +100 s for 60 s, longer than either
// server keeps a stream's audio. Each source is judged against what was
// played, millisecond by millisecond: where the pattern sounds, the file
// holds the tone, and where it is silent, the file is, but for one lost
// span within each hold, where the file is silent throughout. Each lost
// span is as long as what was lost (the audio after it sits where it sat
// before), with an "Audio buffer overflow" for each; the sources keep one
// sound at one place before, between and after the holds, and end
// together (the pattern's steady last seconds). Also on PulseAudio as a
// desktop configures it.
class RecordingLongHolds : public ::testing::TestWithParam<SoundServer> {};

// How far from an edge of the pattern the file may disagree with it: half
// the detector's 10 ms window (a window centred nearer than that holds the
// tone for part of it), and a millisecond for the windows' steps.
constexpr double kEdge = 0.006;
// The most a source's audio may move against its pattern from before the
// holds to after one: a lost span shorter or longer than what was lost
// moves what follows by the difference.
constexpr double kPlace = 0.002;
// Silence: the tone under a quarter of its level, which a fragment of it
// 1.5 ms long reaches in the window centred on it. The other source's
// sound, cut off where its own loss begins or ends, splatters into this
// tone's band at up to 0.11 of its level, and the codec spreads the audio
// beside a span into its end windows at under 0.03 (both measured).
constexpr double kSilence = 0.25;

// Where the pattern sits in a source's audio, to a fraction of a
// millisecond: the median of its edges' offsets against the pattern's
// (onsets' scale) within [from, to), or none with fewer than 10.
std::optional<double> pattern_offset(const KeyedTone& tone, const std::vector<double>& edges, double from, double to,
                                     double near) {
  std::vector<double> offsets;
  for (double edge : edges)
    if (edge >= from && edge < to)
      if (auto offset = matched_offset(tone, edge, near)) offsets.push_back(*offset);
  if (offsets.size() < 10) return std::nullopt;
  std::nth_element(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(offsets.size() / 2), offsets.end());
  return offsets[offsets.size() / 2];
}

// Stretches of the marked milliseconds, as "from-to" in seconds, the first
// few.
std::string stretches(const std::vector<double>& marked) {
  std::string out;
  std::size_t shown = 0;
  for (std::size_t i = 0; i < marked.size() && shown < 12;) {
    std::size_t j = i;
    while (j + 1 < marked.size() && marked[j + 1] - marked[j] < 0.0015) ++j;
    out += quorvel::format(" {:.3f}-{:.3f}", marked[i], marked[j]);
    ++shown;
    i = j + 1;
  }
  return out;
}

TEST_P(RecordingLongHolds, KeepEachLostSpanAsSilenceAtItsPlace) {
  // The pattern sounds without a break where each hold begins (the
  // recording starts up to 2.5 s into it, and PipeWire loses from 0.2 s
  // after the hold's start) and is silent where it ends, so that whatever
  // a source held back at a loss and gives out after it shows; it sounds
  // without a break from 195 s on, where the recording ends.
  Rig rig(GetParam(), Layout::OneRoom,
          KeyedTone(240, {{18, 24}, {98, 104}, {195, 240}}, {{49.5, 53.5}, {159.5, 163.5}}));
  ASSERT_NO_FATAL_FAILURE(rig.launch());
  RunningProgram& program = *rig.program;
  ProgramEvents& events = *rig.events;

  rig.play("both.wav", "room");
  std::this_thread::sleep_for(300ms);
  auto started = rig.start("Held long");
  ASSERT_EQ(started.first, 200) << started.second << program.log();
  const auto t0 = std::chrono::steady_clock::now();
  struct Hold {
    std::chrono::seconds at, length;
    double file_at = 0, held = 0;  // where in the file it began, how long it lasted
  };
  std::vector<Hold> holds{{20s, 30s}, {100s, 60s}};
  for (auto& hold : holds) {
    std::this_thread::sleep_until(t0 + hold.at);
    hold.file_at = rig.active_time();
    ASSERT_GT(hold.file_at, 0) << program.log();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(program.pid(), SIGSTOP), 0);
    std::this_thread::sleep_until(t0 + hold.at + hold.length);
    ASSERT_EQ(::kill(program.pid(), SIGCONT), 0);
    hold.held = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  }
  std::this_thread::sleep_until(t0 + 200s);
  const fs::path folder = rig.stop(program, events);
  ASSERT_FALSE(folder.empty()) << program.log();
  rig.expect_active_length(folder);
  const auto errors = events.payloads("recording-error");
  for (const auto& payload : errors) EXPECT_EQ(payload, "\"Audio buffer overflow\"");

  const auto mix = decode(folder / "audio.mp4");
  ASSERT_GT(mix.size(), static_cast<std::size_t>(190 * kRate));
  const double file_end = static_cast<double>(mix.size()) / kRate;
  // Before, between and after the holds (the microphone's gain settles in
  // its first 1.5 s; the steady stretch has no edges).
  struct Region {
    const char* name;
    double from, to;
  };
  const std::vector<Region> regions{{"before the holds", 1.5, holds[0].file_at},
                                    {"between the holds", holds[0].file_at + holds[0].held, holds[1].file_at},
                                    {"after the holds", holds[1].file_at + holds[1].held, file_end}};
  auto in_hold = [&](double at) -> const Hold* {
    for (const auto& hold : holds)
      if (at > hold.file_at - 0.3 && at < hold.file_at + hold.held + 0.3) return &hold;
    return nullptr;
  };

  std::size_t lost_spans = 0;
  std::vector<double> edges[2], ends;
  for (int s = 0; s < 2; ++s) {
    const double freq = s == 0 ? kMicTone : kSystemTone;
    SCOPED_TRACE(s == 0 ? "microphone" : "system");
    const auto amplitude = tone_amplitude(mix, freq);
    const double loud = loud_level(amplitude);
    edges[s] = onsets(amplitude);
    ends.push_back(steady_end(amplitude));
    std::vector<ToneRun> first;
    for (const auto& run : runs_of(presence(amplitude)))
      if (run.start > regions[0].from && run.start < regions[0].to) first.push_back(run);
    ASSERT_GT(first.size(), 20u);
    // Onsets lie half a window (5 ms) before the window centres runs_of
    // gives.
    const auto offset =
        pattern_offset(rig.tone, edges[s], regions[0].from, regions[0].to, best_offset(rig.tone, first) - 0.005);
    ASSERT_TRUE(offset);
    for (const auto& region : {regions[1], regions[2]}) {
      const auto there = pattern_offset(rig.tone, edges[s], region.from, region.to, *offset);
      EXPECT_TRUE(there && std::fabs(*there - *offset) <= kPlace)
          << "the pattern " << region.name << " at " << (there ? *there : 0) << " s, before at " << *offset;
    }

    // Window k covers [k, k + 10) ms; its centre is where the pattern is
    // compared. The last 0.1 s: the ends are compared below.
    std::vector<double> misplaced, missing_outside;
    std::vector<std::vector<double>> missing(holds.size());
    for (std::size_t k = 0; k < amplitude.size(); ++k) {
      const double at = (static_cast<double>(k) + 5) / 1000;
      if (at < regions[0].from || at > file_end - 0.1) continue;
      const double t = at - (*offset + 0.005);
      if (rig.tone.from_edge(t) < kEdge) continue;
      const bool played = rig.tone.sounds_at(t), heard = amplitude[k] > loud / 2;
      if (heard && !played) misplaced.push_back(at);
      if (!heard && played) {
        if (const Hold* hold = in_hold(at)) missing[static_cast<std::size_t>(hold - holds.data())].push_back(at);
        else missing_outside.push_back(at);
      }
    }
    EXPECT_TRUE(misplaced.empty()) << "the tone where none was played:" << stretches(misplaced);
    EXPECT_TRUE(missing_outside.empty()) << "no tone where it was played:" << stretches(missing_outside);
    // Within each hold, what was lost is one span of silence: from the
    // first millisecond the pattern sounds and the file does not to the
    // last, every window that lies inside it (its centre at least half a
    // window from the span's ends) holds none of the tone.
    for (std::size_t h = 0; h < holds.size(); ++h) {
      if (missing[h].empty()) continue;
      ++lost_spans;
      const double from = missing[h].front(), to = missing[h].back();
      double peak = 0, peak_at = 0;
      for (auto k = static_cast<std::size_t>(std::ceil((from + 0.005) * 1000) - 5);
           k + 5 <= static_cast<std::size_t>((to - 0.005) * 1000) && k < amplitude.size(); ++k)
        if (amplitude[k] > peak) {
          peak = amplitude[k];
          peak_at = (static_cast<double>(k) + 5) / 1000;
        }
      EXPECT_LT(peak, kSilence * loud) << quorvel::format(
          "the lost span {:.3f}-{:.3f} of the hold at {:.3f}: the tone at {:.3f} of its level at {:.3f}", from, to,
          holds[h].file_at, peak / loud, peak_at);
    }
  }
  EXPECT_EQ(errors.size(), lost_spans) << "\"Audio buffer overflow\" events for the lost spans\n" << program.log();

  // One sound at one place on both sources, outside the holds.
  for (const auto& region : regions) {
    std::size_t compared = 0;
    std::string off;
    for (int s = 0; s < 2; ++s)
      for (const auto& [at, d] : edges_apart(edges[s], edges[1 - s])) {
        if (at < region.from || at >= region.to) continue;
        ++compared;
        if (std::fabs(d) > 0.002) off += quorvel::format(" {:.3f}{:+.4f}", at, d);
      }
    EXPECT_GT(compared, 40u) << region.name;
    EXPECT_TRUE(off.empty()) << region.name << ", edges (at, off the other source's):" << off;
  }
  // Microphone and system sound end together.
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_NEAR(ends[0], ends[1], 0.005) << "the microphone's end less the system's, in a file of " << file_end << " s";
}

INSTANTIATE_TEST_SUITE_P(Servers, RecordingLongHolds,
                         ::testing::Values(SoundServer::PulseAudio, SoundServer::PulseAudioDesktop,
                                           SoundServer::PipeWire),
                         quorvel::testing::SoundServerName{});

}  // namespace
}  // namespace quorvel::audio
