#include "shell/console_commands.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/regular_file.h"

namespace quorvel::shell {

Result<std::string> hide_console(platform::Console& console) {
  if (!console.has_window()) return Err("No console window found");
  console.hide_window();
  return std::string("Console hidden");
}

Result<std::string> show_console(platform::Console& console) {
  if (console.has_window()) {
    console.show_window();
    return std::string("Console shown");
  }
  if (!console.allocate()) return Err("Failed to allocate console");
  // The entry point already set the filter to "info"; it only needs setting
  // again when something changed it, and installing is skipped when a
  // logger exists (it writes to the current stderr, so the console gets it).
  const char* filter = std::getenv(log::kFilterVariable);
  if (!filter || std::strcmp(filter, "info") != 0) setenv(log::kFilterVariable, "info", 1);
  log::install_env_logger();
  return std::string("Console shown");
}

Result<std::string> toggle_console(platform::Console& console) {
  return console.has_window() ? hide_console(console) : show_console(console);
}


namespace {
std::atomic<std::uint64_t> g_max_audio_file_bytes{kDefaultMaxAudioFileBytes};

Result<std::vector<std::uint8_t>> read_failure(std::string cause) {
  return Err(quorvel::format("Failed to read audio file: {}", cause));
}
}  // namespace

void set_max_audio_file_bytes(std::uint64_t limit) { g_max_audio_file_bytes = limit; }
std::uint64_t max_audio_file_bytes() { return g_max_audio_file_bytes; }

Result<std::vector<std::uint8_t>> read_audio_file_bounded(const std::filesystem::path& path,
                                                          std::uint64_t limit) {
  auto read = platform::read_whole_regular_file(path, limit);
  if (!read) {
    const platform::FileReadError& error = read.error();
    if (error.kind != platform::FileReadError::Kind::too_large) return read_failure(error.reason);
    if (error.stated_size) {
      return read_failure(
          quorvel::format("the file has {} bytes, more than the limit of {} bytes", *error.stated_size, limit));
    }
    // A file that grows while it is read is still held to the limit.
    return read_failure(quorvel::format("the file has more than the limit of {} bytes", limit));
  }
  return std::vector<std::uint8_t>(read->begin(), read->end());
}

Result<std::vector<std::uint8_t>> read_audio_file(std::string file_path) {
  if (auto checked = platform::check_path_argument(file_path); !checked) return read_failure(checked.error());
  return read_audio_file_bounded(file_path, max_audio_file_bytes());
}

Result<AudioFileBytes> read_audio_file_reply(std::string file_path) {
  return AudioFileBytes{TRY(read_audio_file(std::move(file_path)))};
}

stt_engine::TranscriptionStatus get_transcription_status() { return {}; }

}  // namespace quorvel::shell

namespace quorvel::json {

void Codec<shell::AudioFileBytes>::write(Writer& w, const shell::AudioFileBytes& v) {
  // Digits of every byte, a comma between them and the brackets.
  std::size_t size = 2 + (v.bytes.empty() ? 0 : v.bytes.size() - 1);
  for (std::uint8_t b : v.bytes) size += b >= 100 ? 3 : b >= 10 ? 2 : 1;
  w.reserve(size);
  w.begin_array();
  for (std::uint8_t b : v.bytes) {
    w.element();
    w.u64(b);
  }
  w.end_array();
}

}  // namespace quorvel::json
