// Text to Value (the builder behind TextReader::read_any and parse_into),
// and the reader that walks a parsed Value.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <tuple>
#include <iterator>

#include "json/reader.h"

namespace quorvel::json {

namespace {

// Stack room a thread keeps after a read.
constexpr size_t kKeptValues = size_t{1} << 16;

// The first eight bytes of a key, big-endian and zero-padded: ordering
// these orders most keys without a full comparison.
uint64_t key_prefix(std::string_view k) {
  uint64_t w = 0;
  if (k.size() >= 8) {
    std::memcpy(&w, k.data(), 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  } else {
    for (size_t i = 0; i < k.size(); ++i) w |= uint64_t{static_cast<unsigned char>(k[i])} << (56 - 8 * i);
  }
  return w;
}

struct Key {
  std::string_view text;
  uint64_t prefix;
};

// What read_any keeps while it reads: the elements and members read so far
// of the containers it is inside. Each container's children move once, into
// a container of their exact size. Keys are views of the text; the few that
// held escapes are kept decoded in escaped_keys, whose strings never move.
// The sorted order of an object's keys, kept for the objects that follow:
// the prefixes of the keys as they came, and their positions sorted.
struct KeyOrder {
  std::vector<uint64_t> prefixes;
  std::vector<uint32_t> order;
};

struct ValueBuilder {
  std::vector<Value> values;
  std::vector<Key> keys;
  std::deque<std::string> escaped_keys;
  std::vector<uint32_t> order;
  // Objects of one document mostly repeat a few sets of keys in the same
  // order. When an object's key prefixes match those of a kept order and
  // tell all keys apart, that order is the object's order; only orders of
  // such objects are kept, the oldest replaced first.
  std::array<KeyOrder, 4> known_orders;
  size_t next_known = 0;
};

// Sorts the positions of the n keys stably by their bytes into b.order;
// true when no two keys share a prefix (so none repeat).
bool sort_keys(ValueBuilder& b, const Key* keys, uint32_t n) {
  auto same_prefixes = [keys, n](const KeyOrder& known) {
    return known.prefixes.size() == n &&
           std::equal(keys, keys + n, known.prefixes.begin(), [](const Key& k, uint64_t p) { return k.prefix == p; });
  };
  for (const KeyOrder& known : b.known_orders) {
    if (n > 1 && same_prefixes(known)) {
      b.order = known.order;
      return true;
    }
  }
  b.order.resize(n);
  uint32_t* order = b.order.data();
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  auto less = [keys](uint32_t x, uint32_t y) {
    if (keys[x].prefix != keys[y].prefix) return keys[x].prefix < keys[y].prefix;
    return keys[x].text < keys[y].text;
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
  bool distinct = true;
  for (uint32_t i = 1; i < n && distinct; ++i) distinct = keys[order[i - 1]].prefix != keys[order[i]].prefix;
  if (distinct && n > 1) {
    KeyOrder& known = b.known_orders[b.next_known];
    b.next_known = (b.next_known + 1) % b.known_orders.size();
    known.prefixes.resize(n);
    for (uint32_t i = 0; i < n; ++i) known.prefixes[i] = keys[i].prefix;
    known.order = b.order;
  }
  return distinct;
}

// The object of the keys from key_base and the values from base on, which
// it takes off the stacks: keys sorted byte-wise, of repeated keys the last.
Object make_object(ValueBuilder& b, size_t key_base, size_t base) {
  const uint32_t n = static_cast<uint32_t>(b.keys.size() - key_base);
  const Key* keys = b.keys.data() + key_base;
  const bool distinct = sort_keys(b, keys, n);
  const uint32_t* order = b.order.data();
  std::vector<Object::Entry> entries;
  entries.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = order[i];
    if (!distinct && i + 1 < n && keys[order[i + 1]].prefix == keys[at].prefix && keys[order[i + 1]].text == keys[at].text)
      continue;
    entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(keys[at].text),
                         std::forward_as_tuple(std::move(b.values[base + at])));
  }
  b.keys.resize(key_base);
  b.values.resize(base);
  return Object::from_sorted_entries(std::move(entries));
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
        if (!r.views_text(key)) key = b.escaped_keys.emplace_back(key);
        b.keys.push_back({key, key_prefix(key)});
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
  b.escaped_keys.clear();
  const bool ok = append_any(*this, b);
  if (ok) v = std::move(b.values.back());
  b.values.clear();
  b.keys.clear();
  b.escaped_keys.clear();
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
