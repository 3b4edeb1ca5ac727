#include "audio/import/probe.h"

#include <sys/stat.h>

#include <fmt/format.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "audio/decoder/media_input.h"
#include "base/log.h"
#include "base/unicode.h"
#include "framework/plugins/dialog.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {
constexpr const char* kProbeTarget = "app_lib::audio::import";

// The duration an opened file's header states; the error names what is
// missing.
Result<double> stated_duration(MediaInput& input) {
  const AVStream* track = input.first_audio_track();
  if (!track) return Err("No audio track found in file");
  const int rate = track->codecpar->sample_rate;
  if (rate <= 0) return Err("Unknown sample rate");
  // Only a length the header states; a length guessed from the bit rate
  // is not one (libavformat makes those guesses only when asked to).
  auto frames = input.stated_frame_count(*track);
  if (!frames) return Err("Frame count not available in metadata");
  double duration = static_cast<double>(*frames) / static_cast<double>(rate);
  log::debug(kProbeTarget, "Extracted metadata: {}Hz, {} frames, {:.2f}s", rate, *frames, duration);
  log::debug(kProbeTarget, "Got duration from metadata: {:.2f}s (fast path)", duration);
  return duration;
}

// The duration from the container's header alone. The outer error is final:
// a container that cannot be probed cannot be decoded either, as the decode
// probes the same bytes under the same bounds (and would answer the same
// text). The inner one is a reason to decode the whole file.
Result<Result<double>> duration_from_metadata(const fs::path& path) {
  auto opened = MediaInput::open_file(path);
  if (!opened) return Result<double>(Errf("Failed to open audio file: {}", opened.error()));
  MediaInput input = std::move(*opened);
  if (auto probed = input.probe(); !probed) return Errf("Failed to probe audio format: {}", probed.error());
  return stated_duration(input);
}

}  // namespace

Result<std::optional<fs::path>> pick_audio_file(const framework::AppHandle& app) {
  std::vector<std::string> extensions(kSupportedAudioFormats.begin(), kSupportedAudioFormats.end());
  return framework::plugins::file_dialog(app).add_filter("Audio Files", std::move(extensions)).blocking_pick_file();
}

Result<AudioFileInfo> probe_audio_file(const fs::path& path, DecodeOptions decode) {
  const std::string path_text = platform::path_text_lossy(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errf("File does not exist: {}", path_text);

  std::string ext = path.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  if (!unicode::is_valid_utf8(ext)) ext.clear();
  ext = unicode::to_lower(ext);
  if (std::find(kSupportedAudioFormats.begin(), kSupportedAudioFormats.end(), ext) == kSupportedAudioFormats.end()) {
    return Errf("Unsupported format: .{}. Supported: {}", ext, fmt::join(kSupportedAudioFormats, ", "));
  }

  if (::stat(path.c_str(), &st) != 0) return Errf("Cannot read file: {}", platform::last_os_error_text());
  // A pipe would hold the probe until someone writes to it, a device (or a
  // link to one) would never end.
  if (!S_ISREG(st.st_mode)) return Errf("Cannot read file: {} is not a regular file", path_text);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxImportFileBytes) {
    return Errf("File too large: {:.2f}GB. Maximum supported size is {}GB",
                static_cast<double>(size) / 1'073'741'824.0, kMaxImportFileBytes >> 30);
  }

  std::string stem = path.stem().native();
  std::string filename = (stem.empty() || !unicode::is_valid_utf8(stem)) ? "Imported Audio" : stem;

  double duration = 0.0;
  auto fast = TRY(duration_from_metadata(path));
  if (fast) {
    duration = *fast;
  } else {
    log::warn(kProbeTarget, "Metadata extraction failed: {}, falling back to full decode", fast.error());
    DecodedAudio decoded = TRY(decode_audio_file(path, {}, decode));
    duration = decoded.duration_seconds;
  }

  std::string format;
  for (char c : ext) format.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  return AudioFileInfo{path_text, std::move(filename), duration, size, std::move(format)};
}

}  // namespace quorvel::audio
