// Small status replies, written once as compact JSON and never read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace quorvel::stt_engine {

// The defaults are zero and false, so a value nobody has filled in still writes as a complete
// reply.
struct TranscriptionStatus {
  std::uint64_t chunks_in_queue = 0;
  bool is_processing = false;
  std::uint64_t last_activity_ms = 0;
};

struct SttEngineStatus {
  bool available = false;
  std::string reason;
};

// The pairing state of this device with the cloud service.
struct VorlisSyncStatus {
  // Starts as false with the three optional texts below unset, so a default value describes an
  // unpaired device.
  bool paired = false;
  std::optional<std::string> base_url;
  std::optional<std::string> tenant;
  std::optional<std::string> device_name;
  bool needs_repair = false;
};

// The strings are the JSON keys and stand apart from the member names: renaming a member leaves
// the output alone, while changing a string changes what the receiver sees. A new member is
// written only once it has an entry here.
constexpr auto json_record(json::Tag<TranscriptionStatus>) {
  using T = TranscriptionStatus;
  return json::record("TranscriptionStatus", json::field("chunks_in_queue", &T::chunks_in_queue),
                      json::field("is_processing", &T::is_processing),
                      json::field("last_activity_ms", &T::last_activity_ms));
}

constexpr auto json_record(json::Tag<SttEngineStatus>) {
  using T = SttEngineStatus;
  return json::record("SttEngineStatus", json::field("available", &T::available),
                      json::field("reason", &T::reason));
}

// The optional members use json::field, not the json::skip_if_none that TranscriptUpdate uses for
// its speaker.
constexpr auto json_record(json::Tag<VorlisSyncStatus>) {
  using T = VorlisSyncStatus;
  return json::record("VorlisSyncStatus", json::field("paired", &T::paired),
                      json::field("base_url", &T::base_url), json::field("tenant", &T::tenant),
                      json::field("device_name", &T::device_name),
                      json::field("needs_repair", &T::needs_repair));
}

std::string write_transcription_status(const TranscriptionStatus& status);
std::string write_stt_engine_status(const SttEngineStatus& status);
std::string write_vorlis_sync_status(const VorlisSyncStatus& status);

}  // namespace quorvel::stt_engine
