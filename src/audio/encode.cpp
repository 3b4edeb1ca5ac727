#include "audio/encode.h"

#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/ffmpeg.h"
#include "audio/recording/meeting_folder.h"
#include "base/format.h"
#include "base/log.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {
constexpr const char* kEncodeTarget = "app_lib::audio::encode";

// Invalid UTF-8 in FFmpeg's output becomes U+FFFD, so it can be logged and
// sent on as text.
std::string lossy_text(const std::string& bytes) { return platform::path_text_lossy(fs::path(bytes)); }

// The causes a user can act on that FFmpeg's standard error names in the
// system's own words; a failed run's error quotes the first one found.
constexpr std::string_view kKnownCauses[] = {"No space left on device", "Disk quota exceeded"};

std::string failure_cause_suffix(std::string_view err_text) {
  for (std::string_view cause : kKnownCauses)
    if (err_text.find(cause) != std::string_view::npos) return quorvel::format(" ({})", cause);
  return "";
}
}  // namespace

Result<platform::ProcessOutput> run_ffmpeg(const fs::path& ffmpeg, std::vector<std::string> args,
                                           std::string_view input, std::chrono::milliseconds limit) {
  platform::ProcessOptions options{
      .program = ffmpeg.native(),
      .args = std::move(args),
      .stdin_mode = input.empty() ? platform::Stdio::Null : platform::Stdio::Pipe,
      .stdout_mode = platform::Stdio::Pipe,
      .stderr_mode = platform::Stdio::Pipe,
  };
  log::debug(kEncodeTarget, "FFmpeg command: {} {}", options.program, fmt::join(options.args, " "));
  // run_process writes stdin while it drains stdout and stderr, so a chatty
  // FFmpeg never blocks on a full pipe.
  return platform::run_process(options, input, limit);
}

std::string ffmpeg_error_text(const platform::ProcessOutput& output) { return lossy_text(output.stderr_text); }

fs::path partial_output_path(const fs::path& target) {
  fs::path partial = target;
  partial += ".part";
  return partial;
}

namespace {

// One encoding run reading raw samples from `input` ("pipe:0" with `bytes`
// on standard input, or a file).
Status encode_to_mp4(const std::string& input, std::string_view bytes, std::uint32_t sample_rate,
                     std::uint16_t channels, const fs::path& output, const KeptFrames* keep,
                     std::chrono::milliseconds limit) {
  auto ffmpeg = cached_ffmpeg_path();
  if (!ffmpeg) return Err("FFmpeg not found. Please install FFmpeg to save recordings.");
  log::debug(kEncodeTarget, "Using FFmpeg at: {}", ffmpeg->native());

  fs::path partial = partial_output_path(output);
  auto remove_partial = [&] {
    std::error_code ec;
    fs::remove(partial, ec);
  };
  // A leftover from an earlier failed attempt would make FFmpeg refuse to
  // write (it gets no overwrite option).
  remove_partial();

  std::vector<std::string> args{"-f",  "f32le", "-ar", std::to_string(sample_rate), "-ac", std::to_string(channels),
                                "-i",  input,   "-c:a", "aac", "-b:a", "192k", "-profile:a", "aac_low"};
  if (keep) {
    // The noise filter with only a drop expression passes the kept packets
    // through untouched; n counts the encoded packets from 0.
    std::string drop = quorvel::format("lt(n\\,{})", keep->skip);
    if (keep->count) drop += quorvel::format("+gte(n\\,{})", keep->skip + *keep->count);
    args.insert(args.end(), {"-bsf:a", "noise=drop=" + drop, "-use_editlist", "0"});
  }
  args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4", partial.native()});
  auto run = run_ffmpeg(*ffmpeg, std::move(args), bytes, limit);
  if (!run) {
    remove_partial();
    return Errf("Failed to spawn FFmpeg process: {}", run.error());
  }
  log::debug(kEncodeTarget, "FFmpeg process spawned");
  log::debug(kEncodeTarget, "Dropping stdin");
  log::debug(kEncodeTarget, "Waiting for FFmpeg process to exit");
  std::string status = run->status.to_string();
  std::string out_text = lossy_text(run->stdout_text);
  std::string err_text = ffmpeg_error_text(*run);
  log::debug(kEncodeTarget, "FFmpeg process exited with status: {}", status);
  log::debug(kEncodeTarget, "FFmpeg stdout: {}", out_text);
  log::debug(kEncodeTarget, "FFmpeg stderr: {}", err_text);
  if (run->timed_out) {
    remove_partial();
    log::error(kEncodeTarget, "FFmpeg process timed out after {} ms", limit.count());
    return Errf("FFmpeg process timed out after {} ms", limit.count());
  }
  if (!run->status.success()) {
    remove_partial();
    const std::string cause = failure_cause_suffix(err_text);
    log::error(kEncodeTarget, "FFmpeg process failed with status: {}{}", status, cause);
    log::error(kEncodeTarget, "FFmpeg stderr: {}", err_text);
    return Errf("FFmpeg process failed with status: {}{}", status, cause);
  }
  std::error_code ec;
  if (!fs::is_regular_file(partial, ec) || fs::file_size(partial, ec) == 0) {
    remove_partial();
    log::error(kEncodeTarget, "FFmpeg exited with status 0 but wrote no output: {}", partial.native());
    return Errf("FFmpeg produced no output file: {}", output.native());
  }
  if (auto renamed = rename_file(partial, output); !renamed) {
    remove_partial();
    return renamed;
  }
  return Ok();
}

Status encode_bytes(std::string_view bytes, std::uint32_t sample_rate, std::uint16_t channels, const fs::path& output,
                    const KeptFrames* keep, std::chrono::milliseconds limit) {
  if (bytes.empty()) return Err("No audio data provided for encoding");
  log::debug(kEncodeTarget, "Starting FFmpeg process for {} bytes of audio data", bytes.size());
  return encode_to_mp4("pipe:0", bytes, sample_rate, channels, output, keep, limit);
}

Status encode_file(const fs::path& raw, std::uint32_t sample_rate, std::uint16_t channels, const fs::path& output,
                   const KeptFrames* keep, std::chrono::milliseconds limit) {
  std::error_code ec;
  if (fs::file_size(raw, ec) == 0 || ec) return Err("No audio data provided for encoding");
  // "file:" and an absolute path: never read as another protocol or an option.
  fs::path input = fs::absolute(raw, ec);
  if (ec) return Err(platform::os_error_text(ec));
  return encode_to_mp4("file:" + input.native(), "", sample_rate, channels, output, keep, limit);
}

}  // namespace

Status encode_samples_to_mp4(std::string_view bytes, std::uint32_t sample_rate, std::uint16_t channels,
                             const fs::path& output, std::chrono::milliseconds limit) {
  return encode_bytes(bytes, sample_rate, channels, output, nullptr, limit);
}

Status encode_samples_to_mp4(std::string_view bytes, std::uint32_t sample_rate, std::uint16_t channels,
                             const fs::path& output, const KeptFrames& keep, std::chrono::milliseconds limit) {
  return encode_bytes(bytes, sample_rate, channels, output, &keep, limit);
}

Status encode_raw_file_to_mp4(const fs::path& raw, std::uint32_t sample_rate, std::uint16_t channels,
                              const fs::path& output, std::chrono::milliseconds limit) {
  return encode_file(raw, sample_rate, channels, output, nullptr, limit);
}

Status encode_raw_file_to_mp4(const fs::path& raw, std::uint32_t sample_rate, std::uint16_t channels,
                              const fs::path& output, const KeptFrames& keep, std::chrono::milliseconds limit) {
  return encode_file(raw, sample_rate, channels, output, &keep, limit);
}

}  // namespace quorvel::audio
