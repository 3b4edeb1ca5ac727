// The quoting used in log lines for texts and lists of texts: a text in double
// quotes with backslash and double quote escaped (and control characters
// escaped so one record stays one line); a list as ["a", "b"].
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

std::string debug_quote(std::string_view text);
std::string debug_list(std::span<const std::string> items);
// Some("text") for a text, None for none.
std::string debug_option(const std::optional<std::string>& text);

}  // namespace quorvel
