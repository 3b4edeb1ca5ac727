// The scripted host's streams behave as the interface promises, so tests
// built on them see what the real backend would do.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_audio_host.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Shared between the stream's thread, which fills it from the callbacks, and the test's thread,
// which waits on it. The mutex guards the other data, so done() must be called with it held.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<float> first_samples;
  std::vector<std::string> errors;
  std::thread::id thread;
  bool done() const { return !errors.empty(); }
};

TEST(FakeAudioHost, StreamsDeliverTheirScriptOnTheirOwnThreadOnlyWhilePlaying) {
  FakeAudioHosts::Script script;
  FakeEndpoint mic = fake_input("Mic");
  // Two float samples on two channels make one frame, so each buffer has frames() equal to 1 and
  // its first sample is 0.5 or 0.25.
  mic.stream.buffers = {sample_bytes(std::vector<float>{0.5f, -0.5f}), sample_bytes(std::vector<float>{0.25f, 0.0f})};
  mic.stream.error = "device removed";
  script.default_host.endpoints = {mic};
  ScopedFakeAudioHosts hosts(script);
  auto devices = platform::audio_hosts()->default_host()->input_devices().value();
  ASSERT_EQ(devices.size(), 1u);

  // The callbacks refer to this by reference, so it is declared before the stream and destroyed
  // after it.
  Seen seen;
  // Both callbacks hold a copy, so the count shows whether they are still alive.
  auto held = std::make_shared<int>(0);
  auto stream = devices[0]->build_input_stream(
      fake_config(2, 48000),
      [&, held](const platform::InputBuffer& b) {
        std::lock_guard lock(seen.mutex);
        seen.thread = std::this_thread::get_id();
        EXPECT_EQ(b.frames(), 1u);
        seen.first_samples.push_back(b.samples<float>()[0]);
      },
      [&, held](const std::string& e) {
        std::lock_guard lock(seen.mutex);
        seen.errors.push_back(e);
        seen.changed.notify_all();
      });
  ASSERT_TRUE(stream);
  // Gives a stream that wrongly started on creation time to deliver something.
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_TRUE(seen.first_samples.empty()) << "created paused";
  }
  ASSERT_TRUE((*stream)->play());
  {
    std::unique_lock lock(seen.mutex);
    // The scripted error comes after the buffers, so once it is seen both samples are in. The
    // predicate also covers an error that arrives before the wait begins.
    ASSERT_TRUE(seen.changed.wait_for(lock, 5s, [&] { return seen.done(); }));
    EXPECT_EQ(seen.first_samples, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(seen.errors, (std::vector<std::string>{"device removed"}));
    EXPECT_NE(seen.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(hosts.hosts().counters().streams_alive, 1);
  // Destroying the stream must also release its callbacks, which brings the use count back to the
  // test's own 1.
  stream->reset();
  EXPECT_EQ(hosts.hosts().counters().streams_alive, 0);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(FakeAudioHost, ScriptedFailures) {
  FakeAudioHosts::Script script;
  FakeEndpoint mic = fake_input("Mic");
  mic.stream.play_error = "play refused";
  mic.stream.pause_error = "pause refused";
  FakeEndpoint broken = fake_input("Broken");
  broken.stream.build_error = "access denied (busy)";
  script.windows.endpoints = {mic, broken};
  script.default_host.outputs_error = "Connection refused";
  ScopedFakeAudioHosts hosts(script);
  auto devices = platform::audio_hosts()->windows_host()->input_devices().value();
  auto stream = devices[0]->build_input_stream(fake_config(2, 48000), [](const platform::InputBuffer&) {},
                                               [](const std::string&) {});
  ASSERT_TRUE(stream);
  // A stream that was built successfully can still refuse to play or pause, and each refusal
  // carries its own text.
  EXPECT_EQ((*stream)->play().error(), "play refused");
  EXPECT_EQ((*stream)->pause().error(), "pause refused");
  // The scripted build error comes back even though both callbacks are empty.
  EXPECT_EQ(devices[1]->build_input_stream(fake_config(2, 48000), {}, {}).error(), "access denied (busy)");
  EXPECT_EQ(platform::audio_hosts()->default_host()->output_devices().error(), "Connection refused");
}

}  // namespace
}  // namespace quorvel::testing
