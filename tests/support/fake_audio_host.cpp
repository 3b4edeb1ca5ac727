/*
 * Plays a scripted audio host. FakeAudioHosts opens a FakeHost, the host turns endpoints into
 * FakeDevices, and a device builds a FakeStream that runs its endpoint's script on a thread of its
 * own. Devices and streams keep copies of their part of the script and share the counters, so they
 * can outlive whatever created them. A stream is silent until play(); from then on run() steps
 * through buffers, suspensions, holds and the error until the destructor stops the thread.
 */
#include "support/fake_audio_host.h"

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace quorvel::testing {
namespace {

using platform::AudioDeviceHandle;
using platform::InputBuffer;

class FakeStream final : public platform::AudioStream {
 public:
  FakeStream(FakeStreamScript script, platform::StreamConfig config, platform::DataCallback on_data,
             platform::ErrorCallback on_error, std::shared_ptr<FakeAudioHosts::Counters> counters)
      : script_(std::move(script)),
        config_(config),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        counters_(std::move(counters)) {
    ++counters_->streams_alive;
    thread_ = std::thread([this] { run(); });
  }

  // Waits for a callback in progress, so it must not be run from one of the stream's own
  // callbacks: the thread would be joining itself.
  ~FakeStream() override {
    {
      std::lock_guard lock(mutex_);
      dropped_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Released before the count goes down, so what the callbacks captured is gone once a test sees
    // streams_alive drop.
    on_data_ = nullptr;
    on_error_ = nullptr;
    --counters_->streams_alive;
  }

  Status play() override {
    if (script_.play_error) return Err(*script_.play_error);
    {
      std::lock_guard lock(mutex_);
      playing_ = true;
    }
    wake_.notify_all();
    return Ok();
  }

  Status pause() override {
    if (script_.pause_error) return Err(*script_.pause_error);
    std::lock_guard lock(mutex_);
    // Needs no notification: run() looks at playing_ again when its timed wait ends and then holds
    // the buffer back. A callback already under way may outlast this call.
    playing_ = false;
    return Ok();
  }

 private:
  void run() {
    // next is the coming buffer. hold and suspension only move forward, so an entry takes effect
    // once even when the buffers repeat, and an entry out of order keeps those behind it waiting.
    std::size_t next = 0;
    std::size_t hold = 0;
    std::size_t suspension = 0;
    bool error_sent = false;
    // Seeded from the buffer count, so the same script draws the same jitter each time.
    std::mt19937 random(static_cast<unsigned>(script_.buffers.size()));
    std::uniform_int_distribution<std::int64_t> late(0, script_.jitter.count());
    std::unique_lock lock(mutex_);
    // The lock is released around the callback, which can therefore call play() or pause() on its
    // own stream without a deadlock.
    auto deliver = [&](const InputBuffer& buffer) {
      lock.unlock();
      on_data_(buffer);
      lock.lock();
    };
    // Buffers are due on the stream's own clock, as a device's are: each an
    // interval after the one before was due (later by its jitter, which
    // does not add up), counted from play. A thread that wakes late hands
    // over what fell due meanwhile at once, so two streams keep pace with
    // each other however their threads are scheduled.
    using Clock = std::chrono::steady_clock;
    Clock::time_point due;
    bool running = false;
    while (true) {
      wake_.wait(lock, [&] { return dropped_ || playing_; });
      if (dropped_) return;
      // The clock starts afresh after each pause, so the paused time is not made up with a burst
      // of buffers.
      if (!running) {
        running = true;
        due = Clock::now();
      }
      due += script_.interval;
      // True means a drop or a pause came first. next has not moved, so the same buffer goes out
      // after the next play.
      if (wake_.wait_until(lock, due + std::chrono::microseconds(late(random)),
                           [&] { return dropped_ || !playing_; })) {
        if (dropped_) return;
        running = false;
        continue;
      }
      // With a 1 ms interval, `after` 2 and `count` 3, buffers 0 and 1 go out at 1 and 2 ms, the
      // suspension is told at 6 ms and buffer 2 follows at 7 ms. The frame count is taken from
      // buffer `next`, which must therefore exist.
      if (suspension < script_.suspensions.size() && script_.suspensions[suspension].after == next &&
          next < script_.buffers.size()) {
        const FakeSuspension sp = script_.suspensions[suspension++];
        due += script_.interval * static_cast<std::int64_t>(sp.count);
        if (wake_.wait_until(lock, due, [&] { return dropped_; })) return;
        const InputBuffer sample{script_.buffers[next], config_.sample_format, config_.channels};
        deliver(InputBuffer{{}, config_.sample_format, config_.channels, 0, sample.frames() * sp.count});
        continue;
      }
      if (hold < script_.holds.size() && script_.holds[hold].after == next) {
        const FakeHold h = script_.holds[hold++];
        due += script_.interval * static_cast<std::int64_t>(h.count);
        if (wake_.wait_until(lock, due, [&] { return dropped_; })) return;
        std::uint64_t lost = 0;
        for (std::size_t k = 0; k < h.count && next < script_.buffers.size(); ++k, ++next) {
          InputBuffer buffer{script_.buffers[next], config_.sample_format, config_.channels};
          // With count 5, kept 1 and kept_last 2, buffer k = 0 is delivered, 1 and 2 are lost, 3
          // and 4 are delivered. It is a sum because count - kept_last would wrap if kept_last
          // were larger.
          if (k >= h.kept && k + h.kept_last < h.count) {
            lost += buffer.frames();
            continue;
          }
          // The gap is told ahead of the buffer that follows it, and zeroed so that it is told
          // once.
          if (lost > 0) deliver(InputBuffer{{}, config_.sample_format, config_.channels, std::exchange(lost, 0)});
          deliver(buffer);
        }
        if (lost > 0) deliver(InputBuffer{{}, config_.sample_format, config_.channels, lost});
        continue;
      }
      if (next < script_.buffers.size()) {
        InputBuffer buffer{script_.buffers[next], config_.sample_format, config_.channels};
        ++next;
        deliver(buffer);
        if (next == script_.buffers.size() && script_.repeat) next = 0;
        continue;
      }
      if (script_.error && !error_sent) {
        error_sent = true;
        lock.unlock();
        on_error_(*script_.error);
        ++counters_->errors_told;
        lock.lock();
        continue;
      }
      // Nothing left to deliver: idle until dropped.
      wake_.wait(lock, [&] { return dropped_; });
      return;
    }
  }

  FakeStreamScript script_;
  platform::StreamConfig config_;
  platform::DataCallback on_data_;
  platform::ErrorCallback on_error_;
  std::shared_ptr<FakeAudioHosts::Counters> counters_;
  // Guards playing_ and dropped_ alone. The script, config and callbacks are set before the thread
  // starts and stay unchanged until it is joined.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool playing_ = false;
  bool dropped_ = false;
  std::thread thread_;
};

class FakeDevice final : public platform::AudioDevice {
 public:
  FakeDevice(FakeEndpoint endpoint, std::shared_ptr<FakeAudioHosts::Counters> counters)
      : endpoint_(std::move(endpoint)), counters_(std::move(counters)) {}

  Result<std::string> name() const override { return endpoint_.name; }
  Result<platform::StreamConfig> default_input_config() const override { return endpoint_.default_input; }
  Result<platform::StreamConfig> default_output_config() const override { return endpoint_.default_output; }
  Result<std::vector<platform::StreamConfigRange>> supported_input_configs() const override {
    return endpoint_.input_ranges;
  }
  Result<std::vector<platform::StreamConfigRange>> supported_output_configs() const override {
    return endpoint_.output_ranges;
  }
  Result<std::unique_ptr<platform::AudioStream>> build_input_stream(const platform::StreamConfig& config,
                                                                    platform::DataCallback on_data,
                                                                    platform::ErrorCallback on_error) const override {
    // Fails before counting, so streams_built leaves out failed builds. The config is not compared
    // with the endpoint's ranges.
    if (endpoint_.stream.build_error) return Err(*endpoint_.stream.build_error);
    ++counters_->streams_built;
    return std::unique_ptr<platform::AudioStream>(
        new FakeStream(endpoint_.stream, config, std::move(on_data), std::move(on_error), counters_));
  }

 private:
  FakeEndpoint endpoint_;
  std::shared_ptr<FakeAudioHosts::Counters> counters_;
};

// A failed query counts as listed, so the caller meets the error on asking the device itself.
bool lists(const Result<std::vector<platform::StreamConfigRange>>& ranges) { return !ranges || !ranges->empty(); }

class FakeHost final : public platform::AudioHost {
 public:
  FakeHost(std::shared_ptr<const FakeAudioHosts::Script> script, const FakeAudioHosts::Host& host,
           std::shared_ptr<FakeAudioHosts::Counters> counters)
      : script_(std::move(script)), host_(host), counters_(std::move(counters)) {
    ++counters_->hosts_opened;
  }

  Result<std::vector<AudioDeviceHandle>> output_devices() override {
    if (host_.outputs_error) return Err(*host_.outputs_error);
    return select([](const FakeEndpoint& e) { return lists(e.output_ranges); });
  }
  Result<std::vector<AudioDeviceHandle>> input_devices() override {
    if (host_.inputs_error) return Err(*host_.inputs_error);
    return select([](const FakeEndpoint& e) { return lists(e.input_ranges); });
  }
  Result<std::vector<AudioDeviceHandle>> devices() override {
    if (host_.devices_error) return Err(*host_.devices_error);
    return select([](const FakeEndpoint&) { return true; });
  }
  std::optional<AudioDeviceHandle> default_input_device() override { return at(host_.default_input); }
  std::optional<AudioDeviceHandle> default_output_device() override { return at(host_.default_output); }

 private:
  template <class Keep>
  std::vector<AudioDeviceHandle> select(Keep keep) const {
    // New device objects on each call: two lists hold different handles for the same endpoint.
    std::vector<AudioDeviceHandle> out;
    for (const auto& endpoint : host_.endpoints) {
      if (keep(endpoint)) out.push_back(std::make_shared<FakeDevice>(endpoint, counters_));
    }
    return out;
  }
  std::optional<AudioDeviceHandle> at(std::optional<std::size_t> index) const {
    // An index past the end is treated like no default at all.
    if (!index || *index >= host_.endpoints.size()) return std::nullopt;
    return std::make_shared<FakeDevice>(host_.endpoints[*index], counters_);
  }

  std::shared_ptr<const FakeAudioHosts::Script> script_;  // keeps host_ alive
  const FakeAudioHosts::Host& host_;
  std::shared_ptr<FakeAudioHosts::Counters> counters_;
};

}  // namespace

platform::StreamConfigRange fake_range(std::uint16_t channels, std::uint32_t min_rate, std::uint32_t max_rate,
                                       platform::SampleFormat format) {
  return {std::nullopt, min_rate, max_rate, channels, format};
}

platform::StreamConfig fake_config(std::uint16_t channels, std::uint32_t rate, platform::SampleFormat format) {
  return {std::nullopt, rate, channels, format};
}

FakeEndpoint fake_input(std::string name) {
  FakeEndpoint e;
  e.name = std::move(name);
  // The output side keeps its empty range list, so output_devices() leaves this endpoint out.
  e.input_ranges = std::vector{fake_range(2, 48000, 48000)};
  e.default_input = fake_config(2, 48000);
  return e;
}

FakeEndpoint fake_output(std::string name) {
  FakeEndpoint e;
  e.name = std::move(name);
  e.output_ranges = std::vector{fake_range(2, 48000, 48000)};
  e.default_output = fake_config(2, 48000);
  return e;
}

// The hosts share this one const copy; later changes to the caller's script do not reach them.
FakeAudioHosts::FakeAudioHosts(Script script) : script_(std::make_shared<const Script>(std::move(script))) {}

std::unique_ptr<platform::AudioHost> FakeAudioHosts::windows_host() {
  return std::make_unique<FakeHost>(script_, script_->windows, counters_);
}

std::unique_ptr<platform::AudioHost> FakeAudioHosts::default_host() {
  return std::make_unique<FakeHost>(script_, script_->default_host, counters_);
}

}  // namespace quorvel::testing
