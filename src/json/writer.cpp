#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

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
  if (*p == '-') *o++ = *p++;
  char digits[24];
  size_t n = 0;
  const char* end = sci + len;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  if (n == 1 && digits[0] == '0') exp = 0;
  if (exp >= min_exp && exp <= max_exp) {
    if (exp < 0) {
      *o++ = '0';
      *o++ = '.';
      for (int i = -1; i > exp; --i) *o++ = '0';
      std::memcpy(o, digits, n);
      o += n;
    } else if (static_cast<size_t>(exp) + 1 >= n) {
      std::memcpy(o, digits, n);
      o += n;
      for (size_t i = n; i < static_cast<size_t>(exp) + 1; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      size_t whole = static_cast<size_t>(exp) + 1;
      std::memcpy(o, digits, whole);
      o += whole;
      *o++ = '.';
      std::memcpy(o, digits + whole, n - whole);
      o += n - whole;
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    o = std::to_chars(o, o + 8, exp < 0 ? -exp : exp).ptr;
  }
  return static_cast<size_t>(o - out);
}

template <class F>
size_t format_float(F v, int min_exp, int max_exp, char* buf) {
  if (!std::isfinite(v)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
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
  char buf[24];
  out_.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
}

void Writer::i64(int64_t n) {
  char buf[24];
  out_.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
}

void Writer::f64(double v) {
  char buf[32];
  out_.append(buf, format_f64(v, buf));
}

void Writer::f32(float v) {
  char buf[32];
  out_.append(buf, format_f32(v, buf));
}

namespace {

// Whether none of eight bytes needs a look of its own: no control
// character, quote, backslash or byte beyond ASCII.
bool plain_word(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return ((w & kHighs) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) == 0;
}

}  // namespace

void Writer::string(std::string_view s) {
  const size_t start = out_.size();
  out_.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  bool checked = false;
  while (p < end) {
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (plain_word(word)) {
        p += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      // Text from the system (device and file names) may not be UTF-8;
      // what is written must still read back. All before is ASCII.
      if (!checked) {
        if (!unicode::is_valid_utf8(std::string_view(p, static_cast<size_t>(end - p)))) {
          out_.resize(start);
          string(unicode::make_valid_utf8(s));
          return;
        }
        checked = true;
      }
      ++p;
      continue;
    }
    const char e = kEscape.c[c];
    if (e == 0) {
      ++p;
      continue;
    }
    out_.append(run, static_cast<size_t>(p - run));
    if (e == 'u') {
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out_.append(esc, 6);
    } else {
      char esc[2] = {'\\', e};
      out_.append(esc, 2);
    }
    run = ++p;
  }
  out_.append(run, static_cast<size_t>(end - run));
  out_.push_back('"');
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
