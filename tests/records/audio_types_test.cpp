/*
 * Pins the texts of the audio device types and error kinds, together with which errors count as
 * recoverable, so that changing any of them has to be deliberate.
 */
#include "records/audio_types.h"

#include <gtest/gtest.h>

namespace quorvel::audio {
namespace {

// The two forms agree for the microphone and differ for the system device, so one cannot stand in
// for the other.
TEST(AudioTypesTest, DeviceTypeHasADebugAndADisplayForm) {
  EXPECT_EQ(debug_name(DeviceType::Microphone), "Microphone");
  EXPECT_EQ(debug_name(DeviceType::System), "System");
  EXPECT_EQ(display_name(DeviceType::Microphone), "Microphone");
  EXPECT_EQ(display_name(DeviceType::System), "SystemAudio");
}

TEST(AudioTypesTest, EveryErrorKindHasItsMessageAndRecoverability) {
  struct Case {
    AudioError error;
    const char* text;
    bool recoverable;
  };
  const Case cases[] = {
      {AudioError::DeviceDisconnected, "Audio device was disconnected", true},
      {AudioError::StreamFailed, "Audio stream encountered an error", true},
      {AudioError::ProcessingFailed, "Audio processing failed", true},
      {AudioError::TranscriptionFailed, "Speech transcription failed", true},
      {AudioError::ChannelClosed, "Audio channel was closed unexpectedly", false},
      {AudioError::InitializationFailed, "Failed to initialize audio system", false},
      {AudioError::ConfigurationError, "Audio configuration error", false},
      {AudioError::PermissionDenied, "Microphone permission denied", false},
      {AudioError::BufferOverflow, "Audio buffer overflow", true},
      {AudioError::SampleRateUnsupported, "Audio sample rate not supported", false},
  };
  // The loop walks the table, not the enumeration, so a new kind needs its own row to be checked.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Rows must follow the enumeration's order: DeviceDisconnected is 0 and SampleRateUnsupported
    // is 9. Reordering the kinds fails here.
    EXPECT_EQ(static_cast<std::size_t>(c.error), i) << c.text;
    EXPECT_EQ(message(c.error), c.text);
    EXPECT_EQ(is_recoverable(c.error), c.recoverable) << c.text;
  }
}

}  // namespace
}  // namespace quorvel::audio
