// The sound server's client library (libpulse), loaded with dlopen by the
// first connection rather than linked: it and the D-Bus and system
// libraries it pulls in would otherwise be mapped by every start-up,
// though a recording or a device list is what first needs them.
//
//   const PulseLibrary& pulse = *TRY(pulse_library());
//   pa_threaded_mainloop* loop = pulse.pa_threaded_mainloop_new();
#pragma once

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include "base/shared_library.h"

namespace quorvel::platform {

#define QUORVEL_PULSE_FUNCTIONS(X)     \
  X(pa_strerror)                       \
  X(pa_rtclock_now)                    \
  X(pa_frame_size)                     \
  X(pa_usec_to_bytes)                  \
  X(pa_sample_spec_valid)              \
  X(pa_threaded_mainloop_new)          \
  X(pa_threaded_mainloop_free)         \
  X(pa_threaded_mainloop_set_name)     \
  X(pa_threaded_mainloop_start)        \
  X(pa_threaded_mainloop_stop)         \
  X(pa_threaded_mainloop_lock)         \
  X(pa_threaded_mainloop_unlock)       \
  X(pa_threaded_mainloop_wait)         \
  X(pa_threaded_mainloop_signal)       \
  X(pa_threaded_mainloop_get_api)      \
  X(pa_context_new)                    \
  X(pa_context_unref)                  \
  X(pa_context_connect)                \
  X(pa_context_disconnect)             \
  X(pa_context_get_state)              \
  X(pa_context_errno)                  \
  X(pa_context_set_state_callback)     \
  X(pa_context_rttime_new)             \
  X(pa_context_get_server_info)        \
  X(pa_context_get_sink_info_list)     \
  X(pa_context_get_source_info_list)   \
  X(pa_context_get_source_output_info) \
  X(pa_stream_new)                     \
  X(pa_stream_unref)                   \
  X(pa_stream_connect_record)          \
  X(pa_stream_disconnect)              \
  X(pa_stream_get_state)               \
  X(pa_stream_get_context)             \
  X(pa_stream_get_index)               \
  X(pa_stream_set_state_callback)      \
  X(pa_stream_set_read_callback)       \
  X(pa_stream_cork)                    \
  X(pa_stream_peek)                    \
  X(pa_stream_drop)                    \
  X(pa_stream_update_timing_info)      \
  X(pa_stream_get_timing_info)         \
  X(pa_stream_get_buffer_attr)         \
  X(pa_stream_readable_size)           \
  X(pa_stream_set_suspended_callback)  \
  X(pa_stream_is_suspended)            \
  X(pa_operation_get_state)            \
  X(pa_operation_cancel)               \
  X(pa_operation_unref)

struct PulseLibrary {
  QUORVEL_LIBRARY_TABLE(PulseLibrary, QUORVEL_PULSE_FUNCTIONS)
};

// libpulse; on failure, "the sound server's library is not available: "
// and the loader's reason.
extern LazyLibrary<PulseLibrary> pulse_library;

// The table, for code that runs only once pulse_library() has succeeded
// (see LazyLibrary::loaded()).
inline const PulseLibrary& pa() { return pulse_library.loaded(); }

}  // namespace quorvel::platform
