#include "base/unicode.h"

#include <cstdint>
#include <cstring>

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "base/icu_library.h"

namespace quorvel::unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// ICU for what ASCII alone does not answer. These operations have no error
// of their own to give: ICU is installed with the program, and without it
// the first text beyond ASCII stops the process with the loader's reason.
const IcuLibrary& icu() { return icu_library.loaded(); }

void append_utf8(std::string& out, char32_t c) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, static_cast<UChar32>(c));
  out.append(buf, static_cast<std::size_t>(len));
}

// Start of the first character at or after `from` that is not White_Space.
std::size_t skip_space(std::string_view text, std::size_t from) {
  std::size_t pos = from;
  while (pos < text.size()) {
    std::size_t at = pos;
    if (!is_white_space(next_char(text, pos))) return at;
  }
  return text.size();
}

// Start of the first White_Space character at or after `from`.
std::size_t skip_word(std::string_view text, std::size_t from) {
  std::size_t pos = from;
  while (pos < text.size()) {
    std::size_t at = pos;
    if (is_white_space(next_char(text, pos))) return at;
  }
  return text.size();
}

}  // namespace

char32_t next_char(std::string_view text, std::size_t& pos) {
  auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (char ch : text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    return out;
  }
  // The whole text goes through u_strToLower at once: the full mapping may
  // give several characters for one, and final sigma depends on context.
  std::u16string wide;
  wide.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      wide.push_back(static_cast<char16_t>(text[pos++]));
      continue;
    }
    // The ICU macros evaluate their arguments more than once.
    auto c = static_cast<UChar32>(next_char(text, pos));
    UChar unit[2];
    int32_t len = 0;
    U16_APPEND_UNSAFE(unit, len, c);
    wide.append(reinterpret_cast<const char16_t*>(unit), static_cast<std::size_t>(len));
  }
  std::u16string lowered(wide.size() + 16, u'\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = icu().u_strToLower(reinterpret_cast<UChar*>(lowered.data()),
                               static_cast<int32_t>(lowered.size()),
                               reinterpret_cast<const UChar*>(wide.data()),
                               static_cast<int32_t>(wide.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.assign(static_cast<std::size_t>(len), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    lowered.resize(static_cast<std::size_t>(len));
    break;
  }
  // Well-formed UTF-16 in (every input character was a scalar value), so the
  // bulk conversion back cannot meet a lone surrogate.
  std::string out(lowered.size() * 3, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = 0;
  icu().u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, reinterpret_cast<const UChar*>(lowered.data()),
              static_cast<int32_t>(lowered.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// ASCII is answered here, as ICU would (its tables agree, which the tests
// check for every ASCII character), so plain text never loads ICU.
bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return icu().u_isUWhiteSpace(static_cast<UChar32>(c));
}
bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return icu().u_isUAlphabetic(static_cast<UChar32>(c));
}
bool is_letter(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return icu().u_isalpha(static_cast<UChar32>(c));
}
bool is_format(char32_t c) {
  if (c < 0x80) return false;
  return icu().u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

std::string_view trim_start(std::string_view text) { return text.substr(skip_space(text, 0)); }

std::string_view trim_end(std::string_view text) {
  // Walks back from the end, so a long text costs only its trailing space.
  // A character is decoded from its first byte (ASCII or a lead byte), as
  // the forward walk does: no earlier sequence can take in a lead byte, so a
  // valid last character is the same either way, and a bad one (never
  // White_Space) stops the walk.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < U8_MAX_LENGTH && U8_IS_TRAIL(static_cast<uint8_t>(text[start]))) --start;
    std::size_t pos = start;
    if (U8_IS_TRAIL(static_cast<uint8_t>(text[start])) || !is_white_space(next_char(text, pos)) || pos != end) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return skip_space(text, 0) == text.size(); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = skip_space(text, 0);
  while (pos < text.size()) {
    std::size_t end = skip_word(text, pos);
    pieces.push_back(text.substr(pos, end - pos));
    pos = skip_space(text, end);
  }
  return pieces;
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, most of any text here, eight bytes at a time.
    while (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    while (i < n && s[i] < 0x80) ++i;
    if (i == n) break;
    const std::size_t length = utf8_sequence_length(s + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string make_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = next_char(text, pos);
    // A real U+FFFD in the text is copied as it stands.
    if (c == kReplacement && text.substr(at, pos - at) != "\xEF\xBF\xBD") {
      append_utf8(out, kReplacement);
    } else {
      out.append(text.substr(at, pos - at));
    }
  }
  return out;
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    // Runs of ASCII, eight bytes at a time: most text is mostly ASCII.
    while (pos + 8 <= n) {
      uint64_t word = 0;
      std::memcpy(&word, text.data() + pos, 8);
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
      count += 8;
    }
    if (pos >= n) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      next_char(text, pos);
    }
    ++count;
  }
  return count;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace quorvel::unicode
