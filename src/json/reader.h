// Pull readers of JSON. Both sources offer the same calls, so one decoder
// (record.h) serves text and parsed values alike:
//
//   TextReader   reads UTF-8 text token by token; errors end with
//                " at line L column C".
//   ValueReader  walks a parsed Value, objects in sorted key order; errors
//                carry no position.
//
// Every call returns false once an error is recorded; the first error stays.
// Containers: begin_*(), then next_element()/next_key()+enter_value() until
// more is false, then end_*(). A string view stays valid until the next call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace quorvel::json {

// What the next value starts as.
enum class Token : uint8_t { Null, Bool, Number, String, Array, Object };

struct Number {
  Value::Kind kind = Value::Kind::UInt;  // UInt, Int or Float
  union {
    uint64_t u;
    int64_t i;
    double f;
  };
  Number() : u(0) {}
};

// How an error names what was found: "integer `5`", "floating point `1.0`",
// "string \"x\"" and so on.
std::string found_text(const Number& n);
std::string found_text_string(std::string_view s);
// "invalid type: {found}, expected {expected}"
std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_text(std::string_view found, std::string_view expected);

class TextReader {
 public:
  static constexpr bool kText = true;
  explicit TextReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

  bool peek(Token& t);
  bool read_null();
  bool read_bool(bool& b);
  bool read_number(Number& n);
  bool read_string(std::string_view& s);
  // Whether a view read_string gave points into the text itself, and so
  // lasts as long as the text, rather than into the reader's scratch room.
  bool views_text(std::string_view s) const {
    return std::less_equal<>()(begin_, s.data()) && std::less_equal<>()(s.data(), end_);
  }

  bool begin_array();
  bool next_element(bool& more);
  bool end_array();
  bool begin_object();
  bool next_key(bool& more, std::string_view& key);
  // Inline, as the builder and the decoders make this call for every member.
  bool enter_value() {
    if (failed_) return false;
    if (!skip_ws()) return peek_err("EOF while parsing an object");
    if (*p_ != ':') return peek_err("expected `:`");
    ++p_;
    return true;
  }
  bool end_object();
  // The closing brace of an enumeration's one-key object.
  bool end_enum_object();

  // Reads over one value of any kind.
  bool skip();
  bool read_any(Value& v);
  // The upcoming value is of the wrong JSON type: reads it (scalars only)
  // and fails naming what was found.
  bool invalid_type(std::string_view expected);
  // Fails at the current place with a message of the decoder's own.
  bool fail(std::string message);
  // Only whitespace may follow the value.
  bool finish();

 private:
  bool skip_ws() {
    while (p_ < end_) {
      char c = *p_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
      ++p_;
    }
    return false;
  }
  bool fail_at(const char* at, std::string_view message);
  bool err(std::string_view message) { return fail_at(p_, message); }
  bool peek_err(std::string_view message) { return fail_at(p_ < end_ ? p_ + 1 : end_, message); }
  bool ident(const char* rest, size_t len);
  bool enter();
  bool parse_string_slow(const char* start, bool bad_utf8, std::string_view& s);
  bool escape();
  bool unicode_escape();
  bool hex4(uint32_t& n);
  bool number_float(const char* start, uint64_t sig, bool exact, Number& n);

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = 128;
  bool first_ = true;
  bool failed_ = false;
  std::string error_;
  std::string scratch_;
};

class ValueReader {
 public:
  static constexpr bool kText = false;
  explicit ValueReader(const Value& root) : cur_(&root) {}

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

  bool peek(Token& t);
  bool read_null() { return !failed_; }
  bool read_bool(bool& b) {
    b = cur_->as_bool();
    return !failed_;
  }
  bool read_number(Number& n);
  bool read_string(std::string_view& s) {
    s = cur_->as_string();
    return !failed_;
  }

  bool begin_array();
  bool next_element(bool& more);
  bool end_array();
  bool begin_object();
  bool next_key(bool& more, std::string_view& key);
  bool enter_value() { return !failed_; }
  bool end_object();

  bool skip() { return !failed_; }
  bool read_any(Value& v) {
    v = *cur_;
    return !failed_;
  }
  bool invalid_type(std::string_view expected);
  bool fail(std::string message);
  bool finish() { return !failed_; }

  // Value decoders of enumerations look at the whole object at once.
  const Value& current() const { return *cur_; }
  // Continues inside the given value, which must outlive the reader.
  void descend(const Value& v) { cur_ = &v; }

 private:
  struct Frame {
    const Value* container;
    size_t index;
  };
  const Value* cur_;
  std::vector<Frame> stack_;
  bool failed_ = false;
  std::string error_;
};

// Parses one JSON text into a value: the whole text must be one value with
// only whitespace around it. Errors end with the position suffix.
bool parse_into(std::string_view text, Value& out, std::string& error);

}  // namespace quorvel::json
