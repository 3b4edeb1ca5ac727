// What the next live transcription session should know before any audio:
// the context terms for recognition and the calendar meeting linked to the
// recording. The front end sets them; the session (or the engine, when the
// device is not paired) takes them out once, so they never reach a later
// recording.
//
//   auto config = build_session_config(take_session_context(), hints);
//   ws.send_text(json::to_text(config));
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"

namespace quorvel::stt_engine {

// Never stored empty: a context without terms and without an id leaves the
// slot empty instead.
struct SessionContext {
  std::vector<std::string> context_terms;        // trimmed, distinct ignoring case, at most 64
  std::optional<std::string> client_meeting_id;  // trimmed, never empty
  bool operator==(const SessionContext&) const = default;
};

// The process-wide slot; empty at start, never persisted.
struct SessionContextSlot {
  std::mutex mutex;
  std::optional<SessionContext> context;
};
inline SessionContextSlot SESSION_CONTEXT;

// Replaces the slot's content with the cleaned values (or empties it when
// nothing usable is left); calls never merge.
void stt_set_session_context(const std::vector<std::string>& context_terms, const std::string& client_meeting_id);

// The slot's content; the slot is empty afterwards.
std::optional<SessionContext> take_session_context();

// The relay's session config: "client_meeting_id", "context_terms" and
// "language_hints", each only when it has something; {} when nothing.
json::Value build_session_config(std::optional<SessionContext> context,
                                 const std::vector<std::string>& language_hints);

}  // namespace quorvel::stt_engine
