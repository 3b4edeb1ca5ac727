// Text to Value (the builder behind TextReader::read_any and parse_into),
// and the reader that walks a parsed Value.
#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include "json/reader.h"

namespace quorvel::json {

namespace {

// Stack room a thread keeps after a read.
constexpr size_t kKeptValues = size_t{1} << 16;

// What read_any keeps while it reads: the elements and members read so far
// of the containers it is inside. Each container's children move once, into
// a container of their exact size.
struct ValueBuilder {
  std::vector<Value> values;
  std::vector<std::string> keys;
  std::vector<uint32_t> order;
  std::vector<uint64_t> prefixes;
};

// The first eight bytes of a key, big-endian and zero-padded: ordering
// these orders most keys without a full comparison.
uint64_t key_prefix(const std::string& k) {
  uint64_t w = 0;
  std::memcpy(&w, k.data(), std::min<size_t>(k.size(), 8));
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// The object of the keys from key_base and the values from base on, which
// it takes off the stacks: keys sorted byte-wise (a stable sort of their
// positions, so each member moves once), of repeated keys the last.
Object make_object(ValueBuilder& b, size_t key_base, size_t base) {
  const uint32_t n = static_cast<uint32_t>(b.keys.size() - key_base);
  std::string* keys = b.keys.data() + key_base;
  b.order.resize(n);
  b.prefixes.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    b.order[i] = i;
    b.prefixes[i] = key_prefix(keys[i]);
  }
  uint32_t* order = b.order.data();
  const uint64_t* prefixes = b.prefixes.data();
  auto less = [keys, prefixes](uint32_t x, uint32_t y) {
    if (prefixes[x] != prefixes[y]) return prefixes[x] < prefixes[y];
    return keys[x] < keys[y];
  };
  if (n <= 24) {
    for (uint32_t i = 1; i < n; ++i) {
      const uint32_t moving = order[i];
      uint32_t j = i;
      for (; j > 0 && less(moving, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = moving;
    }
  } else {
    std::stable_sort(order, order + n, less);
  }
  std::vector<Object::Entry> entries;
  entries.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = order[i];
    if (i + 1 < n && prefixes[order[i + 1]] == prefixes[at] && keys[order[i + 1]] == keys[at]) continue;
    entries.emplace_back(std::move(keys[at]), std::move(b.values[base + at]));
  }
  b.keys.resize(key_base);
  b.values.resize(base);
  // Sorted and unique already: from_entries only confirms it.
  return Object::from_entries(std::move(entries));
}

// Reads one value onto the builder's stack, scalars built in place. Nothing
// holds a reference into the stacks while a nested value is read.
bool append_any(TextReader& r, ValueBuilder& b) {
  std::vector<Value>& out = b.values;
  Token t;
  if (!r.peek(t)) return false;
  switch (t) {
    case Token::Null:
      out.emplace_back();
      return r.read_null();
    case Token::Bool: {
      bool v;
      if (!r.read_bool(v)) return false;
      out.emplace_back(v);
      return true;
    }
    case Token::Number: {
      Number n;
      if (!r.read_number(n)) return false;
      if (n.kind == Value::Kind::UInt) out.emplace_back(n.u);
      else if (n.kind == Value::Kind::Int) out.emplace_back(n.i);
      else out.emplace_back(n.f);
      return true;
    }
    case Token::String: {
      std::string_view s;
      if (!r.read_string(s)) return false;
      out.emplace_back(s);
      return true;
    }
    case Token::Array: {
      if (!r.begin_array()) return false;
      const size_t base = b.values.size();
      bool more;
      while (r.next_element(more) && more)
        if (!append_any(r, b)) return false;
      if (!r.end_array()) return false;
      Array items(std::make_move_iterator(b.values.begin() + static_cast<ptrdiff_t>(base)),
                  std::make_move_iterator(b.values.end()));
      b.values.resize(base);
      out.emplace_back(std::move(items));
      return true;
    }
    case Token::Object: {
      if (!r.begin_object()) return false;
      const size_t base = b.values.size();
      const size_t key_base = b.keys.size();
      bool more;
      std::string_view key;
      while (r.next_key(more, key) && more) {
        b.keys.emplace_back(key);
        if (!r.enter_value() || !append_any(r, b)) return false;
      }
      if (!r.end_object()) return false;
      Object o = make_object(b, key_base, base);
      out.emplace_back(std::move(o));
      return true;
    }
  }
  return false;
}

}  // namespace

bool TextReader::read_any(Value& v) {
  // Each thread keeps its builder's stacks between reads, so a document's
  // arrays do not grow them from nothing (append_any reads nothing but this
  // reader's text, so no read runs inside another on one thread).
  thread_local ValueBuilder b;
  b.values.clear();
  b.keys.clear();
  const bool ok = append_any(*this, b);
  if (ok) v = std::move(b.values.back());
  b.values.clear();
  b.keys.clear();
  // A huge document's stacks are not kept for good.
  if (b.values.capacity() > kKeptValues) std::vector<Value>().swap(b.values);
  return ok;
}

// --------------------------------------------------------------- ValueReader

bool ValueReader::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_ = std::move(message);
  return false;
}

bool ValueReader::peek(Token& t) {
  if (failed_) return false;
  switch (cur_->kind()) {
    case Value::Kind::Null: t = Token::Null; break;
    case Value::Kind::Bool: t = Token::Bool; break;
    case Value::Kind::UInt:
    case Value::Kind::Int:
    case Value::Kind::Float: t = Token::Number; break;
    case Value::Kind::String: t = Token::String; break;
    case Value::Kind::Array: t = Token::Array; break;
    case Value::Kind::Object: t = Token::Object; break;
  }
  return true;
}

bool ValueReader::read_number(Number& n) {
  n.kind = cur_->kind();
  if (n.kind == Value::Kind::UInt) n.u = cur_->as_u64();
  else if (n.kind == Value::Kind::Int) n.i = cur_->as_i64();
  else n.f = cur_->as_f64();
  return !failed_;
}

bool ValueReader::begin_array() {
  if (failed_) return false;
  stack_.push_back({cur_, 0});
  return true;
}

bool ValueReader::next_element(bool& more) {
  if (failed_) return false;
  Frame& f = stack_.back();
  const Array& a = f.container->as_array();
  more = f.index < a.size();
  if (more) cur_ = &a[f.index++];
  return true;
}

bool ValueReader::end_array() {
  if (failed_) return false;
  Frame f = stack_.back();
  stack_.pop_back();
  cur_ = f.container;
  size_t len = f.container->as_array().size();
  if (f.index < len) return fail("invalid length " + std::to_string(len) + ", expected fewer elements in array");
  return true;
}

bool ValueReader::begin_object() {
  if (failed_) return false;
  stack_.push_back({cur_, 0});
  return true;
}

bool ValueReader::next_key(bool& more, std::string_view& key) {
  if (failed_) return false;
  Frame& f = stack_.back();
  const Object& o = f.container->as_object();
  more = f.index < o.size();
  if (more) {
    const auto& e = *(o.begin() + static_cast<ptrdiff_t>(f.index++));
    key = e.first;
    cur_ = &e.second;
  }
  return true;
}

bool ValueReader::end_object() {
  if (failed_) return false;
  cur_ = stack_.back().container;
  stack_.pop_back();
  return true;
}

bool ValueReader::invalid_type(std::string_view expected) {
  if (failed_) return false;
  std::string found;
  switch (cur_->kind()) {
    case Value::Kind::Null: found = "null"; break;
    case Value::Kind::Bool: found = cur_->as_bool() ? "boolean `true`" : "boolean `false`"; break;
    case Value::Kind::UInt:
    case Value::Kind::Int:
    case Value::Kind::Float: {
      Number n;
      read_number(n);
      found = found_text(n);
      break;
    }
    case Value::Kind::String: found = found_text_string(cur_->as_string()); break;
    case Value::Kind::Array: found = "sequence"; break;
    case Value::Kind::Object: found = "map"; break;
  }
  return fail(invalid_type_text(found, expected));
}

// --------------------------------------------------------------------- parse

bool parse_into(std::string_view text, Value& out, std::string& error) {
  TextReader r(text);
  if (r.read_any(out) && r.finish()) return true;
  error = r.error();
  return false;
}

}  // namespace quorvel::json
