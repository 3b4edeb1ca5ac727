#include "json/writer.h"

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

// 0: written as is; otherwise the escape letter, or 'u' for \u00XX.
constexpr auto kEscape = [] {
  struct Table { char c[256]; } t{};
  for (int i = 0; i < 0x20; ++i) t.c[i] = 'u';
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

namespace {

// The first byte in [p, end) that a JSON string cannot hold as it stands (a
// control character, a quote or a backslash), or end. Bytes beyond ASCII
// pass; `high` is set when one was seen, so the caller checks the text's
// UTF-8 only when it has something to check.
const char* next_escape(const char* p, const char* end, bool& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // The compare is signed, so bytes beyond ASCII also count as "below a
  // space"; and-not with the byte itself drops them again.
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int high_mask = _mm_movemask_epi8(v);
    const __m128i control = _mm_andnot_si128(v, _mm_cmplt_epi8(v, space));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) {
      const int at = __builtin_ctz(static_cast<unsigned>(mask));
      if (high_mask & ((1 << at) - 1)) high = true;
      return p + at;
    }
    if (high_mask) high = true;
    p += 16;
  }
#endif
  // Eight bytes at a time; the flags are exact for "any byte": a borrow only
  // spreads upward from a byte that is itself a hit.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t hits = ((w - kOnes * 0x20) & ~w & kHighs) | zero_byte(w ^ (kOnes * '"')) |
                          zero_byte(w ^ (kOnes * '\\'));
    if (hits) break;
    if (w & kHighs) high = true;
    p += 8;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) high = true;
    else if (kEscape.c[c] != 0) return p;
  }
  return end;
}

#if defined(__SSE2__)
// Bit i set when byte i of v needs an escape or lies beyond ASCII (the
// compare is signed, so those count as "below a space").
unsigned special(__m128i v) {
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

}  // namespace

void Writer::quoted(std::string_view s, size_t readable, char before, char after) {
  const char* p = s.data();
  const size_t n = s.size();
#if defined(__SSE2__)
  // Up to 32 characters in two loads of 16 (the second one ending at the
  // end, overlapping the first), or in one when 16 can be read: nothing
  // here loops or branches on the length, so keys and short values cost the
  // same every time. Anything to escape or beyond ASCII takes the long way.
  if (n <= 32 && (n >= 16 || readable >= 16)) {
    const char* const second = p + (n >= 16 ? n - 16 : 0);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second));
    const unsigned within = n >= 16 ? 0xffffu : (1u << n) - 1;
    if (((special(a) | special(b)) & within) == 0) {
      char buf[kPadded];
      char* o = buf;
      *o = before;
      o += before != 0;
      *o++ = '"';
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + (second - p)), b);
      o += n;
      *o++ = '"';
      *o = after;
      o += after != 0;
      put_padded(buf, static_cast<size_t>(o - buf));
      return;
    }
  }
#endif
  const char* const end = p + n;
  bool high = false;
  const char* hit = next_escape(p, end, high);
  // Short text with nothing to escape (keys, ids, most values) goes in with
  // one append.
  constexpr size_t kShort = 60;
  if (hit == end && s.size() <= kShort && (!high || unicode::is_valid_utf8(s))) {
    char buf[kPadded];
    char* o = buf;
    if (before) *o++ = before;
    *o++ = '"';
    std::memcpy(o, p, s.size());
    o += s.size();
    *o++ = '"';
    if (after) *o++ = after;
    put_padded(buf, static_cast<size_t>(o - buf));
    return;
  }
  const size_t start = out_.size();
  if (before) out_.push_back(before);
  out_.push_back('"');
  for (;;) {
    out_.append(p, static_cast<size_t>(hit - p));
    if (hit == end) break;
    const auto c = static_cast<unsigned char>(*hit);
    const char e = kEscape.c[c];
    if (e == 'u') {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out_.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out_.append(esc, 2);
    }
    p = hit + 1;
    hit = next_escape(p, end, high);
  }
  // Text from the system (device and file names) may not be UTF-8; what is
  // written must still read back.
  if (high && !unicode::is_valid_utf8(s)) {
    out_.resize(start);
    const std::string valid = unicode::make_valid_utf8(s);
    quoted(valid, valid.size(), before, after);
    return;
  }
  out_.push_back('"');
  if (after) out_.push_back(after);
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: null(); break;
    case Value::Kind::Bool: boolean(v.as_bool()); break;
    case Value::Kind::UInt: u64(v.as_u64()); break;
    case Value::Kind::Int: i64(v.as_i64()); break;
    case Value::Kind::Float: f64(v.as_f64()); break;
    case Value::Kind::String: string(v.as_string()); break;
    case Value::Kind::Array:
      begin_array();
      for (const Value& e : v.as_array()) {
        element();
        value(e);
      }
      end_array();
      break;
    case Value::Kind::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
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
