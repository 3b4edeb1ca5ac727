// The commands the shell answers itself: the debug console, reading an audio
// file for the front end and the fixed transcription status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "platform/console.h"
#include "stt_engine/status_replies.h"

namespace quorvel::shell {

// The commands act on the process's console (ProcessConsole in their rows).
Result<std::string> show_console(platform::Console& console);
Result<std::string> hide_console(platform::Console& console);
Result<std::string> toggle_console(platform::Console& console);

// Files above this many bytes are refused rather than read into memory.
inline constexpr std::uint64_t kDefaultMaxAudioFileBytes = 512ull * 1024 * 1024;
void set_max_audio_file_bytes(std::uint64_t limit);
std::uint64_t max_audio_file_bytes();

// The whole file, or "Failed to read audio file: {}" with the system's
// message (or the size limit).
Result<std::vector<std::uint8_t>> read_audio_file_bounded(const std::filesystem::path& path,
                                                          std::uint64_t limit);
Result<std::vector<std::uint8_t>> read_audio_file(std::string file_path);

// The command's answer: the bytes as a JSON array of numbers, written in one
// pass into a reply of exactly its size (a file's reply is about 4x the file).
struct AudioFileBytes {
  std::vector<std::uint8_t> bytes;
};
Result<AudioFileBytes> read_audio_file_reply(std::string file_path);

stt_engine::TranscriptionStatus get_transcription_status();

}  // namespace quorvel::shell

namespace quorvel::json {

template <>
struct Codec<shell::AudioFileBytes> {
  static void write(Writer& w, const shell::AudioFileBytes& v);
};

}  // namespace quorvel::json
