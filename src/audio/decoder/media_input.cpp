#include "audio/decoder/media_input.h"

#include <cerrno>

#include "audio/decoder/media_library.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {

// The demuxers of the containers we decode. Others are refused, among them
// the playlist formats that would fetch other files or addresses named
// inside a file.
constexpr const char* kAllowedFormats = "mov,wav,ogg,mp3,flac,aac,matroska";

MediaProbeLimits& limits_slot() {
  static MediaProbeLimits limits;
  return limits;
}

}  // namespace

const MediaProbeLimits& media_probe_limits() { return limits_slot(); }
void set_media_probe_limits(MediaProbeLimits limits) { limits_slot() = limits; }

int MediaInput::read_packet(void* opaque, std::uint8_t* buf, int size) {
  auto* self = static_cast<MediaInput*>(opaque);
  if (self->probing_ && self->past_probe_bounds()) return AVERROR_EXIT;
  auto got = self->file_.read_some(buf, static_cast<std::size_t>(size));
  if (!got) return AVERROR(got.error().value());
  if (*got == 0) return AVERROR_EOF;
  self->probe_read_ += *got;
  return static_cast<int>(*got);
}

std::int64_t MediaInput::seek(void* opaque, std::int64_t offset, int whence) {
  platform::RegularFile& file = static_cast<MediaInput*>(opaque)->file_;
  auto at = whence & AVSEEK_SIZE ? file.size() : file.seek(offset, whence & ~AVSEEK_FORCE);
  return at ? static_cast<std::int64_t>(*at) : AVERROR(at.error().value());
}

int MediaInput::interrupted(void* opaque) {
  auto* self = static_cast<MediaInput*>(opaque);
  return self->probing_ && self->past_probe_bounds() ? 1 : 0;
}

bool MediaInput::past_probe_bounds() {
  if (overrun_ != Overrun::none) return true;
  if (probe_read_ > limits_.read_limit) {
    overrun_ = Overrun::read_limit;
  } else if (std::chrono::steady_clock::now() >= probe_deadline_) {
    overrun_ = Overrun::time_limit;
  }
  return overrun_ != Overrun::none;
}

Result<MediaInput> MediaInput::open_file(const fs::path& path) {
  auto file = platform::RegularFile::open(path);
  if (!file) {
    if (file.error().kind == platform::FileReadError::Kind::not_regular) return Err("not a regular file");
    return Err(std::move(file.error().reason));
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return MediaInput(std::move(*file), ec ? path : absolute);
}

MediaInput::MediaInput(MediaInput&& other) noexcept
    : file_(std::move(other.file_)),
      probing_(other.probing_),
      limits_(other.limits_),
      probe_deadline_(other.probe_deadline_),
      probe_read_(other.probe_read_),
      overrun_(other.overrun_),
      path_(std::move(other.path_)),
      av_(other.av_),
      io_(other.io_),
      format_(other.format_) {
  other.io_ = nullptr;
  other.format_ = nullptr;
  // The library's callbacks reach the object through these.
  if (io_) io_->opaque = this;
  if (format_) format_->interrupt_callback.opaque = this;
}

MediaInput::~MediaInput() {
  if (format_) av_->avformat_close_input(&format_);
  if (io_) {
    av_->av_freep(&io_->buffer);
    av_->avio_context_free(&io_);
  }
}

Status MediaInput::probe() {
  av_ = TRY(media_library());
  const MediaLibrary& av = *av_;
  auto* buffer = static_cast<unsigned char*>(av.av_malloc(kMediaBufferSize));
  if (!buffer) return Err(av.error_text(AVERROR(ENOMEM)));
  // The context reads through a pointer to this object (a move re-points it).
  io_ = av.avio_alloc_context(buffer, kMediaBufferSize, 0, this, &read_packet, nullptr, &seek);
  if (!io_) {
    av.av_free(buffer);
    return Err(av.error_text(AVERROR(ENOMEM)));
  }
  AVFormatContext* ctx = av.avformat_alloc_context();
  if (!ctx) return Err(av.error_text(AVERROR(ENOMEM)));
  ctx->pb = io_;
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  ctx->format_whitelist = av.av_strdup(kAllowedFormats);
  ctx->protocol_whitelist = av.av_strdup("file");
  // A demuxer that finds no frame (a file of zeros, say) would read on to
  // the end, holding what it read: every read counts against the probe's
  // bounds, which end with the probe.
  limits_ = media_probe_limits();
  ctx->probesize = limits_.probe_size;
  ctx->max_analyze_duration = limits_.analyze_duration.count();
  ctx->interrupt_callback = AVIOInterruptCB{&MediaInput::interrupted, this};
  probing_ = true;
  probe_read_ = 0;
  overrun_ = Overrun::none;
  probe_deadline_ = std::chrono::steady_clock::now() + limits_.time_limit;
  struct EndProbe {
    bool& probing;
    ~EndProbe() { probing = false; }
  } end_probe{probing_};
  auto failure = [this, &av](int code) -> Status {
    switch (overrun_) {
      case Overrun::read_limit:
        return Errf("the probe read more than {} bytes without finding the audio", limits_.read_limit);
      case Overrun::time_limit:
        return Errf("the probe took longer than {} ms", limits_.time_limit.count());
      case Overrun::none:
        break;
    }
    return Err(av.error_text(code));
  };
  // The name carries the extension the probe weighs; it is never opened.
  int r = av.avformat_open_input(&ctx, path_.c_str(), nullptr, nullptr);
  if (r < 0 || overrun_ != Overrun::none) {
    if (r >= 0) av.avformat_close_input(&ctx);
    return failure(r);  // ctx is freed on failure
  }
  format_ = ctx;
  // Some demuxers (MP3, FLAC) learn the rate and the layout only from the
  // first packets.
  r = av.avformat_find_stream_info(format_, nullptr);
  if (r < 0 || overrun_ != Overrun::none) return failure(r);
  return Ok();
}

AVStream* MediaInput::first_audio_track() const {
  if (!format_) return nullptr;
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    AVStream* st = format_->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && st->codecpar->codec_id != AV_CODEC_ID_NONE) return st;
  }
  return nullptr;
}

std::optional<std::uint64_t> MediaInput::stated_frame_count(const AVStream& track) const {
  // A length guessed from the bit rate is no stated one.
  if (format_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
  if (track.duration == AV_NOPTS_VALUE || track.duration <= 0 || track.codecpar->sample_rate <= 0) {
    return std::nullopt;
  }
  std::int64_t frames = av_->av_rescale_q(track.duration, track.time_base, AVRational{1, track.codecpar->sample_rate});
  if (frames <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(frames);
}

}  // namespace quorvel::audio
