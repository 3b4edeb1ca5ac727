// A private PulseAudio server for tests: user mode, its own home, runtime
// folder and socket in a temporary folder, no modules but the ones a test
// loads. Started by the constructor, stopped by the destructor.
//
//   PulseServer pulse;
//   ASSERT_TRUE(pulse.running()) << pulse.error();
//   ASSERT_TRUE(pulse.add_null_sink("spk", "Speakers (USB Audio)", 48000));
//   auto host = platform::pulse_audio_host(pulse.settings());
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

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool running() const { return child_.has_value(); }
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
  Status set_default_sink(const std::string& name) const;
  Status set_default_source(const std::string& name) const;

  // paplay of a sound file into a sink, running in the background.
  Result<platform::Child> play(const std::filesystem::path& file, const std::string& sink) const;
  // paplay, waiting for the end (bounded).
  Status play_to_end(const std::filesystem::path& file, const std::string& sink,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Ends the server (SIGTERM, then SIGKILL); idempotent.
  void stop();

  // espeak-ng speech written as a WAV file.
  static Status speak(const std::string& text, const std::filesystem::path& wav);

 private:
  TempDir dir_{"quorvel-pulse"};
  std::optional<platform::Child> child_;
  std::string error_;
};

}  // namespace quorvel::testing
