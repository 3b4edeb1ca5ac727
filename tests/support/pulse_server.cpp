#include "support/pulse_server.h"

#include <signal.h>

#include <thread>

#include "base/format.h"

#include "support/file_bytes.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using platform::ProcessOptions;
using platform::Stdio;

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

PulseServer::PulseServer() {
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "run");
  fs::permissions(dir_ / "run", fs::perms::owner_all);
  ProcessOptions options{
      .program = "pulseaudio",
      .args = {"--daemonize=no", "--exit-idle-time=-1", "-n", "--system=false", "--use-pid-file=no",
               "--realtime=no", "--high-priority=no",
               "--log-target=file:" + dir_.file("pulse.log"),
               "-L", quorvel::format("module-native-protocol-unix socket={} auth-anonymous=1", dir_.file("native"))},
      .stdin_mode = Stdio::Null,
      .stdout_mode = Stdio::Null,
      .stderr_mode = Stdio::Null,
      .env = {{"HOME", dir_.file("home")},
              {"XDG_RUNTIME_DIR", dir_.file("run")},
              {"XDG_CONFIG_HOME", dir_.file("home") + "/.config"},
              {"PULSE_RUNTIME_PATH", dir_.file("run") + "/pulse"},
              {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
  };
  auto child = platform::Child::spawn(options);
  if (!child) {
    error_ = "cannot start pulseaudio: " + child.error();
    return;
  }
  child_.emplace(std::move(*child));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(dir_ / "native") && pactl({"info"})) return;
    auto ended = child_->try_wait();
    if (ended && *ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "pulseaudio did not come up: " + read_bytes(dir_ / "pulse.log");
  stop();
}

PulseServer::~PulseServer() { stop(); }

std::string PulseServer::address() const { return "unix:" + dir_.file("native"); }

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
    return static_cast<std::uint32_t>(std::stoul(out));
  } catch (const std::exception&) {
    return Errf("load-module {} answered {}", module, out);
  }
}

Status PulseServer::unload_module(std::uint32_t index) const {
  TRY(pactl({"unload-module", std::to_string(index)}));
  return Ok();
}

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

Status PulseServer::set_default_sink(const std::string& name) const {
  TRY(pactl({"set-default-sink", name}));
  return Ok();
}

Status PulseServer::set_default_source(const std::string& name) const {
  TRY(pactl({"set-default-source", name}));
  return Ok();
}

Result<platform::Child> PulseServer::play(const fs::path& file, const std::string& sink) const {
  ProcessOptions options{.program = "paplay",
                         .args = {"--server=" + address(), "--device=" + sink, file.string()},
                         .stdout_mode = Stdio::Null,
                         .stderr_mode = Stdio::Null,
                         .env = env()};
  return platform::Child::spawn(options);
}

Status PulseServer::play_to_end(const fs::path& file, const std::string& sink,
                                std::chrono::milliseconds limit) const {
  TRY(run_tool("paplay", {"--server=" + address(), "--device=" + sink, file.string()}, env(), limit));
  return Ok();
}

void PulseServer::stop() {
  if (!child_) return;
  ::kill(child_->pid(), SIGTERM);
  auto ended = child_->wait_for(std::chrono::milliseconds(3000));
  if (!ended || !*ended) {
    (void)child_->kill();
    (void)child_->wait();
  }
  child_.reset();
}

Status PulseServer::speak(const std::string& text, const fs::path& wav) {
  TRY(run_tool("espeak-ng", {"-w", wav.string(), text}, {}));
  return Ok();
}

}  // namespace quorvel::testing
