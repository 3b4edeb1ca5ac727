#include "audio/decoder/media_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "platform/os_error.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {

// The demuxers of the containers we decode. Others are refused, among them
// the playlist formats that would fetch other files or addresses named
// inside a file.
constexpr const char* kAllowedFormats = "mov,wav,ogg,mp3,flac,aac,matroska";

int read_packet(void* opaque, std::uint8_t* buf, int size) {
  int fd = *static_cast<int*>(opaque);
  for (;;) {
    ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

}  // namespace

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

Result<MediaInput> MediaInput::open_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(platform::last_os_error_text());
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return MediaInput(fd, ec ? path : absolute);
}

MediaInput::MediaInput(MediaInput&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), io_(other.io_), format_(other.format_) {
  other.fd_ = -1;
  other.io_ = nullptr;
  if (io_) io_->opaque = &fd_;
  other.format_ = nullptr;
}

MediaInput::~MediaInput() {
  if (format_) avformat_close_input(&format_);
  if (io_) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (fd_ >= 0) ::close(fd_);
}

Status MediaInput::probe() {
  // Our own log lines say what went wrong; the library's would only repeat
  // them on standard error.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kMediaBufferSize));
  if (!buffer) return Err(av_error_text(AVERROR(ENOMEM)));
  // The context reads through a pointer to fd_ (a move re-points it).
  io_ = avio_alloc_context(buffer, kMediaBufferSize, 0, &fd_, &read_packet, nullptr, &seek);
  if (!io_) {
    av_free(buffer);
    return Err(av_error_text(AVERROR(ENOMEM)));
  }
  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) return Err(av_error_text(AVERROR(ENOMEM)));
  ctx->pb = io_;
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  ctx->format_whitelist = av_strdup(kAllowedFormats);
  ctx->protocol_whitelist = av_strdup("file");
  // The name carries the extension the probe weighs; it is never opened.
  int r = avformat_open_input(&ctx, path_.c_str(), nullptr, nullptr);
  if (r < 0) return Err(av_error_text(r));  // ctx is freed on failure
  format_ = ctx;
  // Some demuxers (MP3, FLAC) learn the rate and the layout only from the
  // first packets.
  if ((r = avformat_find_stream_info(format_, nullptr)) < 0) return Err(av_error_text(r));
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

std::optional<std::uint64_t> stated_frame_count(const AVFormatContext& format, const AVStream& track) {
  // A length guessed from the bit rate is no stated one.
  if (format.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
  if (track.duration == AV_NOPTS_VALUE || track.duration <= 0 || track.codecpar->sample_rate <= 0) {
    return std::nullopt;
  }
  std::int64_t frames = av_rescale_q(track.duration, track.time_base, AVRational{1, track.codecpar->sample_rate});
  if (frames <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(frames);
}

}  // namespace quorvel::audio
