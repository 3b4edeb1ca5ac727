/*
 * Hands the context of the next recording from its setter to the session that uses it, through one
 * mutex-guarded slot. Setting replaces the content, taking empties it, and the taken context is
 * then turned into the relay's config together with the language hints.
 */
#include "stt_engine/session_context.h"

#include <utility>

#include "base/unicode.h"
#include "records/meeting_data_records.h"

namespace quorvel::stt_engine {

namespace {

json::Value string_array(const std::vector<std::string>& texts) {
  json::Array array;
  for (const auto& text : texts) array.emplace_back(text);
  return array;
}

}  // namespace

void stt_set_session_context(const std::vector<std::string>& context_terms, const std::string& client_meeting_id) {
  SessionContext context{.context_terms = api::collect_context_terms(context_terms), .client_meeting_id = {}};
  if (auto id = unicode::trim(client_meeting_id); !id.empty()) context.client_meeting_id = std::string(id);
  std::optional<SessionContext> next;
  // Blank terms and a blank id leave `next` empty, so storing it below also clears an earlier
  // context.
  if (!context.context_terms.empty() || context.client_meeting_id) next = std::move(context);
  std::lock_guard lock(SESSION_CONTEXT.mutex);
  SESSION_CONTEXT.context = std::move(next);
}

std::optional<SessionContext> take_session_context() {
  std::lock_guard lock(SESSION_CONTEXT.mutex);
  // Reading and clearing happen under one lock, so two callers cannot both get the same context.
  return std::exchange(SESSION_CONTEXT.context, std::nullopt);
}

json::Value build_session_config(std::optional<SessionContext> context,
                                 const std::vector<std::string>& language_hints) {
  json::Object config;
  if (!language_hints.empty()) config.insert_or_assign("language_hints", string_array(language_hints));
  if (context) {
    if (!context->context_terms.empty()) config.insert_or_assign("context_terms", string_array(context->context_terms));
    if (context->client_meeting_id) config.insert_or_assign("client_meeting_id", *context->client_meeting_id);
  }
  return config;
}

}  // namespace quorvel::stt_engine
