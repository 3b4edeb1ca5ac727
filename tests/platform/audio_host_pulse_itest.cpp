// The pulse backend against private servers (PulseAudio, PipeWire) with null
// sinks.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"

#include "platform/audio_host_pulse.h"
#include "support/pulse_server.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::PulseServer;
using quorvel::testing::SoundServer;

std::vector<std::string> names(const Result<std::vector<AudioDeviceHandle>>& devices) {
  std::vector<std::string> out;
  if (!devices) return {"error: " + devices.error()};
  for (const auto& d : *devices) out.push_back(d->name().value_or("?"));
  return out;
}

// Collects what a capture stream delivers.
struct Capture {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t frames = 0;
  float peak = 0.0f;
  std::vector<std::string> errors;
  std::atomic<int> calls_after_drop{0};
  std::atomic<bool> dropped{false};

  DataCallback data() {
    return [this](const InputBuffer& buffer) {
      if (dropped) ++calls_after_drop;
      std::lock_guard lock(mutex);
      frames += buffer.frames();
      for (float s : buffer.samples<float>()) peak = std::max(peak, std::fabs(s));
      changed.notify_all();
    };
  }
  ErrorCallback error() {
    return [this](const std::string& text) {
      if (dropped) ++calls_after_drop;
      std::lock_guard lock(mutex);
      errors.push_back(text);
      changed.notify_all();
    };
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

class PulseHostTest : public ::testing::TestWithParam<SoundServer> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_.running()) << pulse_.error();
    auto usb = pulse_.add_null_sink("usb", "Speakers (USB Audio)", 48000);
    ASSERT_TRUE(usb) << usb.error();
    laptop_module_ = pulse_.add_null_sink("laptop", "Laptop Speakers", 44100).value_or(0);
    auto mic = pulse_.add_remap_source("mic", "laptop.monitor", "Microphone (Built-in)");
    ASSERT_TRUE(mic) << mic.error();
    mic_module_ = *mic;
  }

  AudioDeviceHandle find(Result<std::vector<AudioDeviceHandle>> devices, const std::string& name) {
    if (!devices) return nullptr;
    for (auto& d : *devices) {
      if (d->name().value_or("") == name) return d;
    }
    return nullptr;
  }

  // A stream on the named device in its default configuration; null (and a
  // failure) when it cannot be opened.
  std::unique_ptr<AudioStream> open(const std::string& name, bool output, Capture& capture, bool play = true) {
    auto host = pulse_audio_host(pulse_.settings());
    auto device = find(output ? host->output_devices() : host->input_devices(), name);
    if (!device) {
      ADD_FAILURE() << name << " is not listed";
      return nullptr;
    }
    auto config = output ? device->default_output_config() : device->default_input_config();
    auto stream = device->build_input_stream(config.value(), capture.data(), capture.error());
    if (!stream) {
      ADD_FAILURE() << stream.error();
      return nullptr;
    }
    if (play) {
      EXPECT_TRUE((*stream)->play());
    }
    return std::move(*stream);
  }

  std::filesystem::path speech() {
    auto wav = pulse_.folder() / "speech.wav";
    auto spoken = PulseServer::speak("The quarterly meeting starts now, please take notes.", wav);
    EXPECT_TRUE(spoken) << spoken.error();
    return wav;
  }

  PulseServer pulse_{GetParam()};
  std::uint32_t laptop_module_ = 0;
  std::uint32_t mic_module_ = 0;
};

TEST_P(PulseHostTest, ListsDescriptionsWithoutMonitorsAndSeesChangesAtTheNextCall) {
  auto host = pulse_audio_host(pulse_.settings());
  EXPECT_EQ(names(host->output_devices()), (std::vector<std::string>{"Speakers (USB Audio)", "Laptop Speakers"}));
  EXPECT_EQ(names(host->input_devices()), (std::vector<std::string>{"Microphone (Built-in)"}));
  EXPECT_EQ(names(host->devices()),
            (std::vector<std::string>{"Speakers (USB Audio)", "Laptop Speakers", "Microphone (Built-in)"}));

  auto added = pulse_.add_null_sink("hdmi", "HDMI Output", 48000);
  ASSERT_TRUE(added) << added.error();
  ASSERT_TRUE(pulse_.unload_module(laptop_module_));
  EXPECT_EQ(names(host->output_devices()), (std::vector<std::string>{"Speakers (USB Audio)", "HDMI Output"}));
}

TEST_P(PulseHostTest, RangesAndDefaultConfigurationFollowTheEndpoint) {
  auto host = pulse_audio_host(pulse_.settings());
  auto laptop = find(host->output_devices(), "Laptop Speakers");
  ASSERT_TRUE(laptop);
  EXPECT_EQ(laptop->supported_output_configs().value(),
            (std::vector<StreamConfigRange>{{std::nullopt, 44100, 44100, 2, SampleFormat::F32},
                                            {std::nullopt, 44100, 44100, 2, SampleFormat::I16}}));
  EXPECT_EQ(laptop->default_output_config().value(), (StreamConfig{std::nullopt, 44100, 2, SampleFormat::F32}));
  EXPECT_TRUE(laptop->supported_input_configs().value().empty());
  EXPECT_FALSE(laptop->default_input_config());

  // A remapped source runs at its master's rate on PulseAudio and at the
  // server's on PipeWire: the configuration is the server's word.
  auto sources = pulse_.pactl({"list", "short", "sources"});
  ASSERT_TRUE(sources) << sources.error();
  std::uint32_t mic_rate = 0;
  std::istringstream lines(*sources);
  for (std::string line; std::getline(lines, line);) {
    // "<index>\tmic\t<driver>\tfloat32le 2ch 44100Hz\t<state>"
    if (line.find("\tmic\t") == std::string::npos) continue;
    const auto hz = line.rfind("Hz");
    const auto space = line.rfind(' ', hz);
    mic_rate = static_cast<std::uint32_t>(std::stoul(line.substr(space + 1, hz - space - 1)));
  }
  auto mic = find(host->input_devices(), "Microphone (Built-in)");
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->default_input_config().value(),
            (StreamConfig{std::nullopt, mic_rate, 2, SampleFormat::F32}))
      << *sources;
  EXPECT_FALSE(mic->default_output_config());
}

TEST_P(PulseHostTest, DefaultsFollowTheServerAndAMonitorIsNeverTheMicrophone) {
  ASSERT_TRUE(pulse_.set_default_sink("laptop"));
  ASSERT_TRUE(pulse_.set_default_source("usb.monitor"));
  auto host = pulse_audio_host(pulse_.settings());
  auto output = host->default_output_device();
  ASSERT_TRUE(output);
  EXPECT_EQ((*output)->name().value(), "Laptop Speakers");
  EXPECT_FALSE(host->default_input_device());

  ASSERT_TRUE(pulse_.set_default_sink("usb"));
  ASSERT_TRUE(pulse_.set_default_source("mic"));
  host = pulse_audio_host(pulse_.settings());
  EXPECT_EQ((*host->default_output_device())->name().value(), "Speakers (USB Audio)");
  auto input = host->default_input_device();
  ASSERT_TRUE(input);
  EXPECT_EQ((*input)->name().value(), "Microphone (Built-in)");
}

TEST_P(PulseHostTest, SpeechArrivesFromALoopbackAndFromAMicrophone) {
  auto wav = speech();
  struct Case {
    std::string device;
    bool output;
    std::string sink;
  };
  // A 48 kHz sink's loopback, and a 44.1 kHz microphone over another sink.
  for (const Case& c : {Case{"Speakers (USB Audio)", true, "usb"}, Case{"Microphone (Built-in)", false, "laptop"}}) {
    SCOPED_TRACE(c.device);
    Capture capture;
    auto stream = open(c.device, c.output, capture);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(pulse_.play_to_end(wav, c.sink));
    EXPECT_TRUE(capture.wait([&] { return capture.peak > 0.05f; })) << "peak " << capture.peak;
    std::lock_guard lock(capture.mutex);
    EXPECT_TRUE(capture.errors.empty());
  }
}

TEST_P(PulseHostTest, AStreamIsCreatedPausedAndPlaysOnlyOnceStarted) {
  auto wav = speech();
  Capture capture;
  auto stream = open("Speakers (USB Audio)", true, capture, false);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(pulse_.play_to_end(wav, "usb"));
  {
    std::lock_guard lock(capture.mutex);
    EXPECT_EQ(capture.frames, 0u);
  }
  ASSERT_TRUE(stream->play());
  EXPECT_TRUE(capture.wait([&] { return capture.frames > 4800; }));
  EXPECT_TRUE(stream->pause());
}

TEST_P(PulseHostTest, UnloadingTheDeviceFailsTheStreamWithADisconnectText) {
  Capture capture;
  auto stream = open("Microphone (Built-in)", false, capture);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(capture.wait([&] { return capture.frames > 0; }));
  ASSERT_TRUE(pulse_.unload_module(mic_module_));
  ASSERT_TRUE(capture.wait([&] { return !capture.errors.empty(); }));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(capture.mutex);
    ASSERT_EQ(capture.errors.size(), 1u);
    EXPECT_NE(capture.errors[0].find("device is no longer available"), std::string::npos) << capture.errors[0];
  }
  // The stream did not move to another device. Not under the capture lock:
  // play takes the stream's lock, under which the data callback takes ours.
  EXPECT_FALSE(stream->play());
}

TEST_P(PulseHostTest, ALostServerFailsTheStreamAsADisconnect) {
  Capture capture;
  auto stream = open("Speakers (USB Audio)", true, capture);
  ASSERT_TRUE(stream);
  pulse_.stop();
  ASSERT_TRUE(capture.wait([&] { return !capture.errors.empty(); }));
  EXPECT_NE(capture.errors[0].find("The requested device is no longer available ("), std::string::npos)
      << capture.errors[0];
}

TEST_P(PulseHostTest, NoCallbackRunsAfterADropWhileBuffersFlow) {
  auto host = pulse_audio_host(pulse_.settings());
  auto device = find(host->input_devices(), "Microphone (Built-in)");
  ASSERT_TRUE(device);
  for (int round = 0; round < 3; ++round) {
    Capture capture;
    auto held = std::make_shared<int>(0);
    auto stream = device->build_input_stream(
        device->default_input_config().value(),
        [&, held](const InputBuffer& b) { capture.data()(b); }, [&, held](const std::string& e) { capture.error()(e); });
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(capture.wait([&] { return capture.frames > 0; }));
    stream->reset();
    capture.dropped = true;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(capture.calls_after_drop, 0);
    EXPECT_EQ(held.use_count(), 1) << "the callbacks were released";
  }
}

// A stream the program does not read for longer than the server's buffer
// loses audio; it tells how much, once, so that what it delivered and what it
// lost together are as long as the time it ran. A shorter hold loses nothing.
// Paused while the loss is still being measured (the audio after it waits
// for that), the stream still hands over all it read, the loss told first.
using PulseHostLossTest = PulseHostTest;
TEST_P(PulseHostLossTest, AudioTheServerDroppedWhileTheStreamWasNotReadIsTold) {
  struct Case {
    std::chrono::milliseconds hold;
    bool loses;
    bool paused_at_once;
  } cases[] = {{700ms, false, false}, {7000ms, true, false}, {7000ms, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(quorvel::format("hold {} ms{}", c.hold.count(), c.paused_at_once ? ", paused at once" : ""));
    PulseSettings settings = pulse_.settings();
    settings.capture_buffer = 1000ms;
    auto host = pulse_audio_host(settings);
    auto device = find(host->output_devices(), "Speakers (USB Audio)");
    ASSERT_TRUE(device);
    const auto config = device->default_output_config().value();
    std::mutex mutex;
    std::uint64_t frames = 0, lost = 0;
    int losses = 0;
    std::optional<std::chrono::steady_clock::time_point> first;
    std::atomic<bool> hold{false};
    auto stream = device->build_input_stream(
        config,
        [&](const InputBuffer& buffer) {
          {
            std::lock_guard lock(mutex);
            if (!first)
              first = std::chrono::steady_clock::now() -
                      std::chrono::microseconds(buffer.frames() * 1'000'000 / config.sample_rate);
            frames += buffer.frames();
            if (buffer.lost_frames) {
              lost += buffer.lost_frames;
              ++losses;
            }
          }
          // Held still on the stream's own thread: nothing is read meanwhile.
          if (hold.exchange(false)) std::this_thread::sleep_for(c.hold);
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    // A new stream can take a second or more before its first audio.
    for (int i = 0; i < 500; ++i) {
      std::this_thread::sleep_for(10ms);
      std::lock_guard lock(mutex);
      if (first) break;
    }
    std::this_thread::sleep_for(1000ms);
    hold = true;
    std::this_thread::sleep_for(c.hold + (c.paused_at_once ? 400ms : 2500ms));
    const auto end = std::chrono::steady_clock::now();
    if (c.paused_at_once) {
      ASSERT_TRUE((*stream)->pause());
    }
    std::lock_guard lock(mutex);
    ASSERT_TRUE(first);
    const double ran = std::chrono::duration<double>(end - *first).count();
    const double told = static_cast<double>(frames + lost) / config.sample_rate;
    EXPECT_NEAR(told, ran, 0.12) << "delivered " << frames << ", lost " << lost << ", ran " << ran;
    EXPECT_EQ(losses, c.loses ? 1 : 0);
    if (c.loses) {
      EXPECT_GT(static_cast<double>(lost) / config.sample_rate, 0.5);
    }
  }
}

TEST_P(PulseHostTest, ADeviceThatVanishedBeforeTheStreamFailsTheBuild) {
  auto host = pulse_audio_host(pulse_.settings());
  auto mic = find(host->input_devices(), "Microphone (Built-in)");
  ASSERT_TRUE(mic);
  ASSERT_TRUE(pulse_.unload_module(mic_module_));
  auto stream = mic->build_input_stream(mic->default_input_config().value(), [](const InputBuffer&) {},
                                        [](const std::string&) {});
  ASSERT_FALSE(stream);
  EXPECT_NE(stream.error().find("The requested device is no longer available ("), std::string::npos)
      << stream.error();
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseHostTest, ::testing::ValuesIn(quorvel::testing::kSoundServers),
                         quorvel::testing::SoundServerName{});
INSTANTIATE_TEST_SUITE_P(Servers, PulseHostLossTest, ::testing::Values(SoundServer::PulseAudio),
                         quorvel::testing::SoundServerName{});

TEST(PulseHostWithoutServer, EnumerationFailsAndASilentServerIsWaitedForOnlyAsLongAsSet) {
  quorvel::testing::TempDir dir("quorvel-nopulse");
  PulseSettings missing;
  missing.server = "unix:" + dir.file("none");
  auto host = pulse_audio_host(missing);
  EXPECT_FALSE(host->output_devices());
  EXPECT_FALSE(host->default_output_device());
  EXPECT_FALSE(host->default_input_device());

  // A socket that accepts and never answers.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir.file("silent");
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  PulseSettings silent;
  silent.server = "unix:" + path;
  silent.connect_timeout = 100ms;
  auto result = pulse_audio_host(silent)->output_devices();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("no answer from the sound server within 100 ms"), std::string::npos) << result.error();
  ::close(fd);
}

}  // namespace
}  // namespace quorvel::platform
