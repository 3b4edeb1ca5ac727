// JSON text output. Writer appends tokens to a string, compact (no
// whitespace) or pretty (two-space indentation, no line feed at the end).
// Floats are written with the shortest digits that read back to the same
// value of their width; infinite and NaN values become null. Strings that
// are not valid UTF-8 are written with U+FFFD for each bad sequence.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::json {

class Value;
class TextBuffer;  // writer.cpp

// Both return the number of characters written into buf (at most 32).
size_t format_f64(double v, char* buf);
size_t format_f32(float v, char* buf);
std::string f64_text(double v);
std::string f32_text(float v);

// A key and its colon, with a comma ahead, laid out once for a key that
// needs no escape: size characters of text, the rest of it zeros.
struct KeyText {
  char text[64] = {};
  size_t size = 0;
};

// Whether k can be written as a KeyText: printable ASCII without a quote or
// a backslash, and short enough.
constexpr bool plain_key(std::string_view k) {
  if (k.size() > sizeof(KeyText::text) - 4) return false;
  for (char c : k)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

constexpr KeyText key_text(std::string_view k) {
  KeyText t;
  t.text[0] = ',';
  t.text[1] = '"';
  for (size_t i = 0; i < k.size(); ++i) t.text[2 + i] = k[i];
  t.text[2 + k.size()] = '"';
  t.text[3 + k.size()] = ':';
  t.size = k.size() + 4;
  return t;
}

class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void null() { out_.append("null", 4); }
  void boolean(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
  void u64(uint64_t n);
  void i64(int64_t n);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s) { quoted(s, s.size(), 0, 0); }
  // A std::string's storage holds capacity() + 1 characters, which lets a
  // short one be scanned in one piece.
  template <class S>
    requires std::same_as<S, std::string>
  void string(const S& s) {
    quoted(s, s.capacity() + 1, 0, 0);
  }

  // Containers: begin, then key()+value per entry / element()+value per
  // element, then end.
  void begin_object() { open('{'); }
  void key(std::string_view k) { any_key(k, k.size()); }
  template <class S>
    requires std::same_as<S, std::string>
  void key(const S& k) {
    any_key(k, k.capacity() + 1);
  }
  // A key laid out ahead of time (see KeyText).
  void key(const KeyText& k) {
    if (pretty_) {
      key(std::string_view(k.text + 2, k.size - 4));
      return;
    }
    put_padded(k.text + first_, k.size - first_);
    first_ = false;
  }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void element() { separate(); }
  void end_array() { close(']'); }

  void value(const Value& v);
  // A complete JSON text written elsewhere, taken as it is.
  void prewritten(std::string_view text) { out_.append(text); }

  // Room for `more` characters, for a writer that knows its text's size.
  void reserve(size_t more) { out_.reserve(out_.size() + more); }
  // Characters in the output so far.
  size_t size() const { return out_.size(); }

 private:
  // The comma and the colon around a key.
  void any_key(std::string_view k, size_t readable) {
    if (pretty_) {
      separate();
      quoted(k, readable, 0, 0);
      out_.append(": ", 2);
    } else {
      // The comma, the key and its colon in one piece.
      quoted(k, readable, first_ ? 0 : ',', ':');
      first_ = false;
    }
  }
  // s as a JSON string, with `before` and `after` (0 for none) around it;
  // `readable` characters from s.data() may be read (at least s.size()).
  void quoted(std::string_view s, size_t readable, char before, char after);
  // Appends text[0, size) where text holds kPadded characters. Small
  // appends of varying size make the copy's own branches guess wrong; a
  // copy of one size, cut back after, does not. Without room to spare (an
  // exactly reserved output) it appends only what is asked.
  static constexpr size_t kPadded = 64;
  void put_padded(const char* text, size_t size) {
    if (out_.capacity() - out_.size() >= kPadded) {
      out_.append(text, kPadded);
      out_.resize(out_.size() - (kPadded - size));
    } else {
      out_.append(text, size);
    }
  }
  void open(char c) {
    out_.push_back(c);
    ++depth_;
    first_ = true;
  }
  void separate() {
    if (!first_) out_.push_back(',');
    first_ = false;
    if (pretty_) newline();
  }
  void close(char c) {
    --depth_;
    if (pretty_ && !first_) newline();
    out_.push_back(c);
    first_ = false;
  }
  void newline() {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }
  // A whole tree goes through a buffer of the writer's own (see value()).
  void put_value(TextBuffer& out, const Value& v);
  void put_separator(TextBuffer& out);
  void put_close(TextBuffer& out, char c);
  void put_newline(TextBuffer& out);

  std::string& out_;
  bool pretty_;
  bool first_ = true;
  int depth_ = 0;
};

std::string to_text(const Value& v);
std::string to_pretty_text(const Value& v);

}  // namespace quorvel::json
