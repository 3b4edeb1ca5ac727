/*
 * Gives sample formats and stream configurations their log text and byte sizes, and keeps the one
 * set of audio hosts the process shares. That set is made on first demand and can be swapped at
 * run time, with one mutex guarding both paths.
 */
#include "platform/audio_host.h"

#include <mutex>

#include "base/format.h"
#include "platform/audio_host_pulse.h"

namespace quorvel::platform {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

std::size_t sample_format_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  // Reached only by a value outside the enumerators; InputBuffer::frames() checks for the
  // resulting zero frame size before it divides.
  return 0;
}

std::string describe(const StreamConfig& config) {
  std::string buffer =
      config.buffer_size ? quorvel::format("buffer size {}-{} frames", config.buffer_size->min, config.buffer_size->max)
                         : std::string("default buffer size");
  return quorvel::format("{} channels, {} Hz, {}, {}", config.channels, config.sample_rate,
                         sample_format_name(config.sample_format), buffer);
}

namespace {

std::mutex hosts_mutex;
std::shared_ptr<AudioHosts> current_hosts;

}  // namespace

std::shared_ptr<AudioHosts> audio_hosts() {
  std::lock_guard lock(hosts_mutex);
  // Testing and filling under the lock gives simultaneous first callers the same set; a null
  // installed by set_audio_hosts is refilled here too.
  if (!current_hosts) current_hosts = pulse_audio_hosts();
  return current_hosts;
}

std::shared_ptr<AudioHosts> set_audio_hosts(std::shared_ptr<AudioHosts> hosts) {
  std::lock_guard lock(hosts_mutex);
  // Null if no set was made yet. Returning the old set means its last reference is never dropped
  // under the lock.
  auto previous = std::move(current_hosts);
  current_hosts = std::move(hosts);
  return previous;
}

}  // namespace quorvel::platform
