// JSON text output. Writer appends tokens to a string, compact (no
// whitespace) or pretty (two-space indentation, no line feed at the end).
// Floats are written with the shortest digits that read back to the same
// value of their width; infinite and NaN values become null. Strings that
// are not valid UTF-8 are written with U+FFFD for each bad sequence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::json {

class Value;

// Both return the number of characters written into buf (at most 32).
size_t format_f64(double v, char* buf);
size_t format_f32(float v, char* buf);
std::string f64_text(double v);
std::string f32_text(float v);

class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void null() { out_.append("null", 4); }
  void boolean(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
  void u64(uint64_t n);
  void i64(int64_t n);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s) { quoted(s, 0, 0); }

  // Containers: begin, then key()+value per entry / element()+value per
  // element, then end.
  void begin_object() { open('{'); }
  void key(std::string_view k) {
    if (pretty_) {
      separate();
      quoted(k, 0, 0);
      out_.append(": ", 2);
    } else {
      // The comma, the key and its colon in one piece.
      quoted(k, first_ ? 0 : ',', ':');
      first_ = false;
    }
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
  // s as a JSON string, with `before` and `after` (0 for none) around it.
  void quoted(std::string_view s, char before, char after);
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

  std::string& out_;
  bool pretty_;
  bool first_ = true;
  int depth_ = 0;
};

std::string to_text(const Value& v);
std::string to_pretty_text(const Value& v);

}  // namespace quorvel::json
