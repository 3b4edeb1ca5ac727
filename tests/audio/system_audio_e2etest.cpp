// The real program on a private PulseAudio server, driven with tools/ipc.
#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/pulse_server.h"

namespace {

namespace fs = std::filesystem;
using quorvel::platform::Child;
using quorvel::platform::ProcessOptions;
using quorvel::platform::Stdio;
using quorvel::testing::PulseServer;

// The build folder: sources are named relative to it.
fs::path build_dir() {
  const char* dir = std::getenv("QUORVEL_TEST_BINARY_DIR");
  return fs::absolute(dir ? dir : ".");
}

// Three parent_path calls climb from this source to the folder above tests:
// "../tests/audio/system_audio_e2etest.cpp" becomes "..", which gives "../tools/ipc" below the
// build folder. If __FILE__ is absolute, operator/ drops the build folder.
fs::path ipc_tool() { return build_dir() / fs::path(__FILE__).parent_path().parent_path().parent_path() / "tools" / "ipc"; }

struct IpcReply {
  int exit = -1;
  std::string out;
};

// Gives each test its own sound server with two sinks and a program with its own home folder.
// Members are destroyed in reverse order, so program_ goes before the folder and the server it
// uses; home_ must stay below home_dir_, which it is initialised from.
class ProgramOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_.running()) << pulse_.error();
    ASSERT_TRUE(pulse_.add_null_sink("usb", "Speakers (USB Audio)", 48000));
    ASSERT_TRUE(pulse_.add_null_sink("laptop", "Laptop Speakers", 44100));
    fs::create_directories(home_ / "run");
    // The XDG rules want the runtime folder open to its owner alone.
    fs::permissions(home_ / "run", fs::perms::owner_all);
    ProcessOptions options{.program = (build_dir() / "quorvel").string(),
                           .stdout_mode = Stdio::Null,
                           .stderr_mode = Stdio::Null,
                           .env = env()};
    // Only the program gets the server's address: env(), which the ipc tool shares, leaves it out.
    options.env.push_back(pulse_.env().front());  // PULSE_SERVER
    auto child = Child::spawn(options);
    ASSERT_TRUE(child) << child.error();
    // Stored before the wait below, since TearDown runs even after a failed assertion in SetUp and
    // ends whatever program_ holds.
    program_.emplace(std::move(*child));
    auto ipc = home_ / "data" / "ai.vindrel.quorvel" / "ipc.json";
    // The test takes the appearance of ipc.json as the sign that the program is up. 400 rounds of
    // 25 ms give it about 10 s.
    for (int i = 0; i < 400 && !fs::exists(ipc); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(ipc));
  }

  void TearDown() override {
    if (!program_) return;
    ::kill(program_->pid(), SIGTERM);
    // SIGTERM gets 10 s to work; a failed wait, or a program still running by then, leads to
    // kill().
    auto ended = program_->wait_for(std::chrono::milliseconds(10000));
    if (!ended || !*ended) (void)program_->kill();
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"HOME", home_.string()}};
  }

  IpcReply ipc(const std::string& command, const std::string& body = "") {
    std::vector<std::string> args = {command};
    // An empty body is left off, so the tool gets the command as its single argument.
    if (!body.empty()) args.push_back(body);
    ProcessOptions options{.program = ipc_tool().lexically_normal().string(), .args = args, .stdout_mode = Stdio::Pipe,
                           .stderr_mode = Stdio::Null, .env = env()};
    auto output = quorvel::platform::run_process(options, "", std::chrono::milliseconds(20000));
    // A run that fails or gives no result in 20 s becomes exit -1 with the error as its text,
    // which the expectations then print.
    if (!output) return {-1, output.error()};
    std::string out = output->stdout_text;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {output->status.code().value_or(-1), out};
  }

  // The program awaits the sound server's answer 2 s, which a busy machine
  // running it under a sanitizer can pass; such a reply is asked again, at
  // most twice. A missed answer reads as a failed connection or, for the
  // output's query, as no output at all.
  IpcReply ipc_with_server(const std::string& command, const std::string& body = "") {
    // The second text must match the whole reply, JSON quotes included, while the first may sit
    // anywhere inside it.
    auto missed = [](const std::string& out) {
      return out.find("no answer from the sound server within") != std::string::npos ||
             out == R"("Failed to get audio output info: No default output device found")";
    };
    auto reply = ipc(command, body);
    // This makes up to three calls in total; the last reply is returned even if it was missed too,
    // so the test fails showing it.
    for (int again = 0; again < 2 && missed(reply.out); ++again) reply = ipc(command, body);
    return reply;
  }

  PulseServer pulse_;
  quorvel::testing::TempDir home_dir_{"quorvel-e2e-audio"};
  fs::path home_ = home_dir_.path();
  std::optional<Child> program_;
};

TEST_F(ProgramOnPulse, SystemAudioCommandsAnswerFromTheServer) {
  struct Step {
    std::string command;
    int exit;
    std::string out;
  };
  // The steps talk to one program, so the repeated start and stop are refused because of the steps
  // before them. The device names come in the order SetUp added the sinks.
  const std::vector<Step> steps = {
      {"list_system_audio_devices_command", 0, R"x(["Speakers (USB Audio)","Laptop Speakers"])x"},
      {"check_system_audio_permissions_command", 0, "true"},
      {"get_system_audio_monitoring_status", 0, "false"},
      {"start_system_audio_monitoring", 0, "null"},
      {"start_system_audio_monitoring", 1, R"("System audio monitoring is already active")"},
      {"get_system_audio_monitoring_status", 0, "true"},
      {"stop_system_audio_monitoring", 0, "null"},
      {"stop_system_audio_monitoring", 1, R"("System audio monitoring is not active")"},
      {"start_system_audio_capture_command", 1,
       R"("Failed to start system audio capture: System audio capture not yet implemented for this platform")"},
  };
  for (const auto& step : steps) {
    auto reply = ipc_with_server(step.command);
    EXPECT_EQ(reply.exit, step.exit) << step.command << ": " << reply.out;
    EXPECT_EQ(reply.out, step.out) << step.command;
  }
  // The program keeps running without its server. Plain ipc is used from here on, since a failed
  // connection is now the expected answer and needs no second try.
  pulse_.stop();
  EXPECT_EQ(ipc("check_system_audio_permissions_command").out, "false");
  auto listed = ipc("list_system_audio_devices_command");
  EXPECT_EQ(listed.exit, 1);
  EXPECT_NE(listed.out.find("Failed to list system audio devices: Failed to enumerate output devices: "),
            std::string::npos)
      << listed.out;
}

TEST_F(ProgramOnPulse, PermissionCommandsAnswerOverIpc) {
  // PulseAudio offers what a sink plays as a source with .monitor after the sink's name, so this
  // gives a microphone without hardware.
  ASSERT_TRUE(pulse_.add_remap_source("mic", "laptop.monitor", "Microphone (Built-in)"));
  ASSERT_TRUE(pulse_.set_default_source("mic"));
  const struct {
    std::string command, out;
  } steps[] = {
      {"trigger_system_audio_permission_command", "true"},
      {"check_screen_recording_permission_command", "true"},
      {"request_screen_recording_permission_command", "null"},
  };
  for (const auto& step : steps) {
    auto reply = ipc(step.command);
    EXPECT_EQ(reply.exit, 0) << step.command << ": " << reply.out;
    EXPECT_EQ(reply.out, step.out) << step.command;
  }
}

// No recording is running: the device commands answer from empty slots,
// and the output is the server's default sink.
TEST_F(ProgramOnPulse, DeviceCommandsWithoutARecording) {
  // Fixes the answer of the last step: SetUp added this sink as "Speakers (USB Audio)" at 48000
  // Hz, while the laptop one runs at 44100.
  ASSERT_TRUE(pulse_.set_default_sink("usb"));
  const struct {
    std::string command, body;
    int exit;
    std::string out;
  } steps[] = {
      {"poll_audio_device_events", "", 0, "null"},
      {"get_reconnection_status", "", 0, R"({"is_reconnecting":false,"disconnected_device":null})"},
      {"attempt_device_reconnect", R"({"deviceName":"Desk Mic","deviceType":"System"})", 1,
       R"("Invalid device type: System")"},
      {"attempt_device_reconnect", R"({"deviceName":"Desk Mic","deviceType":"Microphone"})", 1,
       R"("Recording not active")"},
      {"get_active_audio_output", "", 0,
       R"x({"device_name":"Speakers (USB Audio)","is_bluetooth":false,"sample_rate":48000,"device_type":"Speaker"})x"},
  };
  // Both reconnect steps run without a recording, yet "System" is refused for its type: the type
  // is checked before the recording state.
  for (const auto& step : steps) {
    auto reply = ipc_with_server(step.command, step.body);
    EXPECT_EQ(reply.exit, step.exit) << step.command << ": " << reply.out;
    EXPECT_EQ(reply.out, step.out) << step.command << " " << step.body;
  }
}

}  // namespace
