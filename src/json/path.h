// A path in JSON: its text, as the operating system gives it.
//
//   json::field("save_folder", &Preferences::save_folder)  // a std::filesystem::path
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "json/record.h"

namespace quorvel::json {

// A path travels as its text; any other JSON type is refused. Writers check
// that the text is valid UTF-8 before they write it.
template <>
struct Codec<std::filesystem::path> {
  static constexpr std::string_view kTypeText = "string (a path)";
  template <class Src>
  static bool decode(Src& src, std::filesystem::path& out) {
    Token t;
    if (!src.peek(t)) return false;
    if (t != Token::String) return src.invalid_type("path string");
    std::string_view s;
    if (!src.read_string(s)) return false;
    out = std::filesystem::path(std::string(s));
    return true;
  }
  static void write(Writer& w, const std::filesystem::path& p) { w.string(p.native()); }
  static Value to_value(const std::filesystem::path& p) { return p.native(); }
};

}  // namespace quorvel::json
