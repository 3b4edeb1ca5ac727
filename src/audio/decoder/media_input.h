// An audio file opened for FFmpeg's demuxers through our own 64 KiB buffered
// stream over a file descriptor, so nothing but the one file is ever read:
// the path is only the name (and the extension the format hint) of the
// probe, and only the demuxers of the supported containers may answer it.
//
// Only a regular file is opened (a pipe or a device would never end), and
// the probe is bounded in the bytes it reads and the time it takes, so a
// file the demuxers cannot make sense of is refused instead of read whole.
//
//   auto input = TRY(MediaInput::open_file(path));   // system error text
//   TRY(input.probe());                               // library error text
//                                                     (header, track list, first packets)
//   const AVStream* track = input.first_audio_track(); // null: none
//
// The probe loads the media libraries (media_library.h) on first use; a
// missing one fails it with the loader's reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/regular_file.h"

struct AVFormatContext;
struct AVIOContext;
struct AVStream;

namespace quorvel::audio {

struct MediaLibrary;

inline constexpr int kMediaBufferSize = 64 * 1024;

// The bounds of one probe (open, header, track list, first packets).
struct MediaProbeLimits {
  // The demuxers' own bounds: bytes of packets and stream time they look at.
  std::int64_t probe_size = 5'000'000;
  std::chrono::microseconds analyze_duration{5'000'000};
  // Everything the probe reads from the file, headers and tags included;
  // past it the probe fails, whatever the demuxer would still want.
  std::uint64_t read_limit = 16ULL << 20;
  std::chrono::milliseconds time_limit{10'000};
};
const MediaProbeLimits& media_probe_limits();
// For tests; not while a probe runs.
void set_media_probe_limits(MediaProbeLimits limits);

class MediaInput {
 public:
  static Result<MediaInput> open_file(const std::filesystem::path& path);

  MediaInput(MediaInput&& other) noexcept;
  MediaInput& operator=(MediaInput&&) = delete;
  MediaInput(const MediaInput&) = delete;
  ~MediaInput();

  // Reads the container's header and track list (no decoding), within
  // media_probe_limits(); the limits end with the probe.
  Status probe();
  AVFormatContext* format() const { return format_; }
  // The first track that is audio with a known codec.
  AVStream* first_audio_track() const;
  // The libraries the probe loaded (after a successful probe).
  const MediaLibrary& library() const { return *av_; }
  // The number of frames the container states for the track, in the
  // track's sample rate; none when it states no length or the length is
  // only an estimate from the bit rate.
  std::optional<std::uint64_t> stated_frame_count(const AVStream& track) const;

 private:
  MediaInput(platform::RegularFile file, std::filesystem::path path) : file_(std::move(file)), path_(std::move(path)) {}
  static int read_packet(void* opaque, std::uint8_t* buf, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
  static int interrupted(void* opaque);
  // Whether a bound of the running probe is passed; records which one.
  bool past_probe_bounds();

  enum class Overrun { none, read_limit, time_limit };
  platform::RegularFile file_;
  // While probing: the bounds, the bytes read so far, and which bound ended it.
  bool probing_ = false;
  MediaProbeLimits limits_{};
  std::chrono::steady_clock::time_point probe_deadline_{};
  std::uint64_t probe_read_ = 0;
  Overrun overrun_ = Overrun::none;
  std::filesystem::path path_;
  const MediaLibrary* av_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
};

}  // namespace quorvel::audio
