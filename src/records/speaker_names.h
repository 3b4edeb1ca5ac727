// A meeting's speaker_names column (raw speaker label to person name) and how
// a speaker label is shown, as inference and the cloud push both read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel::summary {

// Raw speaker label to person name.
using SpeakerNames = std::unordered_map<std::string, std::string>;

// The speaker_names column: empty unless the text is one JSON object whose
// values are all strings.
SpeakerNames parse_speaker_names(const std::optional<std::string>& text);

// The mapped name; else "S" + the label when it is made of ASCII digits only
// (7 -> S7, 07 -> S07); else the label unchanged.
std::string speaker_display_name(std::string_view label, const SpeakerNames& names);

}  // namespace quorvel::summary
