#include "audio/decoder/media_library.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
}

namespace quorvel::audio {

namespace {

std::string media_soname(const char* library, int major) { return std::string(library) + ".so." + std::to_string(major); }

std::string media_loader_error() {
  const char* why = dlerror();
  return std::string("Media libraries are not available: ") + (why ? why : "unknown error");
}

}  // namespace

std::string MediaLibrary::error_text(int code) const {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

const MediaLibraryNames& default_media_library_names() {
  static const MediaLibraryNames names{
      media_soname("libavutil", LIBAVUTIL_VERSION_MAJOR),
      media_soname("libswresample", LIBSWRESAMPLE_VERSION_MAJOR),
      media_soname("libavcodec", LIBAVCODEC_VERSION_MAJOR),
      media_soname("libavformat", LIBAVFORMAT_VERSION_MAJOR),
  };
  return names;
}

Result<MediaLibrary> open_media_library(const MediaLibraryNames& names) {
  struct Handles {
    void* avutil = nullptr;
    void* swresample = nullptr;
    void* avcodec = nullptr;
    void* avformat = nullptr;
    bool keep = false;
    ~Handles() {
      if (keep) return;
      for (void* h : {avformat, avcodec, swresample, avutil})
        if (h != nullptr) dlclose(h);
    }
  } handles;
  // Each after the ones it depends on.
  const std::array<std::pair<const std::string*, void**>, 4> order{{
      {&names.avutil, &handles.avutil},
      {&names.swresample, &handles.swresample},
      {&names.avcodec, &handles.avcodec},
      {&names.avformat, &handles.avformat},
  }};
  for (const auto& [name, handle] : order) {
    dlerror();
    *handle = dlopen(name->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (*handle == nullptr) return Err(media_loader_error());
  }
  MediaLibrary av;
#define QUORVEL_MEDIA_RESOLVE(library, name)                                          \
  dlerror();                                                                          \
  av.name = reinterpret_cast<decltype(av.name)>(dlsym(handles.library, #name));       \
  if (av.name == nullptr) return Err(media_loader_error());
  QUORVEL_MEDIA_FUNCTIONS(QUORVEL_MEDIA_RESOLVE)
#undef QUORVEL_MEDIA_RESOLVE
  handles.keep = true;
  return av;
}

Result<const MediaLibrary*> media_library() {
  static std::atomic<const MediaLibrary*> loaded{nullptr};
  if (const MediaLibrary* av = loaded.load(std::memory_order_acquire)) return av;
  static std::mutex mutex;
  static std::optional<MediaLibrary> library;
  std::lock_guard guard(mutex);
  if (!library) {
    MediaLibrary opened = TRY(open_media_library(default_media_library_names()));
    // Our own log lines say what went wrong; the library's would only
    // repeat them on standard error.
    opened.av_log_set_level(AV_LOG_QUIET);
    library = opened;
    loaded.store(&*library, std::memory_order_release);
  }
  return &*library;
}

}  // namespace quorvel::audio
