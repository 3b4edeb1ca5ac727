// The pulse backend against private servers (PulseAudio, PipeWire) with null
// sinks.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"

#include "platform/audio_host_pulse.h"
#include "support/pulse_server.h"
#include "support/wait.h"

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
  // PipeWire's pulse server answers the unload before its graph has dropped
  // the sink (on a busy machine the listing had it a while longer): the
  // host's next call after the server's own listing shows the change.
  ASSERT_TRUE(quorvel::testing::wait_until([&] {
    auto sinks = pulse_.pactl({"list", "short", "sinks"});
    return sinks && sinks->find("laptop") == std::string::npos;
  }));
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
  auto mic_rate = pulse_.source_rate("mic");
  ASSERT_TRUE(mic_rate) << mic_rate.error();
  auto mic = find(host->input_devices(), "Microphone (Built-in)");
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->default_input_config().value(), (StreamConfig{std::nullopt, *mic_rate, 2, SampleFormat::F32}));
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

using PulseHostLossTest = PulseHostTest;

// Frames that tell their own number: frame n of a coded file holds n's low
// twelve bits in the left channel and the next twelve in the right, each as
// one of 4096 levels below 0.5, so that 16-bit samples still tell them apart.
constexpr std::uint32_t kCodeLevels = 4096;
constexpr std::uint32_t kCodePeriod = kCodeLevels * kCodeLevels;

float code_level(std::uint32_t digit) { return (static_cast<float>(digit) + 0.5f) / kCodeLevels * 0.5f; }

// A stereo float WAV of `seconds` coded frames at `rate`.
void write_coded_wav(const std::filesystem::path& wav, double seconds, std::uint32_t rate) {
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::vector<float> samples(2 * static_cast<std::size_t>(frames));
  for (std::uint32_t n = 0; n < frames; ++n) {
    samples[2 * n] = code_level(n % kCodeLevels);
    samples[2 * n + 1] = code_level(n / kCodeLevels % kCodeLevels);
  }
  std::ofstream out(wav, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(2);
  u32(rate);
  u32(rate * 8);
  u16(8);
  u16(32);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// The number a coded frame tells; none for silence.
std::optional<std::uint32_t> decode_frame(float left, float right) {
  if (left == 0.0f && right == 0.0f) return std::nullopt;
  auto digit = [](float v) {
    return std::min<std::uint32_t>(kCodeLevels - 1, static_cast<std::uint32_t>(std::max(0.0f, v * 2.0f * kCodeLevels)));
  };
  return digit(left) + kCodeLevels * digit(right);
}

// Where each coded frame a stream hands over sits: its place in the stream's
// time (frames handed over, lost and suspended so far) less the number it
// tells, against where the frames sit half a second after the first one
// (how a stream starts is the server's: PipeWire's first quantum can be
// followed by the third).
struct Placement {
  static constexpr std::uint64_t kSettling = 24000;
  std::optional<std::uint64_t> first_coded;
  std::uint64_t position = 0;  // frames handed over and told lost
  std::uint64_t lost = 0;
  int losses = 0;
  std::uint64_t suspended = 0;
  int suspensions = 0;
  std::optional<std::int64_t> offset;  // of the first coded frame
  std::uint64_t coded = 0;
  std::uint64_t misplaced = 0;  // coded frames off that offset by more than the tolerance
  std::int64_t worst = 0;       // the largest difference seen, in frames
  std::string first_misplaced;

  void add(const InputBuffer& buffer, std::int64_t tolerance) {
    if (buffer.lost_frames > 0) {
      lost += buffer.lost_frames;
      position += buffer.lost_frames;
      ++losses;
    }
    if (buffer.suspended_frames > 0) {
      suspended += buffer.suspended_frames;
      position += buffer.suspended_frames;
      ++suspensions;
    }
    const auto samples = buffer.samples<float>();
    for (std::size_t f = 0; f + 1 < samples.size(); f += 2, ++position) {
      auto n = decode_frame(samples[f], samples[f + 1]);
      if (!n) continue;
      if (!first_coded) first_coded = position;
      if (position < *first_coded + kSettling) continue;
      ++coded;
      // Modulo the code's period, nearest to the first offset.
      const auto here = static_cast<std::int64_t>(position % kCodePeriod) - static_cast<std::int64_t>(*n);
      if (!offset) offset = here;
      std::int64_t off = (here - *offset) % static_cast<std::int64_t>(kCodePeriod);
      if (off > static_cast<std::int64_t>(kCodePeriod / 2)) off -= kCodePeriod;
      if (off < -static_cast<std::int64_t>(kCodePeriod / 2)) off += kCodePeriod;
      if (std::llabs(off) > std::llabs(worst)) worst = off;
      if (std::llabs(off) > tolerance && misplaced++ == 0) {
        first_misplaced = quorvel::format("frame {} of the stream tells {}, {} frames off", position, *n, off);
      }
    }
  }
};

// A stream that records where its coded frames sit, and that can be held
// still once on its own thread (nothing is read meanwhile).
struct CodedStream {
  std::mutex mutex;
  Placement placement;
  std::optional<std::chrono::steady_clock::time_point> first;  // when its first frame was captured
  std::atomic<bool> hold{false};
  std::unique_ptr<AudioStream> stream;

  void open(const AudioDeviceHandle& device, const StreamConfig& config, std::int64_t tolerance,
            std::chrono::milliseconds hold_for) {
    auto built = device->build_input_stream(
        config,
        [this, rate = config.sample_rate, tolerance, hold_for](const InputBuffer& buffer) {
          {
            std::lock_guard lock(mutex);
            if (!first)
              first = std::chrono::steady_clock::now() - std::chrono::microseconds(buffer.frames() * 1'000'000 / rate);
            placement.add(buffer, tolerance);
          }
          if (hold.exchange(false)) std::this_thread::sleep_for(hold_for);
        },
        [](const std::string&) {});
    ASSERT_TRUE(built) << built.error();
    stream = std::move(*built);
    ASSERT_TRUE(stream->play());
    // A new stream can take a second or more before its first audio.
    for (int i = 0; i < 500; ++i) {
      std::this_thread::sleep_for(10ms);
      std::lock_guard lock(mutex);
      if (first) break;
    }
  }
};

// A stream the program does not read for longer than the server keeps loses
// audio, whichever index the server moves to lose it (PulseAudio stops its
// write position, pipewire-pulse skips its read position): the stream tells
// how much, once, where it was lost, so that every frame it hands over sits
// at the place in its time where it was played, and what it handed over and
// lost together are as long as the time it ran; no frame captured after the
// loss began is handed over before it. A shorter hold loses nothing, also
// through the stream's full buffer, which the server sends in 16-bit
// samples. Paused while the loss is still being measured (the audio after it
// waits for that), the stream still hands over all it read, the loss told
// first. A sink's monitor and a microphone (a source remapped from the
// monitor) alike.
TEST_P(PulseHostLossTest, AudioTheServerDroppedWhileTheStreamWasNotReadIsTold) {
  const auto wav = pulse_.folder() / "coded.wav";
  write_coded_wav(wav, 60, 48000);
  auto player = pulse_.play(wav, "usb");
  ASSERT_TRUE(player) << player.error();
  ASSERT_TRUE(pulse_.add_remap_source("desk", "usb.monitor", "Desk Microphone"));
  struct Case {
    std::chrono::milliseconds hold;
    std::optional<std::chrono::milliseconds> buffer;  // none: the default
    bool loses;
    bool paused_at_once;
    bool microphone = false;  // else the sink's monitor
  } cases[] = {{700ms, 1000ms, false, false},
               {1500ms, std::nullopt, false, false},
               {7000ms, 1000ms, true, false},
               {7000ms, 1000ms, true, true},
               {7000ms, 1000ms, true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(quorvel::format("hold {} ms, buffer {} ms{}{}", c.hold.count(),
                                 c.buffer.value_or(PulseSettings{}.capture_buffer).count(),
                                 c.paused_at_once ? ", paused at once" : "", c.microphone ? ", microphone" : ""));
    PulseSettings settings = pulse_.settings();
    if (c.buffer) settings.capture_buffer = *c.buffer;
    auto host = pulse_audio_host(settings);
    auto device = c.microphone ? find(host->input_devices(), "Desk Microphone")
                               : find(host->output_devices(), "Speakers (USB Audio)");
    ASSERT_TRUE(device);
    const auto config = (c.microphone ? device->default_input_config() : device->default_output_config()).value();
    ASSERT_EQ(config.sample_rate, 48000u);
    // A skipped read position tells the lost length exactly. Where the
    // server stops its write position and counts nothing, the length is
    // measured against the clock, within 1 ms: half the 2 ms the two
    // sources of a recording must agree within (some 0.2 ms seen).
    const bool exact = GetParam() == SoundServer::PipeWire;
    const std::int64_t tolerance = exact ? 0 : 48;
    CodedStream coded;
    ASSERT_NO_FATAL_FAILURE(coded.open(device, config, tolerance, c.hold));
    std::this_thread::sleep_for(1000ms);
    coded.hold = true;
    std::this_thread::sleep_for(c.hold + (c.paused_at_once ? 400ms : 2500ms));
    const auto end = std::chrono::steady_clock::now();
    if (c.paused_at_once) {
      ASSERT_TRUE(coded.stream->pause());
    }
    std::lock_guard lock(coded.mutex);
    ASSERT_TRUE(coded.first);
    const Placement& placement = coded.placement;
    const double ran = std::chrono::duration<double>(end - *coded.first).count();
    const double told = static_cast<double>(placement.position) / config.sample_rate;
    EXPECT_NEAR(told, ran, 0.12) << "lost " << placement.lost << ", ran " << ran;
    EXPECT_EQ(placement.losses, c.loses ? 1 : 0);
    if (c.loses) {
      EXPECT_GT(static_cast<double>(placement.lost) / config.sample_rate, 0.5);
    }
    EXPECT_GT(placement.coded, static_cast<std::uint64_t>(config.sample_rate));
    EXPECT_EQ(placement.misplaced, 0u) << placement.first_misplaced << "; worst " << placement.worst << " frames";
  }
  (void)player->kill();
  (void)player->wait();
}

// A device suspended under a running stream (a microphone: its source
// stops, and the server says so) gives silence for as long as it was
// suspended, not a loss: the audio after it is at its time again. A program
// held still across a suspension, long enough for the server to drop what
// came meanwhile, still has the drop told. On PulseAudio: PipeWire's pulse
// server keeps a device that has a stream running, so a suspension there
// stops nothing.
using PulseHostSuspensionTest = PulseHostTest;
TEST_P(PulseHostSuspensionTest, ASuspendedDeviceIsSilenceAndADropAroundItIsStillTold) {
  const auto wav = pulse_.folder() / "coded.wav";
  write_coded_wav(wav, 40, 48000);
  auto player = pulse_.play(wav, "usb");
  ASSERT_TRUE(player) << player.error();
  ASSERT_TRUE(pulse_.add_remap_source("desk", "usb.monitor", "Desk Microphone"));
  struct Case {
    std::optional<std::chrono::milliseconds> hold;  // the program held still from just before a suspension
    std::chrono::milliseconds buffer;
  } cases[] = {{std::nullopt, PulseSettings{}.capture_buffer}, {7000ms, 1000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hold ? "held still across a suspension" : "three suspensions");
    PulseSettings settings = pulse_.settings();
    settings.capture_buffer = c.buffer;
    auto host = pulse_audio_host(settings);
    auto device = find(host->input_devices(), "Desk Microphone");
    ASSERT_TRUE(device);
    const auto config = device->default_input_config().value();
    ASSERT_EQ(config.sample_rate, 48000u);
    CodedStream coded;
    ASSERT_NO_FATAL_FAILURE(coded.open(device, config, 48 * 30, c.hold.value_or(0ms)));
    std::this_thread::sleep_for(1500ms);
    const int rounds = c.hold ? 1 : 3;
    // How long the device was suspended lies between the time from the
    // suspension's answer to the resume's request and that from the
    // suspension's request to the resume's answer: a busy machine takes
    // its time to run pactl.
    double shortest = 0, longest = 0;
    for (int round = 0; round < rounds; ++round) {
      if (c.hold) {
        coded.hold = true;
        std::this_thread::sleep_for(500ms);
      }
      const auto asked = std::chrono::steady_clock::now();
      ASSERT_TRUE(pulse_.pactl({"suspend-source", "desk", "1"}));
      const auto suspended = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(1000ms);
      const auto resuming = std::chrono::steady_clock::now();
      ASSERT_TRUE(pulse_.pactl({"suspend-source", "desk", "0"}));
      const auto resumed = std::chrono::steady_clock::now();
      shortest += std::chrono::duration<double>(resuming - suspended).count();
      longest += std::chrono::duration<double>(resumed - asked).count();
      std::this_thread::sleep_for(c.hold ? *c.hold + 2500ms : 2000ms);
    }
    const auto end = std::chrono::steady_clock::now();
    std::lock_guard lock(coded.mutex);
    ASSERT_TRUE(coded.first);
    const Placement& placement = coded.placement;
    const double ran = std::chrono::duration<double>(end - *coded.first).count();
    EXPECT_NEAR(static_cast<double>(placement.position) / config.sample_rate, ran, 0.12)
        << "lost " << placement.lost << ", suspended " << placement.suspended;
    if (!c.hold) {
      // Where the news of a suspension stands against the audio varies with
      // the source: a remapped one hands on up to some 80 ms captured
      // before it after the news.
      EXPECT_LE(placement.misplaced, 48u * 100)
          << placement.first_misplaced << "; worst " << placement.worst << " frames";
      EXPECT_EQ(placement.losses, 0) << "lost " << placement.lost;
      EXPECT_EQ(placement.suspensions, 3);
      const double told = static_cast<double>(placement.suspended) / config.sample_rate;
      EXPECT_GT(told, shortest - 0.1);
      EXPECT_LT(told, longest + 0.1);
    } else {
      // Its news read only after the hold, the suspension has no length of
      // its own: the gap is told lost, in one piece, where the drop was.
      EXPECT_EQ(placement.losses, 1);
      EXPECT_GT(static_cast<double>(placement.lost) / config.sample_rate, 0.5);
    }
  }
  (void)player->kill();
  (void)player->wait();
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

// A stream that keeps the instant its first buffer told and where coded
// frame 0 sits in its time.
struct TimedStream {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> captured_at;
  int told = 0;  // buffers that told an instant
  std::uint64_t position = 0;
  std::optional<std::int64_t> zero;
  std::unique_ptr<AudioStream> stream;
  std::uint32_t rate = 0;

  void open(const AudioDeviceHandle& device, const StreamConfig& config) {
    rate = config.sample_rate;
    auto built = device->build_input_stream(
        config,
        [this](const InputBuffer& buffer) {
          std::lock_guard lock(mutex);
          if (buffer.captured_at && ++told == 1) captured_at = buffer.captured_at;
          position += buffer.lost_frames + buffer.suspended_frames;
          const auto samples = buffer.samples<float>();
          for (std::size_t f = 0; f + 1 < samples.size(); f += 2, ++position) {
            if (zero) continue;
            if (auto n = decode_frame(samples[f], samples[f + 1]))
              zero = static_cast<std::int64_t>(position) - static_cast<std::int64_t>(*n);
          }
        },
        [](const std::string&) {});
    ASSERT_TRUE(built) << built.error();
    stream = std::move(*built);
  }
  // When coded frame 0 was captured, by the first buffer's instant, in
  // seconds on the monotonic clock.
  std::optional<double> zero_captured() {
    std::lock_guard lock(mutex);
    if (!captured_at || !zero) return std::nullopt;
    return std::chrono::duration<double>(captured_at->time_since_epoch()).count() + static_cast<double>(*zero) / rate;
  }
};

// Two streams of one sound (a microphone over a sink's monitor, and the
// monitor itself), started 300 ms apart: the first buffer of each tells when
// its first frame was captured, and by it a frame both took in sits at one
// instant in both, within 2 ms; the arrival of a first buffer less its
// length is off by up to its fragment.
TEST_P(PulseHostTest, TwoStreamsOfOneSoundPlaceItAtOneInstant) {
  auto wav = pulse_.folder() / "coded.wav";
  write_coded_wav(wav, 1.0, 44100);
  auto host = pulse_audio_host(pulse_.settings());
  auto mic = find(host->input_devices(), "Microphone (Built-in)");
  auto monitor = find(host->output_devices(), "Laptop Speakers");
  ASSERT_TRUE(mic && monitor);
  TimedStream streams[2];
  ASSERT_NO_FATAL_FAILURE(streams[0].open(mic, mic->default_input_config().value()));
  ASSERT_NO_FATAL_FAILURE(streams[1].open(monitor, monitor->default_output_config().value()));
  ASSERT_TRUE(streams[0].stream->play());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(streams[1].stream->play());
  ASSERT_TRUE(pulse_.play_to_end(wav, "laptop"));
  std::optional<double> zero[2];
  for (int i = 0; i < 200 && !(zero[0] && zero[1]); ++i) {
    std::this_thread::sleep_for(10ms);
    for (int k = 0; k < 2; ++k) zero[k] = streams[k].zero_captured();
  }
  ASSERT_TRUE(zero[0] && zero[1]);
  EXPECT_NEAR(*zero[0] - *zero[1], 0.0, 0.002);
  for (auto& timed : streams) {
    std::lock_guard lock(timed.mutex);
    EXPECT_EQ(timed.told, 1) << "only the first buffer tells an instant";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseHostTest, ::testing::ValuesIn(quorvel::testing::kSoundServers),
                         quorvel::testing::SoundServerName{});
INSTANTIATE_TEST_SUITE_P(Servers, PulseHostLossTest, ::testing::ValuesIn(quorvel::testing::kSoundServers),
                         quorvel::testing::SoundServerName{});
INSTANTIATE_TEST_SUITE_P(Servers, PulseHostSuspensionTest, ::testing::Values(SoundServer::PulseAudio),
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
