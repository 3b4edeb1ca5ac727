// A parsed or built JSON value. Numbers keep the three kinds a reader can
// tell apart: non-negative integers (u64), negative integers (i64) and
// floating-point numbers (f64). Objects keep their keys in byte-wise sorted
// order; inserting a key that is already present replaces its value, so the
// last occurrence in a parsed text wins.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::json {

class Value;
using Array = std::vector<Value>;

class Object {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Entry> entries);
  // Takes entries in any order; of repeated keys the last one stays.
  static Object from_entries(std::vector<Entry> entries);
  // Takes entries whose keys are in strictly increasing byte-wise order
  // already, as the reader builds them; the order is not checked again.
  static Object from_sorted_entries(std::vector<Entry> entries);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts null when the key is absent.
  Value& operator[](std::string_view key);
  void insert_or_assign(std::string_view key, Value value);
  bool erase(std::string_view key);

  friend bool operator==(const Object& a, const Object& b);

 private:
  const_iterator lower_bound(std::string_view key) const;
  std::vector<Entry> entries_;
};

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  // The variant is built in the initialiser list, not assigned in the body:
  // GCC 12 takes a default-built variant that is then assigned for a read of
  // uninitialised members (-Wmaybe-uninitialized) at -O2.
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I n) noexcept : data_(integer_data(n)) {}
  // A 32-bit float is widened to 64 bits; infinite and NaN values become
  // null, as JSON has no number for them.
  Value(double d) noexcept : data_(__builtin_isfinite(d) ? Data(std::in_place_type<double>, d) : Data()) {}
  Value(float f) noexcept : Value(static_cast<double>(f)) {}
  Value(std::string s) noexcept : data_(std::move(s)) {}
  // Built in place: a temporary string moved in would copy a short one twice.
  Value(std::string_view s) : data_(std::in_place_type<std::string>, s) {}
  Value(const char* s) : data_(std::in_place_type<std::string>, s) {}
  Value(Array a) noexcept : data_(std::move(a)) {}
  Value(Object o) noexcept : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::UInt || kind() == Kind::Int || kind() == Kind::Float; }
  bool is_u64() const { return kind() == Kind::UInt; }
  bool is_i64() const;  // an integer within the i64 range
  bool is_f64() const { return kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors expect the matching kind (checked by the caller).
  bool as_bool() const { return std::get<bool>(data_); }
  uint64_t as_u64() const { return std::get<uint64_t>(data_); }
  int64_t as_i64() const;
  // Any number, converted to f64.
  double as_f64() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Member of an object; null when this is no object or lacks the key.
  const Value* find(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
  }
  // Makes null into an empty object first.
  Value& operator[](std::string_view key);

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  using Data = std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Object>;
  template <class I>
  static Data integer_data(I n) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) return Data(std::in_place_type<int64_t>, static_cast<int64_t>(n));
    }
    return Data(std::in_place_type<uint64_t>, static_cast<uint64_t>(n));
  }
  Data data_;
};

}  // namespace quorvel::json
