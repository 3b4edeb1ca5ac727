#include "summary/inferred_context.h"

#include <utility>

#include <chrono>

#include "base/log.h"
#include "base/time.h"
#include "base/unicode.h"
#include "database/models.h"
#include "json/json.h"

namespace quorvel::summary {
namespace {

constexpr std::string_view kInferredContextTarget = "app_lib::summary::inference";

bool is_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The member's text, or "" when it is absent or no string.
std::string_view string_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? std::string_view(value->as_string()) : std::string_view();
}

}  // namespace

std::unique_lock<std::mutex> lock_inferred_context() {
  static std::mutex mutex;
  return std::unique_lock<std::mutex>(mutex);
}

std::string inferred_time_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return time::format_utc_whole_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Result<std::optional<std::string>> read_inferred_context_text(const database::Pool& pool,
                                                              std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return Errf("database error: {}", conn.error().text());
  auto row = (*conn)->query_optional<std::optional<std::string>>(
      "SELECT inferred_context FROM meetings WHERE id = ?", meeting_id);
  if (!row) return Errf("database error: {}", row.error().text());
  if (!*row) return Errf("meeting not found: {}", meeting_id);
  return std::move(**row);
}

Result<std::optional<InferredDoc>> read_inferred_context(const database::Pool& pool, std::string_view meeting_id) {
  const std::optional<std::string> text = TRY(read_inferred_context_text(pool, meeting_id));
  if (!text) return std::optional<InferredDoc>{};
  auto doc = inferred_doc_from_json(*text);
  if (!doc) {
    log::warn(kInferredContextTarget, "inference: corrupt inferred_context for {} ({}) — treating as absent",
              meeting_id, doc.error());
    return std::optional<InferredDoc>{};
  }
  return std::optional<InferredDoc>(std::move(*doc));
}

// The record writer cannot fail, so there is no serialisation error to report.
Status write_inferred_context(const database::Pool& pool, std::string_view meeting_id, const InferredDoc& doc) {
  const std::string text = serialize_inferred_doc(doc);
  auto conn = pool.acquire();
  if (!conn) return Errf("database error: {}", conn.error().text());
  auto changed = (*conn)->execute("UPDATE meetings SET inferred_context = ?, updated_at = ? WHERE id = ?", text,
                                  database::DateTimeUtc::now(), meeting_id);
  if (!changed) return Errf("database error: {}", changed.error().text());
  if (*changed == 0) return Errf("meeting not found: {}", meeting_id);
  return Ok();
}

SpeakerNames parse_speaker_names(const std::optional<std::string>& text) {
  if (!text) return {};
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return {};
  SpeakerNames names;
  for (const auto& [label, name] : value->as_object()) {
    if (!name.is_string()) return {};
    names.emplace(label, name.as_string());
  }
  return names;
}

std::string speaker_display_name(std::string_view label, const SpeakerNames& names) {
  if (auto found = names.find(std::string(label)); found != names.end()) return found->second;
  if (is_ascii_digits(label)) return fmt::format("S{}", label);
  return std::string(label);
}

json::Array collect_accepted_insights(const std::optional<std::string>& text) {
  json::Array out;
  if (!text) return out;
  auto value = json::parse(*text);
  if (!value) return out;
  const json::Value* insights = value->find("accepted_insights");
  if (insights == nullptr || !insights->is_array()) return out;
  for (const json::Value& element : insights->as_array()) {
    if (out.size() >= kMaxAcceptedInsights) break;
    std::string_view type = string_member(element, "type");
    std::string_view insight = unicode::trim(string_member(element, "text"));
    std::string_view quote = unicode::trim(string_member(element, "evidence_quote"));
    if ((type != "meeting_decision" && type != "meeting_action_item") || insight.empty() || quote.empty()) continue;
    out.emplace_back(json::Object{{"evidence_quote", json::Value(quote)},
                                  {"text", json::Value(insight)},
                                  {"type", json::Value(type)}});
  }
  return out;
}

}  // namespace quorvel::summary
