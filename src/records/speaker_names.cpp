/*
 * Turns the speaker_names column into a lookup map and picks the text shown for a label, so a
 * missing or malformed column simply leaves the label rules to decide.
 */
#include "records/speaker_names.h"

#include "base/format.h"

#include "json/json.h"

namespace quorvel::summary {
namespace {

bool is_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

SpeakerNames parse_speaker_names(const std::optional<std::string>& text) {
  if (!text) return {};
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return {};
  SpeakerNames names;
  for (const auto& [label, name] : value->as_object()) {
    // One non-string value discards the names already collected: {"0": "Host", "1": 5} gives an
    // empty map, so label 0 is shown as S0.
    if (!name.is_string()) return {};
    names.emplace(label, name.as_string());
  }
  return names;
}

std::string speaker_display_name(std::string_view label, const SpeakerNames& names) {
  if (auto found = names.find(std::string(label)); found != names.end()) return found->second;
  if (is_ascii_digits(label)) return quorvel::format("S{}", label);
  return std::string(label);
}

}  // namespace quorvel::summary
