// The media libraries (libavformat, libavcodec, libavutil, libswresample),
// loaded with dlopen when the first file is probed or decoded rather than
// when the program starts: they and what they pull in are well over a
// hundred shared objects that start-up would otherwise map and relocate
// for nothing.
//
//   const MediaLibrary& av = *TRY(media_library());
//   av.avformat_open_input(&ctx, name, nullptr, nullptr);
#pragma once

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include "base/shared_library.h"

namespace quorvel::audio {

// X(library, function): every function the decoder layer calls.
#define QUORVEL_MEDIA_FUNCTIONS(X)                  \
  X(avutil, av_strerror)                            \
  X(avutil, av_log_set_level)                       \
  X(avutil, av_malloc)                              \
  X(avutil, av_free)                                \
  X(avutil, av_freep)                               \
  X(avutil, av_strdup)                              \
  X(avutil, av_rescale_q)                           \
  X(avutil, av_frame_alloc)                         \
  X(avutil, av_frame_free)                          \
  X(avutil, av_frame_unref)                         \
  X(avutil, av_channel_layout_compare)              \
  X(avutil, av_channel_layout_copy)                 \
  X(avutil, av_channel_layout_uninit)               \
  X(swresample, swr_alloc_set_opts2)                \
  X(swresample, swr_init)                           \
  X(swresample, swr_convert)                        \
  X(swresample, swr_free)                           \
  X(avcodec, avcodec_find_decoder)                  \
  X(avcodec, avcodec_alloc_context3)                \
  X(avcodec, avcodec_free_context)                  \
  X(avcodec, avcodec_parameters_to_context)         \
  X(avcodec, avcodec_open2)                         \
  X(avcodec, avcodec_send_packet)                   \
  X(avcodec, avcodec_receive_frame)                 \
  X(avcodec, av_packet_alloc)                       \
  X(avcodec, av_packet_free)                        \
  X(avcodec, av_packet_unref)                       \
  X(avformat, avio_alloc_context)                   \
  X(avformat, avio_context_free)                    \
  X(avformat, avformat_alloc_context)               \
  X(avformat, avformat_open_input)                  \
  X(avformat, avformat_find_stream_info)            \
  X(avformat, avformat_close_input)                 \
  X(avformat, av_read_frame)

// The file names the libraries are loaded by.
struct MediaLibraryNames {
  const char* avutil;
  const char* swresample;
  const char* avcodec;
  const char* avformat;
};

struct MediaLibrary {
#define QUORVEL_MEDIA_ENTRY(library, name) decltype(&::name) name = nullptr;
  QUORVEL_MEDIA_FUNCTIONS(QUORVEL_MEDIA_ENTRY)
#undef QUORVEL_MEDIA_ENTRY

  // Opens the named libraries and resolves every entry, each from its own;
  // on failure, "Media libraries are not available: " and the loader's
  // reason. A library once opened stays loaded for the life of the
  // process, also after a failed load.
  static Result<MediaLibrary> open(const MediaLibraryNames& names);

  // The text of a library error code (av_strerror).
  std::string error_text(int code) const;
};

// The libraries by the sonames of the versions whose headers the program
// was built with, with their own log lines silenced once loaded.
extern LazyLibrary<MediaLibrary, MediaLibraryNames> media_library;

}  // namespace quorvel::audio
