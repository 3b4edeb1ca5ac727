/*
 * Runs the program, an ffmpeg capture of the same sources, two bare parec captures and a bare
 * encode and concat by turns on a private PulseAudio, and compares their CPU time. The program's
 * CPU is read from /proc while it lives, the bare tools' from the usage wait4 returns at their
 * end. Sinks, microphone and tone files must exist before the first round, and each capture needs
 * a Players alive beside it to have sound. Each round adds one value per measure, and the medians
 * are printed. A failed step throws StepFailed, so destructors run before the process exits with
 * status 1.
 */
#include "recording_cpu.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"
#include "base/format.h"
#include "json/json.h"
#include "platform/audio_host_pulse.h"
#include "platform/process.h"
#include "support/fake_relay.h"
#include "support/program_events.h"
#include "support/pulse_server.h"
#include "support/running_program.h"

extern char** environ;

namespace quorvel::bench {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeRelay;
using testing::PulseServer;
using testing::RunningProgram;

// Five percent of one core: 1.5 CPU s in 30 s. Held against the steady span alone, without the
// start, the stop or the encoder children.
constexpr double kOwnTarget = 0.05;       // CPU s per real-time s
// Against the floor of the same work done by bare tools: the program's own
// CPU beyond its two streams' bare cost, its start and its stop, over the
// floor's, in a 30 s recording.
constexpr double kFloorTarget = 1.3;
// The recording's length is counted from just before the start call, so 30 s leave a steady span
// of a little under 27 s.
constexpr auto kWarmUp = 3s;              // after the start's answer
constexpr const char* kRelayKey = "vdvt_recording_cpu";
constexpr int kSecondsPerSentence = 6;
// May be shorter than a round, because the result is divided by the elapsed time before it is
// compared.
constexpr int kBareSeconds = 10;          // of the bare captures

// A failed step ends the section by unwinding, so that the program, the
// sound server and the players it started are ended, not left behind.
struct StepFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// `what` names the step, as in "starting the program", and the message adds "failed". It is built
// at the call even when `ok` holds, so its parts must be valid on success too.
void require(bool ok, const std::string& what) {
  if (!ok) throw StepFailed(what + " failed");
}

// An unset variable or text that is no number reads as 0. A value below `least` gives the fallback
// and is not raised to `least`: with 30 and 5, "3" gives 30 and "45" gives 45.
int setting(const char* name, int fallback, int least) {
  const char* given = std::getenv(name);
  const int value = given ? std::atoi(given) : 0;
  return value >= least ? value : fallback;
}

// CPU seconds of each thread of `pid` by id, with its name.
std::map<std::string, std::pair<std::string, double>> thread_times(pid_t pid) {
  std::map<std::string, std::pair<std::string, double>> out;
  std::error_code ec;
  // With `ec` given, a process that is gone yields an empty range here, and so an empty map,
  // instead of an exception.
  for (const auto& task : fs::directory_iterator(quorvel::format("/proc/{}/task", pid), ec)) {
    // A thread's stat file has the layout of the process's own, so one reader serves both.
    StatTimes t = stat_times(task.path() / "stat");
    out[task.path().filename().native()] = {t.name, t.own};
  }
  return out;
}

// The threads' CPU over a span, summed by thread name, largest first.
std::string threads_by_name(const std::map<std::string, std::pair<std::string, double>>& before,
                            const std::map<std::string, std::pair<std::string, double>>& after, double seconds) {
  std::map<std::string, std::pair<double, int>> by_name;
  // Walks the later snapshot: a thread that ended during the span does not appear, and one that
  // began in it counts from zero.
  for (const auto& [tid, entry] : after) {
    auto was = before.find(tid);
    const double used = entry.second - (was == before.end() ? 0.0 : was->second.second);
    auto& sum = by_name[entry.first];
    sum.first += used;
    ++sum.second;
  }
  // The map is ordered by name, so its entries are copied out to be ordered by CPU.
  std::vector<std::pair<std::string, std::pair<double, int>>> sorted(by_name.begin(), by_name.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::string text;
  for (const auto& [name, sum] : sorted) {
    // The kernel reports these times in clock ticks, so a thread that used less than one shows
    // zero and is dropped.
    if (sum.first <= 0) continue;
    // Two threads of one name with 0.27 CPU s together over 27 s print as the name, "x2" and
    // 0.0100. The leading space parts the entries.
    text += quorvel::format(" {}x{} {:.4f}", name, sum.second, sum.first / seconds);
  }
  return text.empty() ? " (none measurable)" : text;
}

// Renders an ffmpeg lavfi `source` into `out` with `output_args` before it.
void render_with_ffmpeg(const std::string& source, std::vector<std::string> output_args, const fs::path& out,
                        const std::string& what) {
  std::vector<std::string> args = {"-nostdin", "-v", "error", "-f", "lavfi", "-i", source};
  args.insert(args.end(), output_args.begin(), output_args.end());
  // ffmpeg applies options to the file that follows them, so the output path has to come last.
  args.insert(args.end(), {"-y", out.native()});
  platform::ProcessOptions options{.program = "ffmpeg",
                                   .args = std::move(args),
                                   .stdout_mode = platform::Stdio::Null,
                                   .stderr_mode = platform::Stdio::Pipe};
  auto made = platform::run_process(options, "", 60s);
  // `made` is tested first, since there is no status to read when ffmpeg could not be run.
  require(made && made->status.success(), what + " with ffmpeg");
}

// A tone whose loudness comes and goes like syllables, stereo 48 kHz.
void write_tone(const fs::path& wav, double pitch, double syllables, int seconds) {
  // The slow sine moves the loudness between 0 and 1, so the peak is 0.3; with `syllables` at 3 it
  // swells three times a second. The source is mono, and "-ac 2" puts it on both channels.
  render_with_ffmpeg(quorvel::format("aevalsrc=0.3*(0.5+0.5*sin(2*PI*{}*t))*sin(2*PI*{}*t):s=48000:d={}", syllables,
                                     pitch, seconds),
                     {"-ac", "2"}, wav, "writing a tone");
}

// Both sources sounding for the span of one measure.
struct Players {
  std::vector<platform::Child> children;
  Players(const PulseServer& pulse, const fs::path& room, const fs::path& voice) {
    // The sink names must be those added in measure_recording_cpu. What plays into "voice" is
    // heard through the microphone, which is remapped from that sink's monitor.
    for (auto [file, sink] : {std::pair{room, "room"}, std::pair{voice, "voice"}}) {
      auto child = pulse.play(file, sink);
      require(child.has_value(), "playing into a null sink");
      children.push_back(std::move(*child));
    }
  }
  // Each player is killed and then reaped, so none of them sounds on into the next measure.
  ~Players() {
    for (auto& child : children) {
      (void)child.kill();
      (void)child.wait();
    }
  }
};

struct ProgramRound {
  double own = 0;         // CPU s per real-time s over the steady span
  // All CPU from before the start call to the stop's answer, over the seconds recorded before the
  // stop call: 1.2 s of its own and 0.6 s of children in 30 s give 0.06.
  double with_children = 0;
  // CPU seconds of the start (to the end of the warm-up), of the stop, and
  // of the encoder children.
  double start = 0, stop = 0, children = 0;
  std::string threads;
};

// Objects are declared in the order they depend on each other: on return or on a throw the players
// go first, then the program, then the relay it talks to, and its home folder last.
ProgramRound measure_program(const PulseServer& pulse, const fs::path& room, const fs::path& voice, int seconds) {
  Folder home_folder;
  const fs::path home = home_folder.path();
  fs::create_directories(home / "config");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts.
  std::ofstream(home / "config/user-dirs.dirs") << "XDG_MUSIC_DIR=\"" << (home / "Music").native() << "\"\n";

  testing::RelayScript script{.key = kRelayKey, .keep_payloads = false};
  script.during.push_back(testing::WsStep::receive());  // the WAV header
  // The 10 s on top make the script outlast the recording: 30 s give 40 / 6 = 6 sentences, which
  // cover 36 s.
  for (int i = 0; i < (seconds + 10) / kSecondsPerSentence; ++i) {
    // 60 / 6 = 10 messages are awaited before each sentence, a pace of one per 0.6 s of audio.
    for (int w = 0; w < kSecondsPerSentence * 10 / 6; ++w) script.during.push_back(testing::WsStep::receive());
    // In milliseconds: sentence 2 runs from 12000 to 16000.
    const double start = i * kSecondsPerSentence * 1000.0;
    script.during.push_back(
        FakeRelay::final_token(quorvel::format("Sentence {} of the meeting, about the plan.", i), start, start + 4000));
  }
  script.after_end = {FakeRelay::finished()};
  FakeRelay relay(std::move(script));

  RunningProgram program(home, {{"QUORVEL_KEYCHAIN", "memory"}, pulse.env().front()});
  require(program.wait_for_ipc(), "starting the program");
  require(program.call("initialize_fresh_database").first == 200, "initialize_fresh_database");
  json::Value pairing = json::Object{{"baseUrl", relay.base_url()}, {"credential", kRelayKey}};
  require(program.call("vorlis_sync_set_relay", json::to_text(pairing)).first == 200, "pairing with the fake relay");
  // The listener is attached before the recording starts, so the program's events have a receiver
  // during the whole measure.
  testing::ProgramEvents events(program.ipc_file());
  require(events.wait_listening(), "listening to the events");

  // Started ahead of the recording, so both sources already carry sound when the program opens
  // them.
  Players players(pulse, room, voice);
  const fs::path proc = quorvel::format("/proc/{}", program.pid());
  // Every figure is a difference from this reading or a later one, which leaves the launch, the
  // database and the pairing out.
  const StatTimes before_start = stat_times(proc / "stat");
  const auto started_at = std::chrono::steady_clock::now();
  // The device names are the descriptions given to the remapped source and the speaker sink, with
  // their direction added. They must change together.
  auto started = program.call("start_recording_with_devices_and_meeting",
                              R"x({"micDeviceName":"Desk Microphone (input)",)x"
                              R"x("systemDeviceName":"Meeting Speakers (output)","meetingName":"CPU"})x");
  require(started.first == 200, "start_recording_with_devices_and_meeting: " + started.second);

  std::this_thread::sleep_for(kWarmUp);
  // Process, threads and clock are read in the same order at both ends of the span, so the small
  // delays between the readings largely cancel out.
  const StatTimes steady_from = stat_times(proc / "stat");
  const auto threads_from = thread_times(program.pid());
  const auto steady_start = std::chrono::steady_clock::now();
  // Waits for a point in time and not for a duration, so a slow start call does not lengthen the
  // recording.
  std::this_thread::sleep_until(started_at + std::chrono::seconds(seconds));
  const StatTimes steady_until = stat_times(proc / "stat");
  const auto threads_until = thread_times(program.pid());
  const double steady = std::chrono::duration<double>(std::chrono::steady_clock::now() - steady_start).count();
  const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();

  json::Value stop_args =
      json::Object{{"args", json::Object{{"save_path", (home / "exports" / "meeting.json").native()}}}};
  auto stopped = program.call("stop_recording", json::to_text(stop_args), 300s);
  require(stopped.first == 200, "stop_recording: " + stopped.second);
  // Read while the program still runs, as its /proc entry goes with it. Children's time counts
  // there only once the program has waited for them.
  const StatTimes after_stop = stat_times(proc / "stat");

  ProgramRound round;
  round.own = (steady_until.own - steady_from.own) / steady;
  round.with_children =
      (after_stop.own - before_start.own + after_stop.children - before_start.children) / recorded;
  // Start, steady span and stop adjoin without a gap; their sum plus `children` is what
  // `with_children` divides by the recorded seconds.
  round.start = steady_from.own - before_start.own;
  round.stop = after_stop.own - steady_until.own;
  round.children = after_stop.children - before_start.children;
  round.threads = threads_by_name(threads_from, threads_until, steady);
  return round;
}

// Starts `args` (found on PATH) with the private server as its PULSE_SERVER.
pid_t spawn_on(const PulseServer& pulse, std::vector<std::string> args) {
  std::vector<std::string> env_entries;
  // An inherited PULSE_SERVER is left out, because with two entries of one name the child might
  // take the wrong one.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("PULSE_SERVER=")) env_entries.emplace_back(*e);
  env_entries.push_back("PULSE_SERVER=" + pulse.address());
  std::vector<char*> argv, envp;
  // Pointers are taken only once the strings are all in place, since a growing vector would move
  // them. Both lists must end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, with 0 for success. The caller must pass the pid
  // to reaped_cpu, or the child is left unreaped.
  require(::posix_spawnp(&pid, args.front().c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0,
          "starting " + args.front());
  return pid;
}

// The CPU seconds of an ended child, with whatever it reaped.
double reaped_cpu(pid_t pid, const std::string& what, bool must_succeed) {
  int status = 0;
  struct rusage usage {};
  // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would add up the players and
  // everything else reaped before.
  require(::wait4(pid, &status, 0, &usage) == pid, what);
  // Left out for a child that is ended by a signal, which has no exit code to check.
  if (must_succeed) require(WIFEXITED(status) && WEXITSTATUS(status) == 0, what);
  const auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// ffmpeg capturing the microphone and the speaker's monitor, mixed and
// encoded to AAC as the program's audio is, for `seconds`.
double measure_ffmpeg(const PulseServer& pulse, const fs::path& out, int seconds) {
  const auto start = std::chrono::steady_clock::now();
  // "-t" stands after the inputs and so limits the output, and ffmpeg ends by itself with status
  // 0. "normalize=0" adds the two inputs without scaling them down.
  pid_t pid = spawn_on(pulse, {"ffmpeg", "-nostdin", "-v", "error", "-f", "pulse", "-i", "mic", "-f", "pulse", "-i",
                               "room.monitor", "-filter_complex",
                               "amix=inputs=2:normalize=0,aformat=channel_layouts=mono", "-c:a", "aac", "-b:a",
                               "192k", "-t", std::to_string(seconds), "-y", out.native()});
  const double cpu = reaped_cpu(pid, "the ffmpeg capture", true);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return cpu / wall;
}

// What the program's two streams cost before it does anything with their
// audio: two bare libpulse captures (parec) of the same sources, in the
// program's sample format and fragment size, read for `seconds`.
double measure_bare_captures(const PulseServer& pulse, int seconds) {
  const auto fragment = std::to_string(platform::PulseSettings{}.fragment.count());
  std::vector<pid_t> pids;
  const auto start = std::chrono::steady_clock::now();
  for (const char* source : {"mic", "room.monitor"}) {
    // Written to /dev/null, so that no disk work enters the bare cost.
    pids.push_back(spawn_on(pulse, {"parec", "-d", source, "--format=float32le", "--rate=48000", "--channels=2",
                                    "--latency-msec=" + fragment, "/dev/null"}));
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // parec records until it is told to stop, which is why its exit is not required to be a success
  // below.
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  double cpu = 0;
  // Both captures ran side by side, so their CPU is summed over one span: 0.05 s and 0.07 s in 10
  // s give 0.012.
  for (pid_t pid : pids) cpu += reaped_cpu(pid, "a bare capture with parec", false);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return cpu / wall;
}

// The program's save without the program: `samples` (mono 32-bit float, as
// the program hands them over) encoded by ffmpeg with the arguments the
// program's checkpoint encode gives it, then the stop's concat copy of that
// one file; the CPU seconds of both.
double measure_bare_save(const PulseServer& pulse, const fs::path& samples) {
  const fs::path dir = samples.parent_path();
  const fs::path checkpoint = dir / "bare-save-checkpoint.mp4";
  const fs::path list = dir / "bare-save-list.txt";
  const fs::path merged = dir / "bare-save-audio.mp4";
  // Names the checkpoint before it exists; the list is not read until the encode below has been
  // reaped.
  std::ofstream(list) << "file '" << checkpoint.native() << "'\n";
  double cpu = reaped_cpu(spawn_on(pulse, {"ffmpeg", "-nostdin", "-v", "error", "-f", "f32le", "-ar", "48000", "-ac",
                                           "1", "-i", samples.native(), "-c:a", "aac", "-b:a", "192k", "-profile:a",
                                           "aac_low", "-movflags", "+faststart", "-f", "mp4", "-y",
                                           checkpoint.native()}),
                          "the bare checkpoint encode", true);
  // "-safe 0" lets the list hold an absolute path, and "-c copy" rewraps the audio without
  // encoding it again.
  cpu += reaped_cpu(spawn_on(pulse, {"ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file", "-f", "concat",
                                     "-safe", "0", "-i", list.native(), "-c", "copy", "-f", "mp4", "-y",
                                     merged.native()}),
                    "the bare concat copy", true);
  // Plain CPU seconds, not a rate: the caller spreads them over the recording's length.
  return cpu;
}

// For a failed round: whether the private server still answers, and its log.
std::string server_state(const PulseServer& pulse) {
  std::ifstream log(pulse.folder() / "pulse.log");
  std::stringstream text;
  // A log that cannot be opened leaves the text empty, and the report goes on without it.
  text << log.rdbuf();
  auto info = pulse.pactl({"info"});
  return quorvel::format("the sound server {}; its log:\n{}",
                         info ? "still answers" : "no longer answers: " + info.error(), text.str());
}

// Sorts its own copy, so the callers' values stay in round order. Needs at least one value; four
// values give the mean of the second and third.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

static void measure_recording_cpu() {
  const int seconds = setting("QUORVEL_BENCH_RECORD_SECONDS", 30, 5);
  const int rounds = setting("QUORVEL_BENCH_CPU_ROUNDS", 3, 1);
  // Where RunningProgram finds the program.
  ::setenv("QUORVEL_TEST_BINARY_DIR", QUORVEL_BENCH_PROGRAM_DIR, 0);
  PulseServer pulse;
  require(pulse.running(), "starting a private PulseAudio: " + pulse.error());
  require(pulse.add_null_sink("room", "Meeting Speakers", 48000).has_value(), "adding the speaker sink");
  require(pulse.add_null_sink("voice", "Voice Line", 48000).has_value(), "adding the voice sink");
  // Needs the "voice" sink to exist, since its monitor is the master of this source.
  require(pulse.add_remap_source("mic", "voice.monitor", "Desk Microphone").has_value(), "adding the microphone");
  Folder scratch;
  const fs::path room = scratch.path() / "room.wav";
  const fs::path voice = scratch.path() / "voice.wav";
  // The tones outlast the recording by 30 s, so the sources do not fall silent during a slow start
  // or stop.
  write_tone(room, 260.0, 3.0, seconds + 30);
  write_tone(voice, 180.0, 4.0, seconds + 30);
  const fs::path save_samples = scratch.path() / "bare-save.f32";
  // As long as the program's recording, so the bare encode has the same amount of audio: 30 s of
  // mono floats are 30 * 48000 * 4 = 5,760,000 bytes.
  render_with_ffmpeg(quorvel::format("aevalsrc=0.3*sin(2*PI*220*t):s=48000:d={}", seconds), {"-f", "f32le", "-ac", "1"},
                     save_samples, "writing the bare save's samples");

  std::vector<double> own, with_children, anchor, ratio, captures, floors, over_floor;
  for (int r = 0; r < rounds; ++r) {
    // Taking turns, so both see the same load.
    double ffmpeg = 0;
    ProgramRound program;
    try {
      // ffmpeg's capture now and then fails at its start ("mic: No such
      // process", in two of some twenty 30 s rounds here): the round tries it
      // once more, and a second failure ends the benchmark with the server's
      // state.
      for (int attempt = 1;; ++attempt) {
        // Made anew for each attempt, so a second one has the full length of the tones. They end
        // with the attempt, before measure_program starts its own.
        Players players(pulse, room, voice);
        try {
          ffmpeg = measure_ffmpeg(pulse, scratch.path() / "anchor.mp4", seconds);
          break;
        } catch (const StepFailed& failed) {
          if (attempt == 2) throw;
          std::fprintf(stderr, "recording CPU round %d: %s, once more\n", r + 1, failed.what());
        }
      }
      program = measure_program(pulse, room, voice, seconds);
    } catch (const StepFailed& failed) {
      // The server's state is added here because the server is still alive; by the time
      // report_recording_cpu catches the error it has been destroyed.
      throw StepFailed(quorvel::format("{}; {}", failed.what(), server_state(pulse)));
    }
    double bare = 0;
    {
      Players players(pulse, room, voice);
      bare = measure_bare_captures(pulse, kBareSeconds);
    }
    const double save = measure_bare_save(pulse, save_samples);
    // The save's CPU is spread over the recording: 0.012 + 0.6 / 30 = 0.032.
    const double floor = bare + save / seconds;
    captures.push_back(bare);
    floors.push_back(floor);
    own.push_back(program.own);
    with_children.push_back(program.with_children);
    anchor.push_back(ffmpeg);
    // Divided within the round, so that a busy spell of the machine weighs on both sides. The
    // medians below are taken of these ratios.
    ratio.push_back(program.with_children / ffmpeg);
    over_floor.push_back(program.with_children / floor);
    std::printf("recording CPU round %d: own %.4f s/s, with encoder children %.4f s/s, ffmpeg capture %.4f s/s "
                "(x%.2f), two bare captures %.4f s/s, floor %.4f s/s (x%.2f)\n  CPU s: start %.3f, stop %.3f, "
                "encoder children %.3f, bare save %.3f; threads (s/s):%s\n",
                r + 1, program.own, program.with_children, ffmpeg, program.with_children / ffmpeg, bare, floor,
                program.with_children / floor, program.start, program.stop, program.children, save,
                program.threads.c_str());
    // Shows each round as it ends, even when the output goes to a pipe and would be held back.
    std::fflush(stdout);
  }
  const double own_median = median(own);
  const double ratio_median = median(ratio);
  // A missed target is only printed; it does not change the exit status.
  std::printf("recording road, own CPU while recording mic + system (%d s, median of %d): %.4f s per real-time s "
              "[%.4f, %.4f] (target: <= %.2f): %s\n",
              seconds, rounds, own_median, *std::min_element(own.begin(), own.end()),
              *std::max_element(own.begin(), own.end()), kOwnTarget, own_median <= kOwnTarget ? "met" : "MISSED");
  const double floor_ratio = median(over_floor);
  std::printf("recording road with its encoder children: %.4f s per real-time s against the ffmpeg capture's %.4f: "
              "x%.2f [%.2f, %.2f]; the floor of the same work, two bare captures and the bare encode and concat of "
              "the same seconds, %.4f s/s, x%.2f of the ffmpeg capture\n",
              median(with_children), median(anchor), ratio_median, *std::min_element(ratio.begin(), ratio.end()),
              *std::max_element(ratio.begin(), ratio.end()), median(floors), median(floors) / median(anchor));
  std::printf("recording road with its encoder children over that floor: x%.2f [%.2f, %.2f] (target: <= %.2fx): %s\n",
              floor_ratio, *std::min_element(over_floor.begin(), over_floor.end()),
              *std::max_element(over_floor.begin(), over_floor.end()), kFloorTarget,
              floor_ratio <= kFloorTarget ? "met" : "MISSED");
  std::printf("two bare libpulse captures (parec) of the same sources at the program's %lld ms fragments, %d s: "
              "%.4f s per real-time s [%.4f, %.4f], x%.2f of the whole ffmpeg capture (no target: what the program's "
              "two streams cost before it handles their audio)\n",
              static_cast<long long>(platform::PulseSettings{}.fragment.count()), kBareSeconds, median(captures),
              *std::min_element(captures.begin(), captures.end()), *std::max_element(captures.begin(), captures.end()),
              median(captures) / median(anchor));
  std::fflush(stdout);
}

void report_recording_cpu() {
  try {
    measure_recording_cpu();
  } catch (const StepFailed& failed) {
    quorvel::print(stderr, "recording road CPU: {}\n", failed.what());
    // Reached after the stack has unwound to this handler. std::exit runs no destructors of local
    // objects, so calling it where a step fails would leave the children running.
    std::exit(1);
  }
}

}  // namespace quorvel::bench
