#include "audio/encode.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/decoder/decoder.h"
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

// What a log line keeps of FFmpeg's standard error.
constexpr std::size_t kExcerptLines = 4;
constexpr std::size_t kExcerptLineChars = 300;
}  // namespace

std::string ffmpeg_failure_cause(std::string_view err_text) {
  for (std::string_view cause : kKnownCauses)
    if (err_text.find(cause) != std::string_view::npos) return quorvel::format(" ({})", cause);
  return "";
}

std::string ffmpeg_error_excerpt(std::string_view err_text) {
  // Progress lines end in a carriage return, the others in a line feed.
  std::vector<std::string_view> lines;
  std::size_t end = err_text.size();
  while (end > 0 && lines.size() < kExcerptLines) {
    std::size_t start = err_text.find_last_of("\r\n", end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = err_text.substr(start, end - start);
    if (line.find_first_not_of(' ') != std::string_view::npos) lines.push_back(line);
    end = start == 0 ? 0 : start - 1;
  }
  std::string excerpt;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!excerpt.empty()) excerpt += " | ";
    std::string_view line = *it;
    if (line.size() > kExcerptLineChars) {
      // Cut on a character boundary: the text is valid UTF-8.
      std::size_t cut = kExcerptLineChars;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      excerpt += line.substr(0, cut);
      excerpt += "...";
    } else {
      excerpt += line;
    }
  }
  return excerpt;
}

Result<std::uint64_t> check_holds_audio(const fs::path& file, std::uint64_t frames, std::uint32_t sample_rate) {
  auto stored = measure_stored_audio(file);
  if (!stored) return Errf("the file cannot be read: {}", stored.error());
  if (stored->sample_rate != sample_rate) {
    return Errf("the file holds audio at {} Hz instead of {} Hz", stored->sample_rate, sample_rate);
  }
  const std::uint64_t gap = stored->frames > frames ? stored->frames - frames : frames - stored->frames;
  if (gap >= kAacFrameSamples) {
    return Errf("the file holds {:.2f} s of the {:.2f} s of audio given", stored->seconds(),
                static_cast<double>(frames) / sample_rate);
  }
  return stored->frames;
}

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

// The frames an encoding of `frames` input frames leaves in its file: the
// encoder adds one frame of priming, which `keep` (or, without it, the edit
// list) takes out with the lead-in, and a piece ends where `keep` says.
std::uint64_t encoded_frames(std::uint64_t frames, const KeptFrames* keep) {
  if (!keep) return frames;
  const std::uint64_t encoded = frames + kAacFrameSamples;
  const std::uint64_t skipped = keep->skip * kAacFrameSamples;
  std::uint64_t kept = encoded > skipped ? encoded - skipped : 0;
  if (keep->count) kept = std::min(kept, *keep->count * kAacFrameSamples);
  return kept;
}

// One encoding run reading `frames` frames of raw samples from `input`
// ("pipe:0" with `bytes` on standard input, or a file).
Result<std::uint64_t> encode_to_mp4(const std::string& input, std::string_view bytes, std::uint64_t frames,
                                    std::uint32_t sample_rate, std::uint16_t channels, const fs::path& output,
                                    const KeptFrames* keep, std::chrono::milliseconds limit) {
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
  log::debug(kEncodeTarget, "FFmpeg stderr: {}", ffmpeg_error_excerpt(err_text));
  if (run->timed_out) {
    remove_partial();
    log::error(kEncodeTarget, "FFmpeg process timed out after {} ms", limit.count());
    return Errf("FFmpeg process timed out after {} ms", limit.count());
  }
  const std::string cause = ffmpeg_failure_cause(err_text);
  if (!run->status.success()) {
    remove_partial();
    log::error(kEncodeTarget, "FFmpeg process failed with status: {}{}", status, cause);
    log::error(kEncodeTarget, "FFmpeg stderr: {}", ffmpeg_error_excerpt(err_text));
    return Errf("FFmpeg process failed with status: {}{}", status, cause);
  }
  std::error_code ec;
  if (!fs::is_regular_file(partial, ec) || fs::file_size(partial, ec) == 0) {
    remove_partial();
    log::error(kEncodeTarget, "FFmpeg exited with status 0 but wrote no output: {}", partial.native());
    return Errf("FFmpeg produced no output file: {}{}", output.native(), cause);
  }
  // Exit status 0 is no proof: on a full disk FFmpeg 5.1 exits 0 without
  // the file's trailer, leaving a file no player opens.
  auto held = check_holds_audio(partial, encoded_frames(frames, keep), sample_rate);
  if (!held) {
    remove_partial();
    log::error(kEncodeTarget, "FFmpeg exited with status 0, but {}{}: {}", held.error(), cause, partial.native());
    log::error(kEncodeTarget, "FFmpeg stderr: {}", ffmpeg_error_excerpt(err_text));
    return Errf("FFmpeg did not write all the audio: {}{}", held.error(), cause);
  }
  if (auto renamed = rename_file(partial, output); !renamed) {
    remove_partial();
    return tl::make_unexpected(renamed.error());
  }
  return *held;
}

// Frames of `bytes` bytes of 32-bit samples in `channels` channels.
std::uint64_t frames_of(std::uint64_t bytes, std::uint16_t channels) {
  return bytes / sizeof(float) / std::max<std::uint16_t>(channels, 1);
}

Result<std::uint64_t> encode_bytes(std::string_view bytes, std::uint32_t sample_rate, std::uint16_t channels,
                                   const fs::path& output, const KeptFrames* keep, std::chrono::milliseconds limit) {
  if (bytes.empty()) return Err("No audio data provided for encoding");
  log::debug(kEncodeTarget, "Starting FFmpeg process for {} bytes of audio data", bytes.size());
  return encode_to_mp4("pipe:0", bytes, frames_of(bytes.size(), channels), sample_rate, channels, output, keep, limit);
}

Result<std::uint64_t> encode_file(const fs::path& raw, std::uint32_t sample_rate, std::uint16_t channels,
                                  const fs::path& output, const KeptFrames* keep, std::chrono::milliseconds limit) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(raw, ec);
  if (size == 0 || ec) return Err("No audio data provided for encoding");
  // "file:" and an absolute path: never read as another protocol or an option.
  fs::path input = fs::absolute(raw, ec);
  if (ec) return Err(platform::os_error_text(ec));
  return encode_to_mp4("file:" + input.native(), "", frames_of(size, channels), sample_rate, channels, output, keep,
                       limit);
}

}  // namespace

Result<std::uint64_t> encode_samples_to_mp4(std::string_view bytes, std::uint32_t sample_rate, std::uint16_t channels,
                                            const fs::path& output, std::chrono::milliseconds limit) {
  return encode_bytes(bytes, sample_rate, channels, output, nullptr, limit);
}

Result<std::uint64_t> encode_samples_to_mp4(std::string_view bytes, std::uint32_t sample_rate, std::uint16_t channels,
                                            const fs::path& output, const KeptFrames& keep,
                                            std::chrono::milliseconds limit) {
  return encode_bytes(bytes, sample_rate, channels, output, &keep, limit);
}

Result<std::uint64_t> encode_raw_file_to_mp4(const fs::path& raw, std::uint32_t sample_rate, std::uint16_t channels,
                                             const fs::path& output, std::chrono::milliseconds limit) {
  return encode_file(raw, sample_rate, channels, output, nullptr, limit);
}

Result<std::uint64_t> encode_raw_file_to_mp4(const fs::path& raw, std::uint32_t sample_rate, std::uint16_t channels,
                                             const fs::path& output, const KeptFrames& keep,
                                             std::chrono::milliseconds limit) {
  return encode_file(raw, sample_rate, channels, output, &keep, limit);
}

}  // namespace quorvel::audio
