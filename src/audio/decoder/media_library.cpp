/*
 * Loads the four media libraries by name and fills a table of function pointers from them.
 * MediaLibrary::open opens the files first and then resolves one pointer per entry of the header's
 * function list. The lazy object at the end supplies the file names and start_media, which uses
 * the filled table to silence the library's logging.
 */
#include "audio/decoder/media_library.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
}

namespace quorvel::audio {

namespace {

Status start_media(const MediaLibrary& av) {
  // Our own log lines say what went wrong; the library's would only repeat
  // them on standard error.
  av.av_log_set_level(AV_LOG_QUIET);
  return Ok();
}

}  // namespace

std::string MediaLibrary::error_text(int code) const {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

Result<MediaLibrary> MediaLibrary::open(const MediaLibraryNames& names) {
  constexpr std::string_view unavailable = "Media libraries are not available: ";
  // Each after the ones it depends on.
  auto avutil = TRY(SharedLibrary::open(names.avutil, unavailable));
  auto swresample = TRY(SharedLibrary::open(names.swresample, unavailable));
  auto avcodec = TRY(SharedLibrary::open(names.avcodec, unavailable));
  auto avformat = TRY(SharedLibrary::open(names.avformat, unavailable));
  MediaLibrary av;
// The list's library argument names one of the four locals above, so their names must match it.
// The first symbol that cannot be resolved leaves open through TRY with that error.
#define QUORVEL_MEDIA_RESOLVE(library, name) av.name = TRY(library.function<decltype(av.name)>(#name));
  QUORVEL_MEDIA_FUNCTIONS(QUORVEL_MEDIA_RESOLVE)
#undef QUORVEL_MEDIA_RESOLVE
  return av;
}

constinit LazyLibrary<MediaLibrary, MediaLibraryNames> media_library{
    {"libavutil.so." QUORVEL_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
     "libswresample.so." QUORVEL_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
     "libavcodec.so." QUORVEL_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
     "libavformat.so." QUORVEL_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)},
    start_media};

}  // namespace quorvel::audio
