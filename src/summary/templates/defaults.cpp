/*
 * Maps a compiled-in template id to a view of its embedded JSON bytes, without copying them.
 */
#include "summary/templates/defaults.h"

#include "base/embedded.h"

QUORVEL_DECLARE_EMBEDDED(template_standard_meeting);
QUORVEL_DECLARE_EMBEDDED(template_daily_standup);

namespace quorvel::summary {
namespace {

std::string_view text_of(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// An id added to kBuiltinTemplateIds needs a branch here too, or it would be listed without a
// compiled-in text to load.
std::optional<std::string_view> builtin_template_json(std::string_view id) {
  if (id == kStandardMeetingTemplateId) return text_of(QUORVEL_EMBEDDED(template_standard_meeting));
  if (id == kDailyStandupTemplateId) return text_of(QUORVEL_EMBEDDED(template_daily_standup));
  return std::nullopt;
}

}  // namespace quorvel::summary
