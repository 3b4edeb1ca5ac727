/*
 * Decodes an audio file to interleaved float samples, or measures its length from its packets
 * without decoding. decode_audio_file hands a file to decode_with_library, for some extensions
 * only after FFmpeg has turned it into a temporary WAV that must last until the decode returns.
 * decode_with_library feeds the track's packets to the codec one by one, drains the finished
 * blocks after each and converts them with FloatConverter. It logs a read or packet error and
 * keeps what it has, whereas measure_stored_audio fails on a read error.
 */
#include "audio/decoder/decoder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "audio/decoder/media_input.h"
#include "audio/decoder/media_library.h"
#include "audio/ffmpeg.h"
#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/regular_file.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {
constexpr const char* kDecoderTarget = "app_lib::audio::decoder";

// The extension as written, when it is valid text.
std::optional<std::string> extension_text(const fs::path& path) {
  // std::filesystem gives the extension with its dot, and none for a name such as ".webm" that
  // only starts with one. A name ending in a dot gives "." and so an empty text here, not nullopt.
  std::string ext = path.extension().native();
  if (ext.empty()) return std::nullopt;
  ext.erase(0, 1);
  if (!unicode::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

// The temporary WAV of a conversion; removed with this object.
class TempWav {
 public:
  // The file is made in the input's own folder, so that folder must be writable. For a bare file
  // name parent_path is empty and "." stands in.
  static Result<TempWav> create(const fs::path& input) {
    fs::path folder = input.parent_path();
    if (folder.empty()) folder = ".";
    // mkstemps overwrites the six X characters in this string, so afterwards `name` is the real
    // path. Its second argument is the length of the ".wav" suffix that has to stay as it is.
    std::string name = (folder / ".brannoc_decode_XXXXXX.wav").native();
    // mkstemps draws the six characters again while the name is taken, and
    // creates the file exclusively.
    int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) return Errf("Failed to create temporary WAV file: {}", platform::last_os_error_text());
    ::close(fd);
    return TempWav(fs::path(name));
  }
  // The source's path is cleared explicitly, since a moved-from path may keep its text and its
  // destructor would then delete the file that the new object owns.
  TempWav(TempWav&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempWav& operator=(TempWav&&) = delete;
  ~TempWav() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempWav(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// A WAV that FFmpeg finished: the RIFF size, which its muxer writes in the
// file's trailer only after every sample went out without an error, counts
// the file's `size` bytes (modulo 2^32, as the 32-bit field wraps).
Status check_finished_wav(const fs::path& wav, std::uint64_t size) {
  auto read = platform::read_regular_file_start(wav, 12);
  if (!read) return Err(std::move(read.error().reason));
  const std::string_view header = *read;
  // The length is tested first: substr(8) throws on a text shorter than 8 bytes.
  if (header.size() != 12 || !header.starts_with("RIFF") || header.substr(8) != "WAVE") {
    return Err("it is no WAV file");
  }
  std::uint32_t stated = 0;
  // Runs from the highest byte down. For a file of 1000 bytes the field holds E0 03 00 00, which
  // builds up as 0, 0, 3 and 992, and 992 is 1000 - 8.
  for (int i = 7; i >= 4; --i) stated = stated << 8 | static_cast<unsigned char>(header[i]);  // little-endian
  if (size < 8 || stated != static_cast<std::uint32_t>(size - 8)) return Err("its header was never completed");
  return Ok();
}

// Writes the input's audio into `temp` as 16-bit PCM and returns Ok only when FFmpeg ended in
// time, reported success and left a complete WAV. `temp` must already exist, and the caller
// removes it in either case.
Status convert_with_ffmpeg(const fs::path& input, const fs::path& temp, const std::string& ext,
                           const DecodeProgress& progress, std::chrono::milliseconds limit,
                           const fs::path& ffmpeg) {
  log::info(kDecoderTarget, "Converting .{} to temporary WAV via ffmpeg: {} -> {}", ext,
            platform::path_text_lossy(input), platform::path_text_lossy(temp));
  if (progress) progress(0, "Converting audio format with FFmpeg...");
  // An absolute input is never read as a protocol or an option.
  std::error_code ec;
  fs::path absolute = fs::absolute(input, ec);
  // If the current folder cannot be determined, the path is used as given.
  if (ec) absolute = input;
  if (!unicode::is_valid_utf8(absolute.native())) return Err("Invalid input path (non-UTF8)");
  if (!unicode::is_valid_utf8(temp.native())) return Err("Invalid temp path (non-UTF8)");
  // -vn leaves out video streams. -y is needed because TempWav has already created the output
  // file, which FFmpeg would otherwise not overwrite unasked.
  std::vector<std::string> args = {"-i", absolute.native(), "-vn", "-acodec", "pcm_s16le", "-y", temp.native()};
  log::debug(kDecoderTarget, "FFmpeg conversion command: {} {}", ffmpeg.native(), fmt::join(args, " "));
  auto run = run_ffmpeg(ffmpeg, std::move(args), "", limit);
  if (!run) return Errf("Failed to spawn ffmpeg process: {}", run.error());
  // Tested before the exit status, so that a run over its limit is reported as a timeout and not
  // as a failed conversion.
  if (run->timed_out) return Errf("Failed to wait for ffmpeg process: timed out after {} ms", limit.count());
  std::string err_text = ffmpeg_error_text(*run);
  log::debug(kDecoderTarget, "FFmpeg stderr: {}", ffmpeg_error_excerpt(err_text));
  if (!run->status.success()) {
    // A process that ended without an exit code is described by the text of its status.
    std::string code = run->status.code() ? std::to_string(*run->status.code()) : run->status.to_string();
    log::error(kDecoderTarget, "FFmpeg conversion failed (exit code: {}): {}", code, ffmpeg_error_excerpt(err_text));
    return Errf("FFmpeg conversion failed with exit code: {}. The file may be corrupted or in an unsupported format.",
                code);
  }
  struct stat st {};
  if (::stat(temp.c_str(), &st) != 0) {
    return Errf("FFmpeg output file not found: {}", platform::last_os_error_text());
  }
  // The file existed, empty, before FFmpeg started, so finding it proves nothing; only its size
  // shows that something was written.
  if (st.st_size == 0) return Err("FFmpeg produced an empty output file. The input may contain no audio.");
  // Exit status 0 is no proof: on a full disk FFmpeg 5.1 exits 0 with the
  // WAV cut short, which would give the import a shorter length.
  if (auto finished = check_finished_wav(temp, static_cast<std::uint64_t>(st.st_size)); !finished) {
    const std::string cause = ffmpeg_failure_cause(err_text);
    log::error(kDecoderTarget, "FFmpeg conversion did not finish its file: {}{}; stderr: {}", finished.error(), cause,
               ffmpeg_error_excerpt(err_text));
    return Errf("FFmpeg conversion did not write the whole file: {}{}", finished.error(), cause);
  }
  // A decode follows and reports its own progress, so a converted file sees 100 here and again at
  // the end of decoding.
  if (progress) progress(100, "FFmpeg conversion complete");
  log::info(kDecoderTarget, "FFmpeg conversion complete: {} bytes output", static_cast<long long>(st.st_size));
  return Ok();
}

// Each of these deleters carries the MediaLibrary whose function does the freeing, so the library
// has to outlive the object. The free functions want the address of a pointer and set it to null;
// here that is the deleter's own copy.
struct CodecDeleter {
  const MediaLibrary* av;
  void operator()(AVCodecContext* c) const { av->avcodec_free_context(&c); }
};
struct PacketDeleter {
  const MediaLibrary* av;
  void operator()(AVPacket* p) const { av->av_packet_free(&p); }
};
struct FrameDeleter {
  const MediaLibrary* av;
  void operator()(AVFrame* f) const { av->av_frame_free(&f); }
};
struct SwrDeleter {
  const MediaLibrary* av;
  void operator()(SwrContext* s) const { av->swr_free(&s); }
};

// Converts decoded blocks to interleaved 32-bit floats of the same layout
// and rate; rebuilt when a block's format or layout changes.
class FloatConverter {
 public:
  explicit FloatConverter(const MediaLibrary& av) : av_(av), swr_(nullptr, SwrDeleter{&av}) {}
  // Appends one block to `out`: 1024 stereo frames add 2048 floats. On failure `out` keeps the
  // length it had before the call.
  Status append(const AVFrame& frame, std::vector<float>& out) {
    const int channels = frame.ch_layout.nb_channels;
    // The resampler context is kept between blocks and built anew for the first one or when the
    // sample format, channel layout or rate differs from the last.
    if (!swr_ || format_ != frame.format || av_.av_channel_layout_compare(&layout_, &frame.ch_layout) != 0 ||
        rate_ != frame.sample_rate) {
      SwrContext* raw = nullptr;
      av_.av_channel_layout_uninit(&layout_);
      av_.av_channel_layout_copy(&layout_, &frame.ch_layout);
      int r = av_.swr_alloc_set_opts2(&raw, &layout_, AV_SAMPLE_FMT_FLT, frame.sample_rate, &layout_,
                                      static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
      if (r < 0) return Err(av_.error_text(r));
      // Ownership is taken before swr_init, so that the context is freed even if that call fails.
      swr_.reset(raw);
      if ((r = av_.swr_init(raw)) < 0) return Err(av_.error_text(r));
      format_ = frame.format;
      rate_ = frame.sample_rate;
    }
    const std::size_t at = out.size();
    // Room for the whole block is made first because swr_convert writes straight into the vector.
    // The pointer is taken after the resize, which may move the storage.
    out.resize(at + static_cast<std::size_t>(frame.nb_samples) * static_cast<std::size_t>(channels));
    // Interleaved output has a single plane, so one pointer is enough whatever the number of
    // channels.
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
    int n = av_.swr_convert(swr_.get(), &dst, frame.nb_samples,
                            const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    if (n < 0) {
      out.resize(at);
      return Err(av_.error_text(n));
    }
    // Cut back to the frames really written, so that no zeros from the resize are left behind as
    // audio.
    out.resize(at + static_cast<std::size_t>(n) * static_cast<std::size_t>(channels));
    return Ok();
  }
  // layout_ can own a channel map that the destructor frees; a copied struct would free it twice.
  FloatConverter(const FloatConverter&) = delete;
  FloatConverter& operator=(const FloatConverter&) = delete;
  ~FloatConverter() { av_.av_channel_layout_uninit(&layout_); }

 private:
  const MediaLibrary& av_;
  std::unique_ptr<SwrContext, SwrDeleter> swr_;
  AVChannelLayout layout_{};
  int format_ = -1;
  int rate_ = 0;
};

// Decodes the first audio track to its end. Without keep_samples the file is still decoded in
// full, but only the count and the duration are filled in and `samples` stays empty.
Result<DecodedAudio> decode_with_library(const fs::path& path, const DecodeProgress& progress, bool keep_samples) {
  auto opened = MediaInput::open_file(path);
  if (!opened) return Errf("Failed to open audio file '{}': {}", platform::path_text_lossy(path), opened.error());
  // Declared before the codec context, converter, packet and frame, and therefore destroyed after
  // them; they all use the library reached through it.
  MediaInput input = std::move(*opened);
  if (auto probed = input.probe(); !probed) return Errf("Failed to probe audio format: {}", probed.error());

  const MediaLibrary& av = input.library();
  AVStream* track = input.first_audio_track();
  if (!track) return Err("No audio track found in file");
  const AVCodecParameters* par = track->codecpar;
  if (par->sample_rate <= 0) return Err("Unknown sample rate");
  const auto sample_rate = static_cast<std::uint32_t>(par->sample_rate);
  // Never 0, as the duration is later divided by it. This is the container's claim, which the
  // first decoded block may replace.
  int channels = par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : 1;
  log::debug(kDecoderTarget, "Audio track: {}Hz, {} channels (from metadata)", sample_rate, channels);

  const AVCodec* codec = av.avcodec_find_decoder(par->codec_id);
  if (!codec) return Errf("Failed to create decoder: {}", av.error_text(AVERROR_DECODER_NOT_FOUND));
  std::unique_ptr<AVCodecContext, CodecDeleter> ctx(av.avcodec_alloc_context3(codec), CodecDeleter{&av});
  if (!ctx) return Errf("Failed to create decoder: {}", av.error_text(AVERROR(ENOMEM)));
  int r = av.avcodec_parameters_to_context(ctx.get(), par);
  if (r >= 0) {
    // Set before avcodec_open2, which reads the thread count while opening. With one thread the
    // codec adds no frame-threading delay.
    ctx->pkt_timebase = track->time_base;
    ctx->thread_count = 1;
    r = av.avcodec_open2(ctx.get(), codec, nullptr);
  }
  if (r < 0) return Errf("Failed to create decoder: {}", av.error_text(r));

  // Progress needs the length the container states.
  std::optional<std::uint64_t> expected;
  if (progress) {
    // Counted in samples over all channels, like sample_count: 48000 stereo frames make 96000. If
    // the container states no length, the only progress sent from here is the final 100.
    if (auto frames = input.stated_frame_count(*track)) expected = *frames * static_cast<std::uint64_t>(channels);
  }

  DecodedAudio result;
  result.sample_rate = sample_rate;
  FloatConverter converter(av);
  bool first_block = true;
  std::uint32_t last_sent = 0;
  std::unique_ptr<AVPacket, PacketDeleter> packet(av.av_packet_alloc(), PacketDeleter{&av});
  std::unique_ptr<AVFrame, FrameDeleter> frame(av.av_frame_alloc(), FrameDeleter{&av});
  if (!packet || !frame) return Err(av.error_text(AVERROR(ENOMEM)));

  // Counts one decoded block, stores it if samples are kept, and reports progress when it has
  // moved on far enough.
  auto take_block = [&](const AVFrame& block) {
    const int block_channels = block.ch_layout.nb_channels > 0 ? block.ch_layout.nb_channels : 1;
    if (first_block) {
      first_block = false;
      // The decoder's own output decides: a track stated as mono whose first block has two
      // channels is treated as stereo from here on.
      if (block_channels != channels) {
        log::info(kDecoderTarget, "Channel count corrected: metadata={} actual={} (using actual)", channels,
                  block_channels);
        channels = block_channels;
      }
      if (keep_samples && expected) result.samples.reserve(*expected);
    }
    result.sample_count += static_cast<std::uint64_t>(block.nb_samples) * static_cast<std::uint64_t>(block_channels);
    if (keep_samples) {
      if (auto converted = converter.append(block, result.samples); !converted) {
        log::warn(kDecoderTarget, "Error decoding packet: {}", converted.error());
      }
    }
    if (expected && *expected > 0) {
      double pct = static_cast<double>(result.sample_count) / static_cast<double>(*expected) * 100.0;
      // The clamp keeps the value within the range of uint32_t, as converting a larger double
      // would be undefined.
      auto whole = static_cast<std::uint32_t>(std::max(0.0, std::min(pct, 4e9)));
      // Steps of at least 10: after 12 the next report comes at 22 or later. A file longer than
      // its stated length runs past 100, and those values are not sent.
      if (whole >= last_sent + 10 && whole <= 100) {
        last_sent = whole;
        progress(whole, quorvel::format("Decoding audio: {}%", whole));
      }
    }
  };
  // Takes out every block that is ready, since one packet can yield none, one or several. EAGAIN
  // means the codec wants more input, EOF that it has been flushed. Another error ends only this
  // round, and the caller goes on with the next packet.
  auto drain = [&] {
    for (;;) {
      int got = av.avcodec_receive_frame(ctx.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
      if (got < 0) {
        log::warn(kDecoderTarget, "Error decoding packet: {}", av.error_text(got));
        return;
      }
      take_block(*frame);
      av.av_frame_unref(frame.get());
    }
  };

  for (;;) {
    r = av.av_read_frame(input.format(), packet.get());
    if (r < 0) {
      if (r != AVERROR_EOF) log::warn(kDecoderTarget, "Error reading packet: {}", av.error_text(r));
      // A read error ends the loop like the end of the file does, so what was decoded before it is
      // still returned.
      break;
    }
    if (packet->stream_index != track->index) {
      // Packets of other streams, such as cover art or video, are released too, as av_read_frame
      // hands over a new reference each time.
      av.av_packet_unref(packet.get());
      continue;
    }
    r = av.avcodec_send_packet(ctx.get(), packet.get());
    // The codec keeps its own reference to the data it accepted, so the packet can be reused at
    // once.
    av.av_packet_unref(packet.get());
    if (r < 0) {
      log::warn(kDecoderTarget, "Error decoding packet: {}", av.error_text(r));
      // The decoder may have refused a packet it is otherwise fine with.
      if (r == AVERROR(EAGAIN)) drain();
      continue;
    }
    drain();
  }
  // What the decoder still holds (a codec's delay).
  if (av.avcodec_send_packet(ctx.get(), nullptr) >= 0) drain();

  if (progress) progress(100, "Decoding complete");
  if (result.sample_count == 0) return Err("No audio samples decoded from file");
  result.channels = static_cast<std::uint16_t>(channels);
  // The integer division gives whole frames: 96000 samples in 2 channels are 48000 frames, which
  // at 48000 Hz last 1.0 s.
  result.duration_seconds = static_cast<double>(result.sample_count / static_cast<std::uint64_t>(channels)) /
                            static_cast<double>(sample_rate);
  log::info(kDecoderTarget, "Decoded {} samples ({:.2f}s) at {}Hz, {} channels", result.sample_count,
            result.duration_seconds, sample_rate, channels);
  return result;
}

}  // namespace

// Adds up packet durations in frames at the track's rate, without opening a decoder. A file whose
// track has no packets gives a length of 0 and no error.
Result<StoredAudio> measure_stored_audio(const fs::path& path) {
  MediaInput input = TRY(MediaInput::open_file(path));
  TRY(input.probe());
  const MediaLibrary& av = input.library();
  const AVStream* track = input.first_audio_track();
  if (!track) return Err("No audio track found in file");
  if (track->codecpar->sample_rate <= 0) return Err("Unknown sample rate");
  std::unique_ptr<AVPacket, PacketDeleter> packet(av.av_packet_alloc(), PacketDeleter{&av});
  if (!packet) return Err(av.error_text(AVERROR(ENOMEM)));
  const AVRational per_frame{1, track->codecpar->sample_rate};
  // A codec of fixed frames (AAC: 1024) decodes each packet to one frame,
  // whatever its timestamps say: in a file joined without re-encoding they
  // jump a little at each joint (the joiner places each part by its length
  // in whole milliseconds), which adds no audio.
  const std::int64_t frame_size = track->codecpar->frame_size;
  std::uint64_t held = 0;
  for (;;) {
    int r = av.av_read_frame(input.format(), packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return Errf("Failed to read the file: {}", av.error_text(r));
    const bool ours = packet->stream_index == track->index;
    // Copied out first, because av_packet_unref resets the packet's fields.
    const int flags = packet->flags;
    const std::int64_t duration = packet->duration;
    av.av_packet_unref(packet.get());
    if (!ours || (flags & AV_PKT_FLAG_DISCARD)) continue;
    // The demuxer marks a packet the file ends inside of.
    if (flags & AV_PKT_FLAG_CORRUPT) break;
    // Converts from the track's time base to frames: 20 units of 1/1000 s at 48000 Hz are 960
    // frames.
    std::int64_t frames = duration > 0 ? av.av_rescale_q(duration, track->time_base, per_frame) : 0;
    // With a frame size of 1024, a duration of 1070 counts as 1024, a shorter one of 600 stays
    // 600, and a missing one counts as a full 1024.
    if (frame_size > 0) frames = frames > 0 ? std::min(frames, frame_size) : frame_size;
    // Reached only for a codec without a fixed frame size; skipping such a packet would give a
    // length that is too short.
    if (frames <= 0) return Err("a packet of the file states no duration");
    held += static_cast<std::uint64_t>(frames);
  }
  return StoredAudio{held, static_cast<std::uint32_t>(track->codecpar->sample_rate)};
}

// Goes by the name alone and never opens the file: "talk.MKV" is converted, while the same content
// named "talk.mp4" goes straight to the library.
bool needs_ffmpeg_conversion(const fs::path& path) {
  auto ext = extension_text(path);
  if (!ext) return false;
  std::string lower = unicode::to_lower(*ext);
  return lower == "webm" || lower == "mkv" || lower == "wma";
}

Result<DecodedAudio> decode_audio_file(const fs::path& path, DecodeProgress progress, DecodeOptions options) {
  log::info(kDecoderTarget, "Decoding audio file: {}", platform::path_text_lossy(path));
  if (!needs_ffmpeg_conversion(path)) return decode_with_library(path, progress, options.keep_samples);

  // Dereferenced without a test, since needs_ffmpeg_conversion is true only for a path that has an
  // extension text.
  const std::string ext = *extension_text(path);
  log::info(kDecoderTarget, "Format requires ffmpeg pre-conversion: .{}", ext);
  auto ffmpeg = cached_ffmpeg_path();
  if (!ffmpeg) {
    return Errf(
        "FFmpeg not found. FFmpeg is required to decode .{} files. It will be downloaded automatically on next "
        "launch, or install it manually.",
        ext);
  }
  // A named local, so the file is removed on each way out: after a failed conversion and, on
  // success, once the decode below has returned.
  TempWav temp = TRY(TempWav::create(path));
  TRY(convert_with_ffmpeg(path, temp.path(), ext, progress, options.ffmpeg_limit, *ffmpeg));
  return decode_with_library(temp.path(), progress, options.keep_samples);
}

}  // namespace quorvel::audio
