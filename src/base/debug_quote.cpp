/*
 * Renders values for log lines in one pass over their bytes; quoting and plain escaping both send
 * control bytes through append_control_escape, so they write them alike. The list and the optional
 * text build on debug_quote and follow its rules.
 */
#include "base/debug_quote.h"

#include <algorithm>

#include "base/format.h"

namespace quorvel {

namespace {

// The cast keeps UTF-8 bytes from 0x80 up, negative where char is signed, from counting as control
// characters.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

void append_control_escape(std::string& out, char c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default: out += quorvel::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (is_control(c)) {
      append_control_escape(out, c);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string escape_control_characters(std::string text) {
  // A text with nothing to escape goes back without a second string being built.
  if (std::none_of(text.begin(), text.end(), is_control)) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (is_control(c)) {
      append_control_escape(out, c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i]);
  }
  out += "]";
  return out;
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quote(*text) + ")" : std::string("None");
}

std::string debug_optional(const std::optional<double>& number) {
  return number ? quorvel::format("Some({})", *number) : std::string("None");
}

}  // namespace quorvel
