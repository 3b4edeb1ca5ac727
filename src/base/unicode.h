// Unicode text operations over UTF-8, backed by ICU, so every module folds
// case, trims and classifies characters the same way.
//
// Characters are Unicode scalar values. A byte sequence that is not valid
// UTF-8 counts as one U+FFFD per bad sequence: it is never white space and
// never a letter, and the trimming functions keep it in place.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::unicode {

// Full lower-case mapping (not locale-tailored): one character may become
// several ("İ" becomes "i̇"), so the result may be longer than the input.
// Invalid UTF-8 comes out as U+FFFD.
std::string to_lower(std::string_view text);

// The White_Space property (space, tab, line feed, no-break space, the
// U+2000 block spaces, ideographic space, ...).
bool is_white_space(char32_t c);
// The Alphabetic property (letters, letter numbers, other alphabetic marks).
bool is_alphabetic(char32_t c);
// General category L (Lu, Ll, Lt, Lm, Lo).
bool is_letter(char32_t c);
// General category Cf: invisible characters that change how text around
// them shows (U+202E right-to-left override, U+200B zero width space, ...).
bool is_format(char32_t c);

// Removes White_Space characters at the ends; the views point into `text`.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// True when nothing but White_Space is left (also for the empty text).
bool is_blank(std::string_view text);
// Whether `part` occurs in `text`, byte for byte.
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
// The parts one after another, in a single allocation.
std::string concat(std::initializer_list<std::string_view> parts);

// The runs of text between runs of White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

bool is_valid_utf8(std::string_view text);
// The length of the well-formed sequence at s (whose first byte is beyond
// ASCII) within `available` bytes, or 0: no overlong forms, no surrogates,
// nothing past U+10FFFF.
inline std::size_t utf8_sequence_length(const unsigned char* s, std::size_t available) {
  const auto continuation = [s](std::size_t at) { return (s[at] & 0xC0) == 0x80; };
  const unsigned char lead = s[0];
  if (lead < 0xC2 || lead > 0xF4) return 0;
  if (lead < 0xE0) return available >= 2 && continuation(1) ? 2 : 0;
  if (lead < 0xF0) {
    if (available < 3 || !continuation(1) || !continuation(2)) return 0;
    if ((lead == 0xE0 && s[1] < 0xA0) || (lead == 0xED && s[1] > 0x9F)) return 0;
    return 3;
  }
  if (available < 4 || !continuation(1) || !continuation(2) || !continuation(3)) return 0;
  if ((lead == 0xF0 && s[1] < 0x90) || (lead == 0xF4 && s[1] > 0x8F)) return 0;
  return 4;
}
// The text with each invalid sequence replaced by U+FFFD.
std::string make_valid_utf8(std::string_view text);
// Number of characters (a bad sequence counts as one).
std::size_t count_chars(std::string_view text);

// Decodes the character at byte `pos` and moves `pos` past it; U+FFFD for a
// bad sequence. `pos` must be below text.size().
char32_t next_char(std::string_view text, std::size_t& pos);

}  // namespace quorvel::unicode
