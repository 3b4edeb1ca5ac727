/*
 * Maps the audio enums to fixed texts and sorts errors into those a recording may survive and
 * those it may not. The functions keep no state, and the views they return point at string
 * literals, so callers may hold them for as long as they like.
 */
#include "records/audio_types.h"

namespace quorvel::audio {

std::string_view debug_name(DeviceType type) {
  return type == DeviceType::Microphone ? "Microphone" : "System";
}

std::string_view display_name(DeviceType type) {
  return type == DeviceType::Microphone ? "Microphone" : "SystemAudio";
}

std::string_view message(AudioError error) {
  // With no default label, compilers can warn when a new error lacks a text. The empty string
  // below is for values outside the enumeration.
  switch (error) {
    case AudioError::DeviceDisconnected: return "Audio device was disconnected";
    case AudioError::StreamFailed: return "Audio stream encountered an error";
    case AudioError::ProcessingFailed: return "Audio processing failed";
    case AudioError::TranscriptionFailed: return "Speech transcription failed";
    case AudioError::ChannelClosed: return "Audio channel was closed unexpectedly";
    case AudioError::InitializationFailed: return "Failed to initialize audio system";
    case AudioError::ConfigurationError: return "Audio configuration error";
    case AudioError::PermissionDenied: return "Microphone permission denied";
    case AudioError::BufferOverflow: return "Audio buffer overflow";
    case AudioError::SampleRateUnsupported: return "Audio sample rate not supported";
  }
  return "";
}

bool is_recoverable(AudioError error) {
  switch (error) {
    case AudioError::DeviceDisconnected:
    case AudioError::StreamFailed:
    case AudioError::ProcessingFailed:
    case AudioError::TranscriptionFailed:
    case AudioError::BufferOverflow:
      return true;
    // A kind not listed above, including one added later, counts as not recoverable.
    default:
      return false;
  }
}

}  // namespace quorvel::audio
