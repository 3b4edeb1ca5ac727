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
// The text with its control characters written as in debug_quote (\n, \0,
// \u{1b}) and nothing else changed; what log lines are made of, so that a
// value from outside cannot start a line of its own.
std::string escape_control_characters(std::string text);
std::string debug_list(std::span<const std::string> items);
// Some("text") / Some(1.5), or None.
std::string debug_optional(const std::optional<std::string>& text);
std::string debug_optional(const std::optional<double>& number);

}  // namespace quorvel
