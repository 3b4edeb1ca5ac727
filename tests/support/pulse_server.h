// A private sound server for tests that speaks the pulse protocol, in a
// temporary folder of its own (home, runtime folder, socket), with no
// devices but the ones a test adds. Started by the constructor, stopped by
// the destructor.
//
//   PulseServer pulse;                        // PulseAudio
//   PulseServer pipewire(SoundServer::PipeWire);
//   ASSERT_TRUE(pulse.running()) << pulse.error();
//   ASSERT_TRUE(pulse.add_null_sink("spk", "Speakers (USB Audio)", 48000));
//   auto host = platform::pulse_audio_host(pulse.settings());
//
// PulseAudio runs in user mode with only its native protocol loaded, or
// (PulseAudioDesktop) with what a desktop's configuration loads: the
// system's default.pa but its hardware and Bluetooth detection.
// PipeWire runs as desktops run it, in its default configuration: pipewire,
// WirePlumber and pipewire-pulse on a session bus of their own (a private
// dbus-daemon that activates nothing); the server counts as running once
// WirePlumber links a new stream to its device. Every process is stopped
// with the server, and dies with the test program should that crash.
//
// A suite that runs on both:
//   class X : public ::testing::TestWithParam<SoundServer> { PulseServer pulse_{GetParam()}; };
//   INSTANTIATE_TEST_SUITE_P(Servers, X, ::testing::ValuesIn(kSoundServers), SoundServerName{});
//
// Child processes reach it through env() (PULSE_SERVER).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/audio_host_pulse.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace quorvel::testing {

enum class SoundServer { PulseAudio, PipeWire, PulseAudioDesktop };
inline constexpr SoundServer kSoundServers[] = {SoundServer::PulseAudio, SoundServer::PipeWire};
// "PulseAudio", "PipeWire", "PulseAudioDesktop".
std::string sound_server_name(SoundServer server);
// Names the instances of a suite parameterised by SoundServer.
struct SoundServerName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return sound_server_name(info.param);
  }
};

class PulseServer {
 public:
  explicit PulseServer(SoundServer server = SoundServer::PulseAudio);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  SoundServer server() const { return server_; }
  bool running() const { return !children_.empty(); }
  // Why the server did not start, with its log.
  const std::string& error() const { return error_; }

  // "unix:<folder>/native".
  std::string address() const;
  // Backend settings pointing at this server, with generous time limits.
  platform::PulseSettings settings() const;
  // PULSE_SERVER and a home of its own, for child processes.
  std::vector<std::pair<std::string, std::string>> env() const;
  const std::filesystem::path& folder() const { return dir_.path(); }

  // pactl against this server; its standard output.
  Result<std::string> pactl(std::vector<std::string> args) const;
  // The module's index.
  Result<std::uint32_t> load_module(const std::string& module, std::vector<std::string> args) const;
  Status unload_module(std::uint32_t index) const;

  // A null sink (its monitor source is "<name>.monitor").
  Result<std::uint32_t> add_null_sink(const std::string& name, const std::string& description,
                                      std::uint32_t rate, std::uint16_t channels = 2) const;
  // A microphone-like source over `master` (e.g. a sink's ".monitor").
  Result<std::uint32_t> add_remap_source(const std::string& name, const std::string& master,
                                         const std::string& description) const;
  // The rate the server runs a source at: a remapped source runs at its
  // master's on PulseAudio, at the server's own on PipeWire.
  Result<std::uint32_t> source_rate(const std::string& name) const;
  Status set_default_sink(const std::string& name) const;
  Status set_default_source(const std::string& name) const;

  // paplay of a sound file into a sink, running in the background; with
  // `channel_map` (e.g. "front-left,front-right,aux0,aux1") the file's
  // channels are those positions, whatever the file names.
  Result<platform::Child> play(const std::filesystem::path& file, const std::string& sink,
                               const std::string& channel_map = "") const;
  // paplay, waiting for the end (bounded).
  Status play_to_end(const std::filesystem::path& file, const std::string& sink,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Ends the server's processes, last started first (SIGTERM, then
  // SIGKILL); idempotent.
  void stop();

  // espeak-ng speech written as a WAV file.
  static Status speak(const std::string& text, const std::filesystem::path& wav);

 private:
  void start_pulseaudio();
  void start_pipewire();
  // Starts `program` with the server's environment, its output appended to
  // `log` in the folder; false (and error_) when it cannot be started.
  bool spawn(const std::string& program, std::vector<std::string> args, const std::string& log);
  // Waits (bounded) until `ready` holds; false when the time ran out or a
  // process of the server ended first.
  template <class Ready>
  bool wait_until(Ready ready, std::chrono::milliseconds limit);
  void fail(const std::string& what, const std::vector<std::string>& logs);

  SoundServer server_;
  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> server_env_;
  std::vector<platform::Child> children_;  // in the order started
  std::string error_;
};

}  // namespace quorvel::testing
