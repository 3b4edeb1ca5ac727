/*
 * Builds the error texts that record decoding needs, finds variant names, and wraps parse_into so
 * that a failure comes back as an Err holding its message. The text builders only return strings;
 * they record no error and add no position.
 */
#include "json/record.h"

#include "base/format.h"
#include "json/json.h"

namespace quorvel::json {

std::string missing_field_text(std::string_view key) { return quorvel::format("missing field `{}`", key); }

std::string duplicate_field_text(std::string_view key) { return quorvel::format("duplicate field `{}`", key); }

std::string invalid_length_text(size_t length, std::string_view expected) {
  return quorvel::format("invalid length {}, expected {}", length, expected);
}

// Words the list by its size: `a`, then `a` or `b`, and from three on one of `a`, `b`, `c`.
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> variants) {
  std::string list;
  if (variants.size() == 1) {
    list = quorvel::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    list = quorvel::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    list = "one of ";
    for (size_t i = 0; i < variants.size(); ++i) {
      if (i) list += ", ";
      list += quorvel::format("`{}`", variants[i]);
    }
  }
  return quorvel::format("unknown variant `{}`, expected {}", name, list);
}

std::string length_text(std::string_view name, size_t fields) {
  // Only a count of 1 drops the plural, so zero reads "0 elements".
  return quorvel::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

// Returns the index of the first exact, case-sensitive match, or -1, which callers must test
// before using it as an index.
int find_variant(std::string_view name, std::span<const std::string_view> variants) {
  for (size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == name) return static_cast<int>(i);
  return -1;
}

namespace detail {

std::string integer_found(uint64_t u) { return quorvel::format("integer `{}`", u); }
std::string integer_found(int64_t i) { return quorvel::format("integer `{}`", i); }
std::string struct_text(std::string_view name) { return quorvel::format("struct {}", name); }

}  // namespace detail

Result<Value> parse(std::string_view text) {
  Value v;
  std::string error;
  if (!parse_into(text, v, error)) return Err(std::move(error));
  return v;
}

}  // namespace quorvel::json
