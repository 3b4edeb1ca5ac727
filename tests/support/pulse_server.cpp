/*
 * Runs a private PulseAudio or PipeWire stack inside a temporary folder and drives it through
 * command-line tools. The constructor fills server_env_ first, because spawn() hands it to each
 * daemon, then takes one of two start paths, which alternate spawn() with wait_until(). A start
 * that goes wrong leaves its reason in error_ and calls stop(), which empties children_, the list
 * running() looks at. Once up, the server is reached through address(): pactl() puts it on each
 * command line, and the module and default-device calls go through pactl(), while playback starts
 * paplay directly.
 */
#include "support/pulse_server.h"

#include <signal.h>

#include <sstream>
#include <thread>

#include "base/format.h"

#include "support/file_bytes.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using platform::ProcessOptions;
using platform::Stdio;

// Folds three outcomes into one error: the tool could not be run, it outlasted `limit`, or it
// exited unsuccessfully, in which case its stderr goes into the message. Callers therefore see
// standard output only from a run that succeeded.
Result<std::string> run_tool(const std::string& program, std::vector<std::string> args,
                             std::vector<std::pair<std::string, std::string>> env,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  ProcessOptions options{.program = program, .args = std::move(args), .stdout_mode = Stdio::Pipe,
                         .stderr_mode = Stdio::Pipe, .env = std::move(env)};
  auto output = TRY(platform::run_process(options, "", limit));
  if (output.timed_out) return Errf("{} timed out", program);
  if (!output.status.success()) {
    return Errf("{} failed ({}): {}", program, output.status.to_string(), output.stderr_text);
  }
  return output.stdout_text;
}

}  // namespace

// SoundServerName gives these to googletest as test name suffixes, which may hold only letters,
// digits and underscores, so a new name must have no spaces or dashes.
std::string sound_server_name(SoundServer server) {
  switch (server) {
    case SoundServer::PulseAudio: return "PulseAudio";
    case SoundServer::PipeWire: return "PipeWire";
    case SoundServer::PulseAudioDesktop: return "PulseAudioDesktop";
  }
  return "?";
}

// A server that does not come up still leaves a constructed object, with running() false and
// error() set, so tests must check running() first. The folder calls here take no error_code and
// throw on failure.
PulseServer::PulseServer(SoundServer server)
    : server_(server), dir_(server == SoundServer::PipeWire ? "quorvel-pipewire" : "quorvel-pulse") {
  fs::create_directories(dir_ / "home/.config");
  fs::create_directories(dir_ / "run");
  // The XDG base directory rules want the runtime folder accessible to its owner alone (mode
  // 0700).
  fs::permissions(dir_ / "run", fs::perms::owner_all);
  // Nothing of the user's session: no bus, no display, no other server.
  server_env_ = {{"HOME", dir_.file("home")},
                 {"XDG_RUNTIME_DIR", dir_.file("run")},
                 {"XDG_CONFIG_HOME", dir_.file("home") + "/.config"},
                 {"XDG_STATE_HOME", dir_.file("home") + "/.state"},
                 {"XDG_DATA_HOME", dir_.file("home") + "/.data"},
                 {"PULSE_RUNTIME_PATH", dir_.file("run") + "/pulse"},
                 {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                 {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_.file("no-system-bus")},
                 {"DISPLAY", ""},
                 {"WAYLAND_DISPLAY", ""}};
  if (server == SoundServer::PipeWire) {
    start_pipewire();
  } else {
    start_pulseaudio();
  }
}

void PulseServer::start_pulseaudio() {
  // The daemon must stay in the foreground, since children_ tracks the process spawn() started; a
  // daemonized one would escape stop(). It must also not quit while no client is connected, and -n
  // keeps it from loading the default script, so only what -L or -F adds below is loaded.
  std::vector<std::string> args = {"--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "-n",
                                   "--system=false",
                                   "--use-pid-file=no",
                                   "--realtime=no",
                                   "--high-priority=no",
                                   "--log-target=file:" + dir_.file("pulse.log")};
  // The socket path must stay the one address() builds for PulseAudio. Anonymous access lets
  // clients in without the server's cookie.
  const std::string native =
      quorvel::format("module-native-protocol-unix socket={} auth-anonymous=1", dir_.file("native"));
  if (server_ == SoundServer::PulseAudioDesktop) {
    // The desktop's modules (restoring, suspending idle devices, roles,
    // filters), but the machine's own cards and Bluetooth stay the machine's.
    auto desktop = read_bytes("/etc/pulse/default.pa");
    std::istringstream lines(desktop);
    std::string script;
    for (std::string line; std::getline(lines, line);) {
      // Only lines that begin with load-module are dropped: "load-module module-udev-detect" goes,
      // while the ".ifexists module-udev-detect.so" around it stays and merely encloses nothing.
      const bool hardware = line.starts_with("load-module") &&
                            (line.find("detect") != std::string::npos || line.find("bluetooth") != std::string::npos);
      if (!hardware) script += line + "\n";
    }
    write_bytes(dir_ / "desktop.pa", script + "load-module " + native + "\n");
    args.insert(args.end(), {"-F", dir_.file("desktop.pa")});
  } else {
    args.insert(args.end(), {"-L", native});
  }
  // spawn() has already set error_ and stopped everything when it returns false, so there is
  // nothing left to report.
  if (!spawn("pulseaudio", std::move(args), "pulse.out")) return;
  // The file check comes first so that pactl is not run before there is a socket; the answer to
  // "info" then shows that the server really serves it.
  if (!wait_until([&] { return fs::exists(dir_ / "native") && pactl({"info"}); }, std::chrono::seconds(10))) {
    fail("pulseaudio did not come up", {"pulse.log", "pulse.out"});
  }
}

// Order matters: each stage waits for the socket the next one connects to, first the bus, then
// pipewire, then the two clients of pipewire. A failure at any stage ends the ones already
// started.
void PulseServer::start_pipewire() {
  // A session bus that activates no services, so that nothing else starts
  // on it and nothing outlives the server.
  write_bytes(dir_ / "bus.conf", quorvel::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                                 dir_.file("bus")));
  // The machine's own devices stay the machine's: WirePlumber watches no
  // sound cards, cameras or Bluetooth here, only what a test adds.
  fs::create_directories(dir_ / "home/.config/wireplumber/main.lua.d");
  fs::create_directories(dir_ / "home/.config/wireplumber/bluetooth.lua.d");
  // WirePlumber runs these fragments in file name order, so the 51- prefix places the settings
  // after the 50- defaults they override.
  write_bytes(dir_ / "home/.config/wireplumber/main.lua.d/51-no-hardware.lua",
              "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n");
  write_bytes(dir_ / "home/.config/wireplumber/bluetooth.lua.d/51-no-hardware.lua", "bluez_monitor.enabled = false\n");

  // The "disabled:" entry is replaced in place rather than appended, which keeps a single value
  // for the name.
  for (auto& [name, value] : server_env_) {
    if (name == "DBUS_SESSION_BUS_ADDRESS") value = "unix:path=" + dir_.file("bus");
  }
  // PIPEWIRE_CORE names the socket the daemon creates and PIPEWIRE_REMOTE the one its clients
  // open, so both must agree with each other and with the run/pipewire-0 awaited below.
  server_env_.insert(server_env_.end(), {{"PIPEWIRE_RUNTIME_DIR", dir_.file("run")},
                                         {"PIPEWIRE_CORE", "pipewire-0"},
                                         {"PIPEWIRE_REMOTE", "pipewire-0"}});
  const std::vector<std::string> logs = {"dbus.log", "pipewire.log", "wireplumber.log", "pipewire-pulse.log"};
  const auto limit = std::chrono::seconds(20);
  if (!spawn("dbus-daemon", {"--config-file=" + dir_.file("bus.conf"), "--nofork", "--nopidfile"}, "dbus.log")) return;
  if (!wait_until([&] { return fs::exists(dir_ / "bus"); }, limit)) return fail("the session bus did not come up", logs);
  if (!spawn("pipewire", {}, "pipewire.log")) return;
  if (!wait_until([&] { return fs::exists(dir_ / "run/pipewire-0"); }, limit)) {
    return fail("pipewire did not come up", logs);
  }
  if (!spawn("wireplumber", {}, "wireplumber.log") || !spawn("pipewire-pulse", {}, "pipewire-pulse.log")) return;
  if (!wait_until([&] { return fs::exists(dir_ / "run/pulse/native") && pactl({"info"}); }, limit)) {
    return fail("pipewire-pulse did not come up", logs);
  }
  // Streams play only once the session manager links them: the server is
  // ready when a stream on a new device receives audio.
  auto probe = add_null_sink("quorvel-ready", "Readiness probe", 48000);
  if (!probe) return fail("pipewire-pulse made no null sink: " + probe.error(), logs);
  // The count is what matters, not the sound: head ends after 64 bytes and wc prints 64. If parec
  // fails early wc prints a smaller number, and if no link is ever made parec blocks until
  // run_tool() times out. The pipeline's status is that of wc, so parec being cut off by head is
  // no error.
  auto heard = run_tool("sh",
                        {"-c", "parec --raw --latency-msec=20 --device=quorvel-ready.monitor | head -c 64 | wc -c"},
                        env(), limit);
  (void)unload_module(*probe);
  // Checked only after the probe sink is unloaded, so tests do not find it among their devices,
  // and because fail() stops the server that has to unload it.
  if (!heard || heard->find("64") == std::string::npos) {
    return fail("WirePlumber linked no stream: " + (heard ? "no audio" : heard.error()), logs);
  }
}

bool PulseServer::spawn(const std::string& program, std::vector<std::string> args, const std::string& log) {
  // setpriv: the server dies with the test program, should that crash.
  std::vector<std::string> wrapped = {"-c", "exec setpriv --pdeathsig KILL -- \"$@\" >>\"$0\" 2>&1",
                                      dir_.file(log), program};
  // sh takes the first word after the script as $0 and the rest as "$@": {"-c", script,
  // "<folder>/pulse.out", "pulseaudio", "-n"} runs pulseaudio -n with its output in pulse.out, and
  // no argument needs quoting. Both sh and setpriv exec the next program, so the child's pid is
  // the daemon's own and signals reach it directly.
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  ProcessOptions options{.program = "sh",
                         .args = std::move(wrapped),
                         .stdin_mode = Stdio::Null,
                         .stdout_mode = Stdio::Null,
                         .stderr_mode = Stdio::Null,
                         .env = server_env_};
  auto child = platform::Child::spawn(options);
  // This sees only a failure to start sh. A missing daemon shows up later, as a child that ended,
  // in wait_until(), with the message in its log.
  if (!child) {
    error_ = quorvel::format("cannot start {}: {}", program, child.error());
    stop();
    return false;
  }
  children_.push_back(std::move(*child));
  return true;
}

// `ready` is asked before the children are checked, every 20 ms. The deadline is looked at only
// between rounds, so a slow `ready` can stretch the wait past `limit`.
template <class Ready>
bool PulseServer::wait_until(Ready ready, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    for (auto& child : children_) {
      auto ended = child.try_wait();
      // A child that has ended, or whose state cannot be read, ends the wait at once instead of
      // using up the limit.
      if (!ended || *ended) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Logs are read before stop(), so they end where the failure was noticed. Names without a file yet
// are skipped, which lets the caller pass the logs of all stages.
void PulseServer::fail(const std::string& what, const std::vector<std::string>& logs) {
  error_ = what;
  for (const auto& log : logs) {
    if (fs::exists(dir_ / log)) error_ += quorvel::format("\n--- {}:\n{}", log, read_bytes(dir_ / log));
  }
  stop();
}

PulseServer::~PulseServer() { stop(); }

std::string PulseServer::address() const {
  // These are the two sockets the start functions wait for; a change to either path has to be made
  // in both places.
  return "unix:" + (server_ == SoundServer::PipeWire ? dir_.file("run") + "/pulse/native" : dir_.file("native"));
}

platform::PulseSettings PulseServer::settings() const {
  platform::PulseSettings s;
  s.server = address();
  // A loaded machine (or a sanitizer build) can keep a live server from
  // answering within the default: under ThreadSanitizer at a load of 20 a
  // connection has been seen to take 24 s, its 10 s timer firing 14 s late.
  // The tests that wait a limit out set their own.
  s.connect_timeout = std::chrono::milliseconds(60000);
  s.request_timeout = std::chrono::milliseconds(60000);
  return s;
}

std::vector<std::pair<std::string, std::string>> PulseServer::env() const {
  return {{"PULSE_SERVER", address()}, {"HOME", dir_.file("home")}};
}

Result<std::string> PulseServer::pactl(std::vector<std::string> args) const {
  args.insert(args.begin(), "--server=" + address());
  return run_tool("pactl", std::move(args), env());
}

Result<std::uint32_t> PulseServer::load_module(const std::string& module, std::vector<std::string> args) const {
  args.insert(args.begin(), {"load-module", module});
  auto out = TRY(pactl(std::move(args)));
  try {
    // stoul stops at the first non-digit, so "23\n" gives 23; an answer that does not start with a
    // number throws and becomes the error below.
    return static_cast<std::uint32_t>(std::stoul(out));
  } catch (const std::exception&) {
    return Errf("load-module {} answered {}", module, out);
  }
}

Status PulseServer::unload_module(std::uint32_t index) const {
  TRY(pactl({"unload-module", std::to_string(index)}));
  return Ok();
}

// No shell is involved, so the quotes reach the module's own parser: "Speakers" arrives as
// sink_properties="device.description='Speakers'". A description must therefore hold no quote
// characters itself.
Result<std::uint32_t> PulseServer::add_null_sink(const std::string& name, const std::string& description,
                                                 std::uint32_t rate, std::uint16_t channels) const {
  // The module's own quoting: the property list is one double-quoted value.
  return load_module("module-null-sink",
                     {"sink_name=" + name, quorvel::format("rate={}", rate), quorvel::format("channels={}", channels),
                      quorvel::format("sink_properties=\"device.description='{}'\"", description)});
}

Result<std::uint32_t> PulseServer::add_remap_source(const std::string& name, const std::string& master,
                                                    const std::string& description) const {
  return load_module("module-remap-source",
                     {"source_name=" + name, "master=" + master,
                      quorvel::format("source_properties=\"device.description='{}'\"", description)});
}

Result<std::uint32_t> PulseServer::source_rate(const std::string& name) const {
  std::istringstream lines(TRY(pactl({"list", "short", "sources"})));
  for (std::string line; std::getline(lines, line);) {
    // "<index>\t<name>\t<driver>\tfloat32le 2ch 44100Hz\t<state>"
    if (line.find("\t" + name + "\t") == std::string::npos) continue;
    const auto hz = line.rfind("Hz");
    // For "float32le 2ch 44100Hz" this finds the space before 44100, and the five characters
    // between it and "Hz" are the rate. Both searches run backwards, so the earlier columns do not
    // interfere.
    const auto space = line.rfind(' ', hz);
    if (hz == std::string::npos || space == std::string::npos) break;
    return static_cast<std::uint32_t>(std::stoul(line.substr(space + 1, hz - space - 1)));
  }
  return Errf("no source {} listed", name);
}

Status PulseServer::set_default_sink(const std::string& name) const {
  TRY(pactl({"set-default-sink", name}));
  return Ok();
}

Status PulseServer::set_default_source(const std::string& name) const {
  TRY(pactl({"set-default-source", name}));
  return Ok();
}

// The child belongs to the caller and is not added to children_, so stop() does not end it.
Result<platform::Child> PulseServer::play(const fs::path& file, const std::string& sink,
                                          const std::string& channel_map) const {
  std::vector<std::string> args = {"--server=" + address(), "--device=" + sink, file.string()};
  if (!channel_map.empty()) args.push_back("--channel-map=" + channel_map);
  ProcessOptions options{.program = "paplay",
                         .args = std::move(args),
                         .stdout_mode = Stdio::Null,
                         .stderr_mode = Stdio::Null,
                         .env = env()};
  return platform::Child::spawn(options);
}

// Unlike play(), this goes through run_tool(), so a paplay that fails or outlasts `limit` comes
// back as an error.
Status PulseServer::play_to_end(const fs::path& file, const std::string& sink,
                                std::chrono::milliseconds limit) const {
  TRY(run_tool("paplay", {"--server=" + address(), "--device=" + sink, file.string()}, env(), limit));
  return Ok();
}

void PulseServer::stop() {
  // The last started first: pipewire-pulse and WirePlumber before pipewire,
  // the bus last.
  while (!children_.empty()) {
    platform::Child& child = children_.back();
    ::kill(child.pid(), SIGTERM);
    // Each process gets up to three seconds to end by itself. If that passes, or the wait fails,
    // it is killed and waited for, so that it is gone before the process it depends on is stopped.
    auto ended = child.wait_for(std::chrono::milliseconds(3000));
    if (!ended || !*ended) {
      (void)child.kill();
      (void)child.wait();
    }
    children_.pop_back();
  }
}

// Needs no running server; run_tool()'s default limit of ten seconds bounds the synthesis.
Status PulseServer::speak(const std::string& text, const fs::path& wav) {
  TRY(run_tool("espeak-ng", {"-w", wav.string(), text}, {}));
  return Ok();
}

}  // namespace quorvel::testing
