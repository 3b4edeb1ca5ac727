/*
 * Reads JSON text by moving one cursor, p_, forward over it, with no tree built here. A caller
 * peeks to learn the type of the next value and then makes the matching read, or opens a container
 * and steps through it until more is false. The scalar reads and begin calls test neither failed_
 * nor the first byte, so they rely on a peek that succeeded just before. Errors all go through
 * fail_at, which keeps the first message and sets failed_, and that stops the later peek, step and
 * end calls. Strings without escapes are views of the text; others are decoded into scratch_,
 * which the next such string overwrites.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.h"
#include "base/debug_quote.h"
#include "base/unicode.h"
#include "json/writer.h"

namespace quorvel::json {

namespace {

// Also reported for a literal or number that the text cuts short, such as `tru`, `-` or `1e`.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Below this a u64 takes one more decimal digit without overflow.
constexpr uint64_t kU64MaxTenth = UINT64_MAX / 10;

// The first byte from p on that is a quote, a backslash, a control
// character or >= 0x80; end when there is none.
const char* next_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: text is mostly long runs of plain characters.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  // The bound keeps each 16-byte load inside the text; the load is the unaligned kind because p
  // may have any address.
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // SSE2 has no unsigned byte comparison, so this uses the minimum: min(x, 0x1F) equals x just
    // when x is 0x1F or less.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, last_control), x);
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), control);
    // The sign bits of x are the bytes >= 0x80.
    const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(stop, x)));
    // Bit i of the mask stands for byte i, so the lowest set bit is the first stop. The test for
    // zero must come first, as __builtin_ctz(0) is undefined.
    if (stops != 0) return p + __builtin_ctz(stops);
  }
#endif
  // Takes the last bytes, fewer than sixteen, or the whole text when SSE2 is not available.
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return p;
}

// The first byte from p on that is a quote, a backslash or a control
// character. The UTF-8 sequences passed are checked on the way; a malformed
// one sets bad_utf8 and the scan goes on, as an error later in the string
// is the one reported. A sequence cannot run past the closing quote, which
// is no continuation byte, nor past the text's end.
const char* scan_plain(const char* p, const char* end, bool& bad_utf8) {
  for (;;) {
    p = next_stop(p, end);
    if (p == end || static_cast<unsigned char>(*p) < 0x80) return p;
    const size_t length =
        unicode::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(end - p));
    if (length == 0) bad_utf8 = true;
    // A malformed sequence is stepped over by one byte, so the loop still advances and a quote
    // right after the bad byte is still seen.
    p += length == 0 ? 1 : length;
  }
}

// Appends cp as one to four UTF-8 bytes, so 0x20AC becomes E2 82 AC. It checks no range:
// unicode_escape has to rule out lone surrogates first, and the pairs it joins end at 0x10FFFF.
void push_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string found_text(const Number& n) {
  // The kind tells which union member was written, so only that one may be read.
  switch (n.kind) {
    case Value::Kind::UInt: return "integer `" + std::to_string(n.u) + "`";
    case Value::Kind::Int: return "integer `" + std::to_string(n.i) + "`";
    default: return "floating point `" + f64_text(n.f) + "`";
  }
}

std::string found_text_string(std::string_view s) { return "string " + debug_quote(s); }

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return unicode::concat({"invalid type: ", found, ", expected ", expected});
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return unicode::concat({"invalid value: ", found, ", expected ", expected});
}

// ---------------------------------------------------------------- TextReader

bool TextReader::fail_at(const char* at, std::string_view message) {
  // Later failures, often a result of the first, must not replace its message or position.
  if (failed_) return false;
  failed_ = true;
  // Lines are counted only once an error occurs, which spares the normal path any bookkeeping. The
  // column is the number of bytes, not characters, between the line's start and at. So err names
  // the last byte consumed, while peek_err, which passes p_ + 1, names the next unread one.
  size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  error_ = unicode::concat({message, " at line ", std::to_string(line), " column ", std::to_string(at - line_start)});
  return false;
}

bool TextReader::fail(std::string message) { return peek_err(message); }

// Decides by the first byte alone and does not consume it. Whitespace before it is passed, which
// is what leaves p_ on the byte that the read calls expect.
bool TextReader::peek(Token& t) {
  if (failed_) return false;
  if (!skip_ws()) return peek_err(kEofValue);
  switch (*p_) {
    case 'n': t = Token::Null; return true;
    case 't':
    case 'f': t = Token::Bool; return true;
    case '"': t = Token::String; return true;
    case '[': t = Token::Array; return true;
    case '{': t = Token::Object; return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': t = Token::Number; return true;
    default: return peek_err(kExpectedValue);
  }
}

// Steps over the first letter, which peek has matched, and compares the others. A wrong byte is
// consumed before the error, so for `nulx` the column is 4.
bool TextReader::ident(const char* rest, size_t len) {
  ++p_;
  for (size_t i = 0; i < len; ++i) {
    if (p_ == end_) return err(kEofValue);
    if (*p_++ != rest[i]) return err("expected ident");
  }
  return true;
}

bool TextReader::read_null() { return ident("ull", 3); }

bool TextReader::read_bool(bool& b) {
  // Anything but `t` is taken for `false`, which holds because peek gives Bool for `t` and `f`
  // only.
  b = *p_ == 't';
  return b ? ident("rue", 3) : ident("alse", 4);
}

bool TextReader::read_number(Number& n) {
  const char* start = p_;
  bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return err(kEofValue);
  char c = *p_++;
  uint64_t sig = 0;
  if (c == '0') {
    // JSON allows no leading zeros: `01` fails here at its second digit, while `0`, `0.5` and
    // `0e1` go on.
    if (p_ < end_ && is_digit(*p_)) return peek_err(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    while (p_ < end_ && is_digit(*p_)) {
      const uint64_t d = static_cast<uint64_t>(*p_ - '0');
      // The largest u64 is 18446744073709551615, so when sig equals its first nineteen digits, a
      // last digit up to 5 still fits. With 6 the number becomes a float; the digit is left unread
      // and sig is given up, hence exact is false.
      if (sig >= kU64MaxTenth && (sig > kU64MaxTenth || d > UINT64_MAX % 10)) return number_float(start, 0, false, n);
      sig = sig * 10 + d;
      ++p_;
    }
  } else {
    return err(kInvalidNumber);
  }
  if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return number_float(start, sig, true, n);
  if (!negative) {
    n.kind = Value::Kind::UInt;
    n.u = sig;
  } else if (sig == 0 || sig > (uint64_t{1} << 63)) {
    // "-0" and integers below the i64 range are read as floats.
    n.kind = Value::Kind::Float;
    // The negation is done on the double, since an integer zero has no sign to keep.
    n.f = -static_cast<double>(sig);
  } else {
    n.kind = Value::Kind::Int;
    // The subtraction wraps in unsigned arithmetic, so the magnitude 2^63 gives the smallest i64
    // without signed overflow.
    n.i = static_cast<int64_t>(0 - sig);
  }
  return true;
}

// Reads the rest of a number that has a fraction or an exponent, or whose
// integer part is beyond the u64 range; p_ is somewhere inside it. sig holds
// the digits read so far when exact is set. While the digits fit in 53 bits
// and the power of ten is at most 22 both are exact doubles, and one
// multiplication or division rounds correctly, as from_chars would; other
// numbers go to from_chars.
bool TextReader::number_float(const char* start, uint64_t sig, bool exact, Number& n) {
  while (p_ < end_ && is_digit(*p_)) ++p_;
  int exponent = 0;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    for (; p_ < end_ && is_digit(*p_); ++p_) {
      // Digits that might overflow sig are passed over but not added, and from_chars later reads
      // them from the text. The bound on exponent keeps a very long run of zeros after the point
      // from driving it down without limit.
      if (sig >= kU64MaxTenth || exponent < -100000) {
        exact = false;
        continue;
      }
      // Each fraction digit joins sig and lowers the exponent by one: `12.5` gives sig 125 and
      // exponent -1.
      sig = sig * 10 + static_cast<uint64_t>(*p_ - '0');
      --exponent;
    }
    // At least one digit must follow the point: `1.` ends too early and `1.e5` is an invalid
    // number.
    if (p_ == digits) return p_ < end_ ? peek_err(kInvalidNumber) : peek_err(kEofValue);
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool negative_exponent = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative_exponent = *p_++ == '-';
    if (p_ == end_) return err(kEofValue);
    if (!is_digit(*p_)) {
      // Consumes the offending byte so that the column err reports is its own.
      ++p_;
      return err(kInvalidNumber);
    }
    int written = 0;
    // The cap stops the int from overflowing on a long exponent, and is far beyond what a double
    // can hold.
    for (; p_ < end_ && is_digit(*p_); ++p_) written = std::min(written * 10 + (*p_ - '0'), 100000);
    exponent += negative_exponent ? -written : written;
  }
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // For `1.5e3` sig is 15 and the exponent -1 + 3 = 2, so the result is 15 * 100 = 1500. It stays
  // a Float although it is whole.
  if (exact && sig <= (uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
    const double d = static_cast<double>(sig);
    const double f = exponent < 0 ? d / kPowersOfTen[-exponent] : d * kPowersOfTen[exponent];
    n.kind = Value::Kind::Float;
    // The sign is taken from the text because sig holds only the magnitude; this also keeps `-0.0`
    // negative.
    n.f = *start == '-' ? -f : f;
    return true;
  }
  n.kind = Value::Kind::Float;
  // The whole literal from start is parsed again, as sig may lack digits. The loops above have
  // already checked its form.
  auto r = std::from_chars(start, p_, n.f);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the literal.
    const char* q = start + (*start == '-');
    // Becomes the power of ten of the first nonzero digit: `123e400` gives 2 + 400 = 402 and is an
    // error, `0.001e-400` gives -3 - 400 = -403 and reads as zero.
    long magnitude = 0;
    bool seen = false;
    long int_digits = 0;
    for (; q < p_ && is_digit(*q); ++q) {
      if (*q != '0') seen = true;
      if (seen) ++int_digits;
    }
    if (seen) {
      magnitude = int_digits - 1;
    } else if (q < p_ && *q == '.') {
      for (++q; q < p_ && *q == '0'; ++q) --magnitude;
      --magnitude;
    }
    while (q < p_ && *q != 'e' && *q != 'E') ++q;
    if (q < p_) {
      long exp = 0;
      // Reading q[1] stays inside the number, since an exponent without a digit was refused
      // earlier.
      bool neg_exp = q[1] == '-';
      for (q += 1 + (q[1] == '+' || q[1] == '-'); q < p_; ++q)
        exp = std::min(exp * 10 + (*q - '0'), 100000L);
      magnitude += neg_exp ? -exp : exp;
    }
    if (magnitude >= 0) return err("number out of range");
    // from_chars leaves its output unchanged when the value is out of range, so the zero must be
    // stored here, with its sign.
    n.f = *start == '-' ? -0.0 : 0.0;
  }
  return true;
}

bool TextReader::read_string(std::string_view& s) {
  ++p_;  // the opening quote
  const char* start = p_;
  bool bad_utf8 = false;
  p_ = scan_plain(p_, end_, bad_utf8);
  if (p_ < end_ && *p_ == '"') {
    ++p_;
    // Checked only after the closing quote, so an unterminated string or bad escape is reported in
    // preference to bad UTF-8.
    if (bad_utf8) return err(kInvalidUnicode);
    s = std::string_view(start, static_cast<size_t>(p_ - 1 - start));
    return true;
  }
  // The scan stopped at a backslash, a control character or the end. The slow path resumes at p_
  // but gets start too, as the plain text before it has yet to be copied.
  return parse_string_slow(start, bad_utf8, s);
}

// Escapes decode to whole UTF-8 sequences, and a sequence cut by an escape
// is malformed before and after decoding, so checking the text between the
// escapes checks the decoded string.
bool TextReader::parse_string_slow(const char* start, bool bad_utf8, std::string_view& s) {
  scratch_.clear();
  // Marks the start of plain text not yet copied to scratch_. It is flushed before each escape and
  // at the closing quote, then set again after the escape.
  const char* run = start;
  for (;;) {
    p_ = scan_plain(p_, end_, bad_utf8);
    if (p_ == end_) return err(kEofString);
    char c = *p_;
    if (c == '"') {
      scratch_.append(run, static_cast<size_t>(p_ - run));
      ++p_;
      break;
    }
    if (c == '\\') {
      scratch_.append(run, static_cast<size_t>(p_ - run));
      ++p_;
      if (!escape()) return false;
      run = p_;
      continue;
    }
    ++p_;
    return err("control character (\\u0000-\\u001F) found while parsing a string");
  }
  if (bad_utf8) return err(kInvalidUnicode);
  s = scratch_;
  return true;
}

bool TextReader::escape() {
  if (p_ == end_) return err(kEofString);
  char c = *p_++;
  switch (c) {
    case '"': scratch_.push_back('"'); return true;
    case '\\': scratch_.push_back('\\'); return true;
    case '/': scratch_.push_back('/'); return true;
    case 'b': scratch_.push_back('\b'); return true;
    case 'f': scratch_.push_back('\f'); return true;
    case 'n': scratch_.push_back('\n'); return true;
    case 'r': scratch_.push_back('\r'); return true;
    case 't': scratch_.push_back('\t'); return true;
    case 'u': return unicode_escape();
    default: return err(kInvalidEscape);
  }
}

bool TextReader::hex4(uint32_t& n) {
  if (end_ - p_ < 4) {
    // Fewer than four bytes remain, so the error is placed at the end of the text.
    p_ = end_;
    return err(kEofString);
  }
  n = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int d = ascii::hex_digit(p_[i]);
    if (d < 0) ok = false;
    // The mask only keeps the shift well defined for a bad digit; n is then of no use, because the
    // call fails once all four bytes are consumed.
    n = (n << 4) | static_cast<uint32_t>(d & 15);
  }
  p_ += 4;
  return ok || err(kInvalidEscape);
}

bool TextReader::unicode_escape() {
  uint32_t n;
  if (!hex4(n)) return false;
  // A trailing surrogate cannot come first; it gets the same message as a leading one with no
  // proper partner.
  if (n >= 0xDC00 && n <= 0xDFFF) return err(kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(scratch_, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (p_ == end_) return err(kEofString);
  if (*p_++ != '\\') return err(kEndOfHexEscape);
  if (p_ == end_) return err(kEofString);
  if (*p_++ != 'u') return err(kEndOfHexEscape);
  uint32_t n2;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return err(kLoneSurrogate);
  // Each half carries ten bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding 0x10000
  // makes 0x1F600.
  push_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool TextReader::enter() {
  // Counts down from 128 and fails on reaching zero, so 127 containers may be open at once. This
  // also bounds the recursion in skip.
  if (--remaining_depth_ == 0) return peek_err("recursion limit exceeded");
  ++p_;
  first_ = true;
  return true;
}

bool TextReader::begin_array() { return enter(); }
bool TextReader::begin_object() { return enter(); }

bool TextReader::next_element(bool& more) {
  if (failed_) return false;
  if (!skip_ws()) return peek_err(kEofList);
  char c = *p_;
  // The bracket is left for end_array to consume. Testing it before first_ accepts both `[]` and
  // the end of a filled array.
  if (c == ']') {
    more = false;
    return true;
  }
  // No comma is due before the first element. In `[,1]` the stray comma is left in place, and the
  // peek for the element refuses it.
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    ++p_;
    if (!skip_ws()) return peek_err(kEofValue);
    if (*p_ == ']') return peek_err(kTrailingComma);
  } else {
    return peek_err("expected `,` or `]`");
  }
  more = true;
  return true;
}

bool TextReader::end_array() {
  if (failed_) return false;
  ++remaining_depth_;
  // One flag serves all nesting levels. After an inner container closes, the outer one has had an
  // element, so a comma is due next; an empty inner array would otherwise leave the flag true.
  first_ = false;
  if (!skip_ws()) return peek_err(kEofList);
  char c = *p_;
  if (c == ']') {
    ++p_;
    return true;
  }
  // Reached when a caller stops before the array is used up: after two elements, `[1,2,3]` gives
  // trailing characters and `[1,2,]` a trailing comma.
  if (c == ',') {
    ++p_;
    if (skip_ws() && *p_ == ']') return peek_err(kTrailingComma);
    return peek_err(kTrailingCharacters);
  }
  return peek_err("expected `,` or `]`");
}

bool TextReader::next_key(bool& more, std::string_view& key) {
  if (failed_) return false;
  if (!skip_ws()) return peek_err(kEofObject);
  char c = *p_;
  if (c == '}') {
    more = false;
    return true;
  }
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    ++p_;
    if (!skip_ws()) return peek_err(kEofValue);
    c = *p_;
  } else {
    return peek_err("expected `,` or `}`");
  }
  if (c == '"') {
    more = true;
    // The key may lie in scratch_, so it must be used or copied before the member's value is read.
    return read_string(key);
  }
  // A brace can only get here after a comma, as in `{"a":1,}`; the plain end was handled above.
  return peek_err(c == '}' ? kTrailingComma : std::string_view("key must be a string"));
}

bool TextReader::end_object() {
  if (failed_) return false;
  ++remaining_depth_;
  first_ = false;
  if (!skip_ws()) return peek_err(kEofObject);
  char c = *p_;
  if (c == '}') {
    ++p_;
    return true;
  }
  return peek_err(c == ',' ? kTrailingComma : kTrailingCharacters);
}

bool TextReader::end_enum_object() {
  if (failed_) return false;
  ++remaining_depth_;
  first_ = false;
  // Uses err, not peek_err, so the column is that of the last byte consumed.
  if (!skip_ws()) return err(kEofObject);
  if (*p_ != '}') return err(kExpectedValue);
  ++p_;
  return true;
}

// Goes through the same reads as a decoder, so a skipped value must still be well-formed JSON.
bool TextReader::skip() {
  Token t;
  if (!peek(t)) return false;
  switch (t) {
    case Token::Null: return read_null();
    case Token::Bool: {
      bool b;
      return read_bool(b);
    }
    case Token::Number: {
      Number n;
      return read_number(n);
    }
    case Token::String: {
      std::string_view s;
      return read_string(s);
    }
    case Token::Array: {
      if (!begin_array()) return false;
      bool more;
      // The loop also ends when next_element fails; end_array then sees failed_ and returns false,
      // so the error is not lost.
      while (next_element(more) && more)
        if (!skip()) return false;
      return end_array();
    }
    case Token::Object: {
      if (!begin_object()) return false;
      bool more;
      std::string_view key;
      while (next_key(more, key) && more)
        if (!enter_value() || !skip()) return false;
      return end_object();
    }
  }
  return false;
}

bool TextReader::invalid_type(std::string_view expected) {
  Token t;
  if (!peek(t)) return false;
  std::string found;
  switch (t) {
    // Scalars are read first, so a malformed one reports its own syntax error instead of a type
    // mismatch. Containers are named but not entered.
    case Token::Null:
      if (!read_null()) return false;
      found = "null";
      break;
    case Token::Bool: {
      bool b;
      if (!read_bool(b)) return false;
      found = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::Number: {
      Number n;
      if (!read_number(n)) return false;
      found = found_text(n);
      break;
    }
    case Token::String: {
      std::string_view s;
      if (!read_string(s)) return false;
      found = found_text_string(s);
      break;
    }
    case Token::Array: found = "sequence"; break;
    case Token::Object: found = "map"; break;
  }
  return fail(invalid_type_text(found, expected));
}

bool TextReader::finish() {
  if (failed_) return false;
  // Here true from skip_ws is the bad case: a byte other than whitespace remains.
  if (skip_ws()) return peek_err(kTrailingCharacters);
  return true;
}

}  // namespace quorvel::json
