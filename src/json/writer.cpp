#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/unicode.h"
#include "json/value.h"

namespace quorvel::json {

namespace {

// Lays out the shortest scientific digits of a value (from to_chars) in plain
// notation when its decimal exponent lies in [min_exp, max_exp], otherwise
// as d.ddde+X.
size_t layout_float(const char* sci, size_t len, int min_exp, int max_exp, char* out) {
  char* o = out;
  const char* p = sci;
  const char* const end = sci + len;
  if (*p == '-') *o++ = *p++;
  // d[.ddd]e(+|-)XX: the digits without the point, then the exponent.
  char digits[24];
  size_t n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  const bool negative_exp = p[1] == '-';
  int exp = 0;
  for (p += 2; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (negative_exp) exp = -exp;
  if (n == 1 && digits[0] == '0') exp = 0;
  const auto copy = [&o](const char* from, size_t count) {
    for (size_t i = 0; i < count; ++i) *o++ = from[i];
  };
  if (exp >= min_exp && exp <= max_exp) {
    if (exp < 0) {
      *o++ = '0';
      *o++ = '.';
      for (int i = -1; i > exp; --i) *o++ = '0';
      copy(digits, n);
    } else if (static_cast<size_t>(exp) + 1 >= n) {
      copy(digits, n);
      for (size_t i = n; i < static_cast<size_t>(exp) + 1; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      const size_t whole = static_cast<size_t>(exp) + 1;
      copy(digits, whole);
      *o++ = '.';
      copy(digits + whole, n - whole);
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      copy(digits + 1, n - 1);
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    o = std::to_chars(o, o + 8, exp < 0 ? -exp : exp).ptr;
  }
  return static_cast<size_t>(o - out);
}

// Writes m / 1000 in plain notation: the whole part, a point, and the
// thousandths without their trailing zeros (at least one digit).
size_t write_thousandths(bool negative, uint64_t m, char* buf) {
  char* o = buf;
  if (negative) *o++ = '-';
  o = std::to_chars(o, o + 24, m / 1000).ptr;
  *o++ = '.';
  unsigned frac = static_cast<unsigned>(m % 1000);
  if (frac == 0) {
    *o++ = '0';
  } else {
    char digits[3] = {static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                      static_cast<char>('0' + frac % 10)};
    size_t n = 3;
    while (digits[n - 1] == '0') --n;
    std::memcpy(o, digits, n);
    o += n;
  }
  return static_cast<size_t>(o - buf);
}

// Times and confidences mostly carry at most three decimals. When such a
// value is the one nearest to m / 1000, that decimal is its shortest form,
// provided no other decimal of as few digits (all of them lie at least
// 1/10000 away) can round to the same value: true while the gap between
// neighbouring values stays below 1/10000, which the magnitude bounds below
// keep. Both checks are exact, so the text is the same as the general
// search's. Answers 0 where this does not apply.
size_t format_thousandths(double v, char* buf) {
  const double a = std::fabs(v);
  if (!(a >= 1e-3 && a < 1e11)) return 0;
  const double m = std::nearbyint(a * 1000.0);
  // Division is correctly rounded: equal means the decimal reads back as a.
  if (m / 1000.0 != a) return 0;
  return write_thousandths(std::signbit(v), static_cast<uint64_t>(m), buf);
}

size_t format_thousandths(float v, char* buf) {
  const float a = std::fabs(v);
  if (!(a >= 1e-3f && a < 1000.0f)) return 0;
  // In double, a * 1000 and the midpoints to the neighbouring floats (and
  // their multiples of 1000) are exact.
  const double m = std::nearbyint(static_cast<double>(a) * 1000.0);
  const double below = (static_cast<double>(a) + std::nextafter(a, 0.0f)) / 2;
  const double above = (static_cast<double>(a) + std::nextafter(a, std::numeric_limits<float>::infinity())) / 2;
  // Strictly inside a's rounding interval; a decimal on its edge is left to
  // the general search.
  if (!(m > below * 1000.0 && m < above * 1000.0)) return 0;
  return write_thousandths(std::signbit(v), static_cast<uint64_t>(m), buf);
}

template <class F>
size_t format_float(F v, int min_exp, int max_exp, char* buf) {
  if (!std::isfinite(v)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  // Every value the fast form takes lies within both widths' plain range
  // (decimal exponents -3 to 10).
  if (const size_t n = format_thousandths(v, buf)) return n;
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  return layout_float(sci, static_cast<size_t>(r.ptr - sci), min_exp, max_exp, buf);
}

constexpr char kHex[] = "0123456789abcdef";

// 0: written as is; otherwise the escape letter, 'u' for \u00XX, or
// kBeyondAscii for a byte that starts (or wrongly continues) a sequence
// beyond ASCII.
constexpr char kBeyondAscii = 1;
constexpr auto kEscape = [] {
  struct Table { char c[256]; } t{};
  for (int i = 0; i < 0x20; ++i) t.c[i] = 'u';
  for (int i = 0x80; i < 0x100; ++i) t.c[i] = kBeyondAscii;
  t.c['\b'] = 'b';
  t.c['\t'] = 't';
  t.c['\n'] = 'n';
  t.c['\f'] = 'f';
  t.c['\r'] = 'r';
  t.c['"'] = '"';
  t.c['\\'] = '\\';
  return t;
}();

}  // namespace

size_t format_f64(double v, char* buf) { return format_float(v, -5, 15, buf); }
size_t format_f32(float v, char* buf) { return format_float(v, -6, 12, buf); }

std::string f64_text(double v) {
  char buf[32];
  return std::string(buf, format_f64(v, buf));
}

std::string f32_text(float v) {
  char buf[32];
  return std::string(buf, format_f32(v, buf));
}

void Writer::u64(uint64_t n) {
  char buf[kPadded];
  put_padded(buf, static_cast<size_t>(std::to_chars(buf, buf + 24, n).ptr - buf));
}

void Writer::i64(int64_t n) {
  char buf[kPadded];
  put_padded(buf, static_cast<size_t>(std::to_chars(buf, buf + 24, n).ptr - buf));
}

void Writer::f64(double v) {
  char buf[kPadded];
  put_padded(buf, format_f64(v, buf));
}

void Writer::f32(float v) {
  char buf[kPadded];
  put_padded(buf, format_f32(v, buf));
}

// Output gathered in a buffer of its own and appended to the string in large
// pieces: a tree's many small tokens then cost a few stores each instead of
// calls into the string.
class TextBuffer {
 public:
  static constexpr size_t kSize = 8192;
  explicit TextBuffer(std::string& out) : out_(out) {}
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  // Room for n characters (at most kSize) at the cursor returned; done()
  // moves the cursor past what was written there.
  char* room(size_t n) {
    if (static_cast<size_t>(buf_ + kSize - at_) < n) flush();
    return at_;
  }
  void done(char* to) { at_ = to; }
  void put(char c) {
    char* o = room(1);
    *o = c;
    done(o + 1);
  }
  // Characters written so far, in the string and here.
  size_t size() const { return out_.size() + static_cast<size_t>(at_ - buf_); }
  // Drops what was written after the first `size` characters.
  void cut(size_t size) {
    if (size >= out_.size()) {
      at_ = buf_ + (size - out_.size());
    } else {
      out_.resize(size);
      at_ = buf_;
    }
  }
  void flush() {
    out_.append(buf_, static_cast<size_t>(at_ - buf_));
    at_ = buf_;
  }

 private:
  std::string& out_;
  char buf_[kSize];
  char* at_ = buf_;
};

namespace {

#if defined(__SSE2__)
// Bit i set when byte i of v needs an escape or lies beyond ASCII (the
// compare is signed, so those count as "below a space").
unsigned special(__m128i v) {
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// Room quoted_short() may write into.
constexpr size_t kShortRoom = 40;

// Up to 32 ASCII characters that need no escape, quoted, with `before` and
// `after` (0 for none) around them, at o: two loads of 16 (the second one
// ending at the end, overlapping the first), or one when 16 can be read.
// Nothing here loops or branches on the length, so keys and short values
// cost the same every time. Answers the end of what was written, or null
// for text that takes the long way; `readable` characters from s.data() may
// be read (at least s.size()).
char* quoted_short(char* o, std::string_view s, size_t readable, char before, char after) {
#if defined(__SSE2__)
  const char* p = s.data();
  const size_t n = s.size();
  if (n > 32 || (n < 16 && readable < 16)) return nullptr;
  const char* const second = p + (n >= 16 ? n - 16 : 0);
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second));
  const unsigned within = n >= 16 ? 0xffffu : (1u << n) - 1;
  if (((special(a) | special(b)) & within) != 0) return nullptr;
  *o = before;
  o += before != 0;
  *o++ = '"';
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + (second - p)), b);
  o += n;
  *o++ = '"';
  *o = after;
  o += after != 0;
  return o;
#else
  (void)o, (void)s, (void)readable, (void)before, (void)after;
  return nullptr;
#endif
}

// Any string, in one pass: copied sixteen bytes at a time where that many
// can be read, escaped, and its UTF-8 checked where a byte beyond ASCII
// shows up.
void quoted_long(TextBuffer& out, std::string_view s, size_t readable, char before, char after) {
  const size_t start = out.size();
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* const readable_end = p + std::max(readable, s.size());
  // A piece of the text at a time, each of its characters written as at
  // most six, so the room asked for stays within the buffer. A step may
  // pass the piece's end by less than 16 characters.
  constexpr size_t kPiece = 512;
  const auto piece_room = [&p, end] { return 6 * std::min<size_t>(static_cast<size_t>(end - p), kPiece + 16) + 32; };
  char* o = out.room(piece_room());
  *o = before;
  o += before != 0;
  *o++ = '"';
  for (;;) {
    const char* const stop = p + std::min<size_t>(static_cast<size_t>(end - p), kPiece);
    while (p < stop) {
#if defined(__SSE2__)
      if (readable_end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        unsigned mask = special(v);
        // A mark at the end of the text, when it lies within these 16.
        const auto left = static_cast<size_t>(end - p);
        if (left < 16) mask |= 1u << left;
        if (mask == 0) {
          p += 16;
          o += 16;
          continue;
        }
        const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
        p += at;
        o += at;
        if (p == end) break;
      }
#endif
      const auto c = static_cast<unsigned char>(*p);
      const char e = kEscape.c[c];
      if (e == 0) {
        *o++ = *p++;
      } else if (e == kBeyondAscii) {
        const size_t length =
            unicode::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(end - p));
        if (length == 0) {
          // Text from the system (device and file names) may not be UTF-8;
          // what is written must still read back.
          out.cut(start);
          const std::string valid = unicode::make_valid_utf8(s);
          quoted_long(out, valid, valid.size(), before, after);
          return;
        }
        for (size_t i = 0; i < length; ++i) o[i] = p[i];
        p += length;
        o += length;
      } else if (e == 'u') {
        std::memcpy(o, "\\u00", 4);
        o[4] = kHex[c >> 4];
        o[5] = kHex[c & 15];
        o += 6;
        ++p;
      } else {
        o[0] = '\\';
        o[1] = e;
        o += 2;
        ++p;
      }
    }
    if (p == end) break;
    out.done(o);
    o = out.room(piece_room());
  }
  *o++ = '"';
  *o = after;
  o += after != 0;
  out.done(o);
}

void quoted_any(TextBuffer& out, std::string_view s, size_t readable, char before, char after) {
  char* o = out.room(kShortRoom);
  if (char* const written = quoted_short(o, s, readable, before, after)) {
    out.done(written);
    return;
  }
  quoted_long(out, s, readable, before, after);
}

void put_text(TextBuffer& out, std::string_view text) {
  char* o = out.room(text.size());
  std::memcpy(o, text.data(), text.size());
  out.done(o + text.size());
}

}  // namespace

void Writer::quoted(std::string_view s, size_t readable, char before, char after) {
  char buf[kPadded];
  if (const char* const written = quoted_short(buf, s, readable, before, after)) {
    put_padded(buf, static_cast<size_t>(written - buf));
    return;
  }
  TextBuffer out(out_);
  quoted_long(out, s, readable, before, after);
  out.flush();
}

void Writer::value(const Value& v) {
  TextBuffer out(out_);
  put_value(out, v);
  out.flush();
}

void Writer::put_value(TextBuffer& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: put_text(out, "null"); break;
    case Value::Kind::Bool: put_text(out, v.as_bool() ? "true" : "false"); break;
    case Value::Kind::UInt: {
      char* o = out.room(24);
      out.done(std::to_chars(o, o + 24, v.as_u64()).ptr);
      break;
    }
    case Value::Kind::Int: {
      char* o = out.room(24);
      out.done(std::to_chars(o, o + 24, v.as_i64()).ptr);
      break;
    }
    case Value::Kind::Float: {
      char* o = out.room(32);
      out.done(o + format_f64(v.as_f64(), o));
      break;
    }
    case Value::Kind::String: {
      const std::string& s = v.as_string();
      quoted_any(out, s, s.capacity() + 1, 0, 0);
      break;
    }
    case Value::Kind::Array:
      out.put('[');
      ++depth_;
      first_ = true;
      for (const Value& e : v.as_array()) {
        put_separator(out);
        put_value(out, e);
      }
      put_close(out, ']');
      break;
    case Value::Kind::Object:
      out.put('{');
      ++depth_;
      first_ = true;
      for (const auto& [k, e] : v.as_object()) {
        if (pretty_) {
          put_separator(out);
          quoted_any(out, k, k.capacity() + 1, 0, 0);
          put_text(out, ": ");
        } else {
          // The comma, the key and its colon in one piece.
          quoted_any(out, k, k.capacity() + 1, first_ ? 0 : ',', ':');
          first_ = false;
        }
        put_value(out, e);
      }
      put_close(out, '}');
      break;
  }
}

void Writer::put_separator(TextBuffer& out) {
  if (!first_) out.put(',');
  first_ = false;
  if (pretty_) put_newline(out);
}

void Writer::put_close(TextBuffer& out, char c) {
  --depth_;
  if (pretty_ && !first_) put_newline(out);
  out.put(c);
  first_ = false;
}

void Writer::put_newline(TextBuffer& out) {
  out.put('\n');
  constexpr size_t kRun = 256;
  for (size_t left = static_cast<size_t>(depth_) * 2; left > 0;) {
    const size_t n = std::min(left, kRun);
    char* o = out.room(n);
    std::memset(o, ' ', n);
    out.done(o + n);
    left -= n;
  }
}

std::string to_text(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

std::string to_pretty_text(const Value& v) {
  std::string out;
  Writer(out, true).value(v);
  return out;
}

}  // namespace quorvel::json
