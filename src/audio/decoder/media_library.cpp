#include "audio/decoder/media_library.h"

#include "base/no_destructor.h"
#include "base/shared_library.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
}

namespace quorvel::audio {

namespace {

std::string media_soname(const char* library, int major) { return std::string(library) + ".so." + std::to_string(major); }

}  // namespace

std::string MediaLibrary::error_text(int code) const {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

const MediaLibraryNames& default_media_library_names() {
  // Never destroyed: a decoder on a worker may still read them at exit.
  static const NoDestructor<MediaLibraryNames> names(MediaLibraryNames{
      media_soname("libavutil", LIBAVUTIL_VERSION_MAJOR),
      media_soname("libswresample", LIBSWRESAMPLE_VERSION_MAJOR),
      media_soname("libavcodec", LIBAVCODEC_VERSION_MAJOR),
      media_soname("libavformat", LIBAVFORMAT_VERSION_MAJOR),
  });
  return *names;
}

Result<MediaLibrary> open_media_library(const MediaLibraryNames& names) {
  constexpr std::string_view unavailable = "Media libraries are not available: ";
  // Each after the ones it depends on.
  auto avutil = TRY(SharedLibrary::open(names.avutil, unavailable));
  auto swresample = TRY(SharedLibrary::open(names.swresample, unavailable));
  auto avcodec = TRY(SharedLibrary::open(names.avcodec, unavailable));
  auto avformat = TRY(SharedLibrary::open(names.avformat, unavailable));
  MediaLibrary av;
#define QUORVEL_MEDIA_RESOLVE(library, name) av.name = TRY(library.function<decltype(av.name)>(#name));
  QUORVEL_MEDIA_FUNCTIONS(QUORVEL_MEDIA_RESOLVE)
#undef QUORVEL_MEDIA_RESOLVE
  return av;
}

Result<const MediaLibrary*> media_library() {
  static LoadOnce<MediaLibrary> once;
  return once.get([]() -> Result<MediaLibrary> {
    MediaLibrary opened = TRY(open_media_library(default_media_library_names()));
    // Our own log lines say what went wrong; the library's would only
    // repeat them on standard error.
    opened.av_log_set_level(AV_LOG_QUIET);
    return opened;
  });
}

}  // namespace quorvel::audio
