/*
 * Keeps an object's members in one vector sorted by key, so that lookup, insertion and removal all
 * begin with the same binary search. Bulk construction sorts and drops repeated keys once, while
 * single insertions shift later entries to keep the order. The number accessors at the end convert
 * between the variant's integer and floating-point alternatives.
 */
#include "json/value.h"

#include <algorithm>
#include <limits>

namespace quorvel::json {

namespace {
bool key_less(const Object::Entry& e, std::string_view key) { return std::string_view(e.first) < key; }
}  // namespace

Object::Object(std::initializer_list<Entry> entries) : Object(from_entries(std::vector<Entry>(entries))) {}

Object Object::from_entries(std::vector<Entry> entries) {
  Object o;
  auto less = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  // Entries in strictly increasing order (as the reader hands them over) are
  // taken as they are.
  size_t ordered = 1;
  while (ordered < entries.size() && less(entries[ordered - 1], entries[ordered])) ++ordered;
  // Also taken for empty input and a single entry, since the count starts at 1.
  if (ordered >= entries.size()) {
    o.entries_ = std::move(entries);
    return o;
  }
  if (entries.size() <= 24) {
    // Objects are mostly small: a stable insertion sort without allocation.
    for (size_t i = 1; i < entries.size(); ++i) {
      // The strict comparison leaves equal keys in input order, which the pass below relies on:
      // b=1, a=2, b=3 sorts to a=2, b=1, b=3 and ends as a=2, b=3.
      if (!less(entries[i], entries[i - 1])) continue;
      Entry moving = std::move(entries[i]);
      size_t j = i;
      for (; j > 0 && less(moving, entries[j - 1]); --j) entries[j] = std::move(entries[j - 1]);
      entries[j] = std::move(moving);
    }
  } else {
    std::stable_sort(entries.begin(), entries.end(), less);
  }
  // Of each run of equal keys keep the last.
  size_t out = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    // The test avoids moving an entry onto itself, which could lose its contents.
    if (out != i) entries[out] = std::move(entries[i]);
    ++out;
  }
  entries.resize(out);
  o.entries_ = std::move(entries);
  return o;
}

// Unsorted or repeated keys here would make later binary searches miss entries.
Object Object::from_sorted_entries(std::vector<Entry> entries) {
  Object o;
  o.entries_ = std::move(entries);
  return o;
}

Object::const_iterator Object::lower_bound(std::string_view key) const {
  return std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
}

const Value* Object::find(std::string_view key) const {
  auto it = lower_bound(key);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

Value& Object::operator[](std::string_view key) {
  // Turns the const iterator into a mutable one by its offset.
  auto it = entries_.begin() + (lower_bound(key) - entries_.cbegin());
  if (it != entries_.end() && it->first == key) return it->second;
  // Inserting at the lower bound keeps the order but invalidates references and iterators from
  // earlier lookups.
  return entries_.emplace(it, std::string(key), Value())->second;
}

void Object::insert_or_assign(std::string_view key, Value value) { (*this)[key] = std::move(value); }

bool Object::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

// Sorted storage makes the result independent of insertion order.
bool operator==(const Object& a, const Object& b) { return a.entries_ == b.entries_; }

bool Value::is_i64() const {
  return kind() == Kind::Int ||
         (kind() == Kind::UInt && as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

// Call only when is_i64() holds; a larger unsigned value would not keep its value.
int64_t Value::as_i64() const {
  if (kind() == Kind::Int) return std::get<int64_t>(data_);
  return static_cast<int64_t>(as_u64());
}

double Value::as_f64() const {
  switch (kind()) {
    // Integers beyond 2^53 may be rounded.
    case Kind::UInt: return static_cast<double>(std::get<uint64_t>(data_));
    case Kind::Int: return static_cast<double>(std::get<int64_t>(data_));
    default: return std::get<double>(data_);
  }
}

Value& Value::operator[](std::string_view key) {
  // Only null is converted; any other non-object kind makes as_object() throw.
  if (is_null()) data_ = Object();
  return as_object()[key];
}

}  // namespace quorvel::json
