// A scripted audio host: endpoints with names, ranges and defaults that may
// fail, per-host enumeration failures, and streams that deliver scripted
// buffers on their own thread.
//
//   FakeAudioHosts::Script script;
//   script.windows.endpoints = {fake_input("Mic"), fake_output("Speakers")};
//   ScopedFakeAudioHosts hosts(script);   // audio_hosts() answers the fake
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/audio_host.h"

namespace quorvel::testing {

// A stretch in which the stream is not read, as when its program is held
// still: from buffer `after` on, the `count` buffers due meanwhile arrive
// only once it is over: the first `kept` of them at once (what the server
// held), then the dropped ones told as lost frames, then the last
// `kept_last` (what a server that skips its read position at an overrun
// still hands over: the latest).
struct FakeHold {
  std::size_t after = 0;
  std::size_t count = 0;
  std::size_t kept = 0;
  std::size_t kept_last = 0;
};

// A stretch in which the stream's device is suspended: from buffer `after`
// on, nothing comes for `count` intervals; then the stream tells that time
// as suspended frames (as many as `count` buffers hold) and goes on with
// buffer `after`.
struct FakeSuspension {
  std::size_t after = 0;
  std::size_t count = 0;
};

struct FakeStreamScript {
  std::vector<std::vector<std::byte>> buffers;
  // Each buffer is due an interval after the one before, on the stream's
  // clock from play; a late thread catches up.
  std::chrono::microseconds interval = std::chrono::milliseconds(1);
  std::chrono::microseconds jitter{0};    // each buffer later than due by up to this
  std::vector<FakeHold> holds;            // in order of `after`
  std::vector<FakeSuspension> suspensions;  // in order of `after`
  bool repeat = false;                    // start over after the last buffer
  std::optional<std::string> error;       // reported after the buffers
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  std::optional<std::string> pause_error;
};

struct FakeEndpoint {
  Result<std::string> name = std::string();
  Result<std::vector<platform::StreamConfigRange>> input_ranges = std::vector<platform::StreamConfigRange>{};
  Result<std::vector<platform::StreamConfigRange>> output_ranges = std::vector<platform::StreamConfigRange>{};
  Result<platform::StreamConfig> default_input = Err("no default input configuration");
  Result<platform::StreamConfig> default_output = Err("no default output configuration");
  FakeStreamScript stream;
};

// Interleaved samples as the bytes a stream delivers.
template <class T>
std::vector<std::byte> sample_bytes(const std::vector<T>& samples) {
  std::vector<std::byte> bytes(samples.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

platform::StreamConfigRange fake_range(std::uint16_t channels, std::uint32_t min_rate, std::uint32_t max_rate,
                                       platform::SampleFormat format = platform::SampleFormat::F32);
platform::StreamConfig fake_config(std::uint16_t channels, std::uint32_t rate,
                                   platform::SampleFormat format = platform::SampleFormat::F32);
// A microphone or a render endpoint with one stereo F32 range at 48000 Hz
// and that range as its default.
FakeEndpoint fake_input(std::string name);
FakeEndpoint fake_output(std::string name);

class FakeAudioHosts : public platform::AudioHosts {
 public:
  struct Host {
    // Output devices are the endpoints with output ranges, input devices
    // those with input ranges (a failing range list counts as one), all
    // devices every endpoint.
    std::vector<FakeEndpoint> endpoints;
    std::optional<std::string> outputs_error;
    std::optional<std::string> inputs_error;
    std::optional<std::string> devices_error;
    std::optional<std::size_t> default_input;  // index into endpoints
    std::optional<std::size_t> default_output;
  };
  struct Script {
    Host windows;
    Host default_host;
  };

  // What the streams did, for assertions.
  struct Counters {
    std::atomic<int> streams_built{0};
    std::atomic<int> streams_alive{0};
    std::atomic<int> hosts_opened{0};
    std::atomic<int> errors_told{0};  // stream errors whose callback has returned
  };

  explicit FakeAudioHosts(Script script);
  std::unique_ptr<platform::AudioHost> windows_host() override;
  std::unique_ptr<platform::AudioHost> default_host() override;

  Counters& counters() { return *counters_; }

 private:
  std::shared_ptr<const Script> script_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

// Installs hosts for its lifetime and puts the previous ones back.
class ScopedAudioHosts {
 public:
  explicit ScopedAudioHosts(std::shared_ptr<platform::AudioHosts> hosts)
      : previous_(platform::set_audio_hosts(std::move(hosts))) {}
  ~ScopedAudioHosts() { platform::set_audio_hosts(std::move(previous_)); }
  ScopedAudioHosts(const ScopedAudioHosts&) = delete;
  ScopedAudioHosts& operator=(const ScopedAudioHosts&) = delete;

 private:
  std::shared_ptr<platform::AudioHosts> previous_;
};

class ScopedFakeAudioHosts {
 public:
  explicit ScopedFakeAudioHosts(FakeAudioHosts::Script script = {})
      : hosts_(std::make_shared<FakeAudioHosts>(std::move(script))), installed_(hosts_) {}
  FakeAudioHosts& hosts() { return *hosts_; }

 private:
  std::shared_ptr<FakeAudioHosts> hosts_;
  ScopedAudioHosts installed_;
};

}  // namespace quorvel::testing
