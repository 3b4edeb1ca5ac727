// How a JSON value of a C++ type reads to the front end, for the command
// reference (docs/commands.md): "string", "integer", "array of string",
// "object RecordingPreferences". A described record or an enumeration whose
// variants carry data is named, and its fields or variants go into the notes
// once, one line each; a plain enumeration is written out ("one of ...").
//
//   json::TypeNotes notes;
//   json::type_text<RecordingPreferences>(notes);  // "object RecordingPreferences"
//   notes.types.at("RecordingPreferences").lines;  // "`save_folder`: string (a path)", ...
//
// A type with a codec of its own says how it reads beside its codec:
//   static constexpr std::string_view kTypeText = "string (a path)";
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/record.h"

namespace quorvel::json {

// A named type: a record's fields (an object) or an enumeration's variants
// (one of them), one line each.
struct NamedType {
  bool object = false;
  std::vector<std::string> lines;
  friend bool operator==(const NamedType&, const NamedType&) = default;
};

// The named types met so far, by name.
struct TypeNotes {
  std::map<std::string, NamedType, std::less<>> types;
};

template <class T>
std::string type_text(TypeNotes& notes);

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T, std::less<>>> : std::true_type {};

template <class I>
std::string integer_text() {
  if constexpr (std::is_same_v<I, std::int64_t>) {
    return "integer";
  } else if constexpr (std::is_same_v<I, std::uint64_t>) {
    return "integer (0 or more)";
  } else {
    return "integer (" + std::to_string(static_cast<std::int64_t>(std::numeric_limits<I>::min())) + " to " +
           std::to_string(static_cast<std::int64_t>(std::numeric_limits<I>::max())) + ")";
  }
}

template <class F>
std::string field_line(const F& f, TypeNotes& notes) {
  using M = typename F::Member;
  std::string line = "`" + std::string(f.key) + "`: ";
  if constexpr (F::kOptional) line += type_text<typename M::value_type>(notes);
  else line += type_text<M>(notes);
  if constexpr (F::kDefaulted) line += ", optional (absent: " + to_text(f.default_value()) + ")";
  else if constexpr (F::kOptional) line += ", optional (absent or null)";
  return line;
}

template <class T>
std::string record_type_text(TypeNotes& notes) {
  constexpr auto& spec = kRecord<T>;
  std::string name(spec.name);
  if (!notes.types.contains(name)) {
    // Entered before the fields, so a record that holds itself ends.
    notes.types[name];
    std::vector<std::string> lines;
    std::apply([&](const auto&... f) { (lines.push_back(field_line(f, notes)), ...); }, spec.fields);
    notes.types[name] = NamedType{true, std::move(lines)};
  }
  return "object " + name;
}

// The variants with data, one line each, as they travel.
template <class T, std::size_t I>
std::string variant_line(TypeNotes& notes) {
  constexpr auto& spec = kEnum<T>;
  using A = std::variant_alternative_t<I, T>;
  const std::string name = "\"" + std::string(spec.variants[I]) + "\"";
  if constexpr (spec.tag.empty()) {
    if constexpr (std::is_empty_v<A>) return name;
    else return "{" + name + ": " + type_text<A>(notes) + "}";
  } else {
    std::string line = "{\"" + std::string(spec.tag) + "\": " + name;
    if constexpr (!std::is_empty_v<A>) line += ", and the fields of " + type_text<A>(notes);
    return line + "}";
  }
}

template <class T>
std::string enum_type_text(TypeNotes& notes) {
  constexpr auto& spec = kEnum<T>;
  if constexpr (std::is_enum_v<T>) {
    std::string text = "one of";
    for (std::size_t i = 0; i < spec.variants.size(); ++i)
      text += (i == 0 ? " \"" : ", \"") + std::string(spec.variants[i]) + "\"";
    return text;
  } else {
    std::string name(spec.name);
    if (!notes.types.contains(name)) {
      notes.types[name];
      std::vector<std::string> lines;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (lines.push_back(variant_line<T, I>(notes)), ...);
      }(std::make_index_sequence<std::variant_size_v<T>>{});
      notes.types[name] = NamedType{false, std::move(lines)};
    }
    return name;
  }
}

}  // namespace detail

template <class T>
std::string type_text(TypeNotes& notes) {
  if constexpr (requires { Codec<T>::kTypeText; }) {
    return std::string(Codec<T>::kTypeText);
  } else if constexpr (detail::is_optional<T>::value) {
    return type_text<typename T::value_type>(notes) + " or null";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return detail::integer_text<T>();
  } else if constexpr (std::is_floating_point_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "any JSON value";
  } else if constexpr (detail::is_vector<T>::value) {
    return "array of " + type_text<typename T::value_type>(notes);
  } else if constexpr (detail::is_string_map<T>::value) {
    return "object of " + type_text<typename T::mapped_type>(notes) + " by any key";
  } else if constexpr (requires { typename T::data_type; }) {
    return type_text<typename T::data_type>(notes);
  } else if constexpr (DescribedRecord<T>) {
    return detail::record_type_text<T>(notes);
  } else if constexpr (DescribedEnum<T>) {
    return detail::enum_type_text<T>(notes);
  } else {
    static_assert(sizeof(T) == 0, "the codec of this type needs a kTypeText for the command reference");
  }
}

}  // namespace quorvel::json
