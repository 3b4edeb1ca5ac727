// An audio file opened for FFmpeg's demuxers through our own 64 KiB buffered
// stream over a file descriptor, so nothing but the one file is ever read:
// the path is only the name (and the extension the format hint) of the
// probe, and only the demuxers of the supported containers may answer it.
//
//   auto input = TRY(MediaInput::open_file(path));   // system error text
//   TRY(input.probe());                               // library error text
//                                                     (header, track list, first packets)
//   const AVStream* track = input.first_audio_track(); // null: none
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

struct AVFormatContext;
struct AVIOContext;
struct AVStream;

namespace quorvel::audio {

inline constexpr int kMediaBufferSize = 64 * 1024;

// The text of a library error code (av_strerror).
std::string av_error_text(int code);

class MediaInput {
 public:
  static Result<MediaInput> open_file(const std::filesystem::path& path);

  MediaInput(MediaInput&& other) noexcept;
  MediaInput& operator=(MediaInput&&) = delete;
  MediaInput(const MediaInput&) = delete;
  ~MediaInput();

  // Reads the container's header and track list (no decoding).
  Status probe();
  AVFormatContext* format() const { return format_; }
  // The first track that is audio with a known codec.
  AVStream* first_audio_track() const;

 private:
  MediaInput(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
};

// The number of frames the container states for the track, in the track's
// sample rate; none when it states no length or the length is only an
// estimate from the bit rate.
std::optional<std::uint64_t> stated_frame_count(const AVFormatContext& format, const AVStream& track);

}  // namespace quorvel::audio
