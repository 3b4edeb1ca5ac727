// The two templates compiled into the program, kept as the JSON text of a
// template file (defaults/*.json, embedded byte for byte) so that they go
// through the same decoder and checks as a file.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quorvel::summary {

inline constexpr std::string_view kStandardMeetingTemplateId = "standard_meeting";
inline constexpr std::string_view kDailyStandupTemplateId = "daily_standup";
inline constexpr std::array<std::string_view, 2> kBuiltinTemplateIds = {kStandardMeetingTemplateId,
                                                                         kDailyStandupTemplateId};

// The stored text of a compiled-in template; nothing for any other id (the
// match is exact and case-sensitive).
std::optional<std::string_view> builtin_template_json(std::string_view id);

}  // namespace quorvel::summary
