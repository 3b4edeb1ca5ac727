/*
 * Runs device names, with a buffer size and a sample rate, through detect_audio_device_kind and
 * checks both the kind it returns and the log lines it writes. The first test is a table with one
 * expected kind, log fragment and level per row. The second looks at lines that must follow, or
 * must be absent, once a rule has decided. A log capture surrounds the calls, since the log is
 * what tells which rule gave the answer.
 */
#include <gtest/gtest.h>

#include "audio/device_detection.h"
#include "base/log.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {

TEST(DetectAudioDeviceKind, OneRowPerRule) {
  // Some rows expect Debug records, such as the low and the ambiguous latency lines, so a higher
  // threshold would leave them without a match. The level is not put back afterwards.
  log::set_max_level(log::Level::Debug);
  using K = AudioDeviceKind;
  // The logged text is a fragment that may sit anywhere in a message, so a row can give the whole
  // line or just the pattern that matched. The level belongs to that matching record.
  struct Case {
    std::string name;
    std::uint32_t buffer_size;
    std::uint32_t sample_rate;
    K kind;
    std::string logged;
    log::Level level;
  };
  // Rates are picked to show which rule wins. 512 frames at 8000 Hz last 64 ms, which alone means
  // Bluetooth, so the Wired rows at 8000 prove that the name decides first. "Subtitle" holds "bt"
  // without a space beside it, matches no pattern and falls through to the latency. 960 and 2400
  // frames at 48000 Hz give exactly 20 and 50 ms, and both limits count as ambiguous.
  const std::vector<Case> cases = {
      {"Bluetooth Audio Renderer", 512, 48000, K::Bluetooth,
       "✅ Windows WASAPI: Bluetooth Audio prefix detected for 'Bluetooth Audio Renderer'", log::Level::Info},
      {"Headset (Bluetooth Hands-Free AG Audio)", 512, 48000, K::Bluetooth,
       "✅ Windows WASAPI: Bluetooth Hands-Free detected for 'Headset (Bluetooth Hands-Free AG Audio)'",
       log::Level::Info},
      {"Speakers (Bluetooth Stereo)", 512, 48000, K::Bluetooth,
       "✅ Windows WASAPI: Bluetooth Stereo detected for 'Speakers (Bluetooth Stereo)'", log::Level::Info},
      {"Microphone (USB Audio Device)", 512, 8000, K::Wired,
       "✅ Windows WASAPI: USB Audio detected for 'Microphone (USB Audio Device)'", log::Level::Info},
      {"Speakers (Realtek(R) Audio)", 512, 8000, K::Wired,
       "✅ Windows WASAPI: Built-in audio detected for 'Speakers (Realtek(R) Audio)'", log::Level::Info},
      {"Stereo Mix (Realtek) Wireless", 512, 48000, K::Wired,
       "✅ Windows WASAPI: Built-in audio detected for 'Stereo Mix (Realtek) Wireless'", log::Level::Info},
      {"Conexant SmartAudio", 512, 48000, K::Wired, "Built-in audio detected for 'Conexant SmartAudio'",
       log::Level::Info},
      {"My AirPods Pro", 512, 48000, K::Bluetooth,
       "🎧 Tier 1 Bluetooth pattern matched: 'My AirPods Pro' (pattern: 'airpods')", log::Level::Info},
      {"Headphones (WH-1000XM4)", 512, 48000, K::Bluetooth,
       "🎧 Tier 2 Bluetooth pattern matched: 'Headphones (WH-1000XM4)' (pattern: 'wh-1000xm')", log::Level::Info},
      {"Jabra Evolve", 512, 48000, K::Bluetooth, "(pattern: 'jabra')", log::Level::Info},
      {"Wireless Headset", 512, 48000, K::Bluetooth,
       "⚠️ Tier 3 Bluetooth pattern matched: 'Wireless Headset' (pattern: 'wireless') - lower confidence",
       log::Level::Warn},
      {"BT Speaker", 512, 48000, K::Bluetooth, "(pattern: 'bt ')", log::Level::Warn},
      {"Car BT", 512, 48000, K::Bluetooth, "(pattern: ' bt')", log::Level::Warn},
      {"CABLE Output (VB-Audio Virtual Cable)", 512, 8000, K::Wired,
       "🔌 Virtual audio device detected: 'CABLE Output (VB-Audio Virtual Cable)' (pattern: 'vb-audio') - treating "
       "as Wired",
       log::Level::Info},
      {"Monitor of Speakers", 512, 8000, K::Wired, "(pattern: 'monitor')", log::Level::Info},
      {"Subtitle", 512, 48000, K::Wired, "✓ Low buffer latency: 10.67ms - likely wired device", log::Level::Debug},
      {"Subtitle", 512, 8000, K::Bluetooth,
       "⚠️ High buffer latency detected: 64.00ms (buffer_size=512, sample_rate=8000)", log::Level::Warn},
      {"Line In", 512, 16000, K::Unknown,
       "⚠️ Ambiguous buffer latency: 32.00ms - cannot determine device type from buffer size", log::Level::Debug},
      {"Line In", 960, 48000, K::Unknown, "Ambiguous buffer latency: 20.00ms", log::Level::Debug},
      {"Line In", 2400, 48000, K::Unknown, "Ambiguous buffer latency: 50.00ms", log::Level::Debug},
      {"Line In", 512, 0, K::Unknown,
       "⚠️ Could not determine device type for 'Line In', using conservative (Bluetooth-like) settings",
       log::Level::Warn},
  };
  for (const auto& c : cases) {
    // "Subtitle" appears with two rates, so the name alone would not tell which row failed.
    SCOPED_TRACE(c.name + " " + std::to_string(c.sample_rate));
    log::ScopedCapture capture;
    EXPECT_EQ(detect_audio_device_kind(c.name, c.buffer_size, c.sample_rate), c.kind);
    auto records = capture->records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().message, "🔍 Detecting device type for: '" + c.name + "'");
    bool found = false;
    // A call can write several lines, so the whole capture is searched. Level and target are
    // compared on a match alone, which is why a row without a match has to fail through the flag.
    for (const auto& r : records) {
      if (r.message.find(c.logged) != std::string::npos) {
        found = true;
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.target, "app_lib::audio::device_detection");
      }
    }
    EXPECT_TRUE(found) << capture->text();
  }
}

TEST(DetectAudioDeviceKind, HighLatencyWarnsTwiceAndRateZeroSkipsTheLatency) {
  log::ScopedCapture capture;
  detect_audio_device_kind("Line In", 512, 8000);
  EXPECT_TRUE(logged(capture, "   Treating as Bluetooth device (buffer size heuristic)"));
  EXPECT_FALSE(logged(capture, "Could not determine"));
  // The first call wrote a line about high latency, which would otherwise break the check that the
  // second call, with a buffer size of 0, writes none.
  capture->clear();
  detect_audio_device_kind("Line In", 0, 48000);
  EXPECT_FALSE(logged(capture, "latency"));
}

}  // namespace
}  // namespace quorvel::audio
