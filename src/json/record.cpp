#include "json/record.h"

#include <fmt/format.h>

#include "json/json.h"

namespace quorvel::json {

std::string missing_field_text(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field_text(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string invalid_length_text(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> variants) {
  std::string list;
  if (variants.size() == 1) {
    list = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    list = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    list = "one of ";
    for (size_t i = 0; i < variants.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", variants[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", name, list);
}

std::string length_text(std::string_view name, size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

int find_variant(std::string_view name, std::span<const std::string_view> variants) {
  for (size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == name) return static_cast<int>(i);
  return -1;
}

namespace detail {

std::string integer_found(uint64_t u) { return fmt::format("integer `{}`", u); }
std::string integer_found(int64_t i) { return fmt::format("integer `{}`", i); }
std::string struct_text(std::string_view name) { return fmt::format("struct {}", name); }

}  // namespace detail

Result<Value> parse(std::string_view text) {
  Value v;
  std::string error;
  if (!parse_into(text, v, error)) return Err(std::move(error));
  return v;
}

}  // namespace quorvel::json
