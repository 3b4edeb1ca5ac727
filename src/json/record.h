// Declarative JSON codecs for records and enumerations.
//
// DESCRIBING A RECORD. Next to the struct, in the struct's own namespace,
// write one constexpr function named json_record taking json::Tag<T>; it
// lists the fields once, in declaration order. Decoders (text and value),
// writers (compact, pretty, value) all come from that description.
//
//   struct TranscriptUpdate {
//     std::string text;
//     uint64_t sequence_id = 0;
//     float confidence = 0;                 // f32 by type: written as 32-bit
//     std::optional<std::string> speaker;
//     std::vector<std::string> tags;
//     bool enabled = true;
//   };
//   constexpr auto json_record(json::Tag<TranscriptUpdate>) {
//     using T = TranscriptUpdate;
//     return json::record("TranscriptUpdate",           // "struct TranscriptUpdate"
//         json::field("text", &T::text),                // required
//         json::field("sequence_id", &T::sequence_id),
//         json::field("confidence", &T::confidence),
//         json::skip_if_none("speaker", &T::speaker),   // optional, key left out when none
//         json::defaulted("tags", &T::tags),            // absent -> {} (empty, zero, false, none)
//         json::defaulted("enabled", &T::enabled, true) // absent -> the given default
//     );
//   }
//
// Field kinds:
//   field(key, &T::m)           required; when m is a std::optional it is
//                               optional instead (absent or null = none,
//                               written as null; still needed in array form)
//   optional_field(key, &T::m)  the same, but insists that m is optional
//   skip_if_none(key, &T::m)    optional, key left out of output when none
//   defaulted(key, &T::m[, d])  absent (or missing at the end of the array
//                               form) takes d, or a value-initialised m;
//                               d may be a value or a lambda returning one
//   .skip_if_none() / .skip_if([](const M& m) { return ...; })
//                               may follow any kind to leave the key out,
//                               e.g. json::defaulted("k", &T::k).skip_if_none()
// Member types: bool, std::string, integers (u8..u64, i8..i64), float (f32),
// double (f64), json::Value (any value), std::optional<X>, std::vector<X>,
// std::map<std::string, X, std::less<>> (an object with any keys, written in
// key order), nested records and enumerations.
//
// ENUMERATIONS, externally tagged (a unit variant is its name as a string, a
// variant with data an object of one key):
//   enum class Priority { Low, Normal, High };        // values 0..N-1, in order
//   constexpr auto json_enum(json::Tag<Priority>) {
//     return json::enumeration("Priority", "Low", "Normal", "High");
//   }
// With data, the type is a std::variant; names follow the alternatives. An
// empty struct is a unit variant; any other alternative is the variant's data
// (a record, or json::Data<X> for a plain value):
//   struct Never {};  struct Seconds : json::Data<uint64_t> {};  struct Default {};
//   using Timeout = std::variant<Never, Seconds, Default>;
//   constexpr auto json_enum(json::Tag<Timeout>) {
//     return json::enumeration("Timeout", "Never", "Seconds", "Default");
//   }
// The description is found by argument-dependent lookup, and the namespaces
// searched for a std::variant are those of its alternatives (not the one of
// the alias), so put json_enum beside the alternative types.
// Internally tagged ({"type":"Name", ...fields of the variant's record}):
//   using DeviceEvent = std::variant<Disconnected, Reconnected, ListChanged>;
//   constexpr auto json_enum(json::Tag<DeviceEvent>) {
//     return json::internally_tagged("DeviceEvent", "type",
//                                    "DeviceDisconnected", "DeviceReconnected", "DeviceListChanged");
//   }
//
// CUSTOM CODECS, where a record's rules differ: specialise json::Codec<T> in
// namespace quorvel::json (or at global scope as quorvel::json::Codec<T>).
// The simplest form goes through a parsed value:
//   template <> struct json::Codec<Odd> : json::ValueCodec<Odd, json::Codec<Odd>> {
//     static Result<Odd> from_value(const Value& v);
//     static Value to_value(const Odd& o);
//   };
// A full codec instead has template <class Src> static bool decode(Src&, T&)
// (Src is TextReader or ValueReader, see reader.h), static void
// write(Writer&, const T&) and static Value to_value(const T&).
//
// ENTRY POINTS:
//   json::from_text<T>(text)    -> Result<T>   text decoder (errors end with
//                                              " at line L column C")
//   json::from_value<T>(value)  -> Result<T>   value decoder
//   json::to_text(x), json::to_pretty_text(x)  -> std::string
//   json::to_value(x)           -> json::Value (keys sorted, f32 widened)
//   json::write(writer, x)                     inside a hand-written writer
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace quorvel::json {

template <class T>
struct Tag {};

template <class T, class = void>
struct Codec;

// The data of a variant that carries a plain value: struct Seconds : Data<uint64_t> {}.
template <class T>
struct Data {
  using data_type = T;
  T value{};
  friend bool operator==(const Data&, const Data&) = default;
};

// ------------------------------------------------------------ descriptions

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
struct NoDefault {};
struct ValueInit {};
struct NoSkip {};
struct SkipNone {};
}  // namespace detail

template <class C, class M, class Def = detail::NoDefault, class Skip = detail::NoSkip>
struct FieldSpec {
  using Class = C;
  using Member = M;
  static constexpr bool kDefaulted = !std::is_same_v<Def, detail::NoDefault>;
  static constexpr bool kOptional = detail::is_optional<M>::value;

  std::string_view key;
  M C::*member;
  Def def{};
  Skip skip{};

  template <class P>
  constexpr FieldSpec<C, M, Def, P> skip_if(P predicate) const {
    return {key, member, def, predicate};
  }
  constexpr FieldSpec<C, M, Def, detail::SkipNone> skip_if_none() const {
    static_assert(kOptional, "skip_if_none needs a std::optional member");
    return {key, member, def, {}};
  }

  M default_value() const {
    if constexpr (std::is_same_v<Def, detail::ValueInit>) return M{};
    else if constexpr (std::is_invocable_v<const Def&>) return M(def());
    else return M(def);
  }
  bool skipped(const M& m) const {
    if constexpr (std::is_same_v<Skip, detail::NoSkip>) return false;
    else if constexpr (std::is_same_v<Skip, detail::SkipNone>) return !m.has_value();
    else return skip(m);
  }
};

template <class C, class M>
constexpr FieldSpec<C, M> field(std::string_view key, M C::*member) {
  return {key, member};
}
template <class C, class M>
constexpr FieldSpec<C, M> optional_field(std::string_view key, M C::*member) {
  static_assert(detail::is_optional<M>::value, "optional_field needs a std::optional member");
  return {key, member};
}
template <class C, class M>
constexpr auto skip_if_none(std::string_view key, M C::*member) {
  return field(key, member).skip_if_none();
}
template <class C, class M>
constexpr FieldSpec<C, M, detail::ValueInit> defaulted(std::string_view key, M C::*member) {
  return {key, member};
}
template <class C, class M, class D>
constexpr FieldSpec<C, M, D> defaulted(std::string_view key, M C::*member, D def) {
  return {key, member, def};
}

template <class... Fields>
struct RecordSpec {
  std::string_view name;
  std::tuple<Fields...> fields;
};

template <class... Fields>
constexpr RecordSpec<Fields...> record(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(fields...)};
}

template <size_t N>
struct EnumSpec {
  std::string_view name;
  std::string_view tag;  // empty: externally tagged
  std::array<std::string_view, N> variants;
};

template <class... Names>
constexpr EnumSpec<sizeof...(Names)> enumeration(std::string_view name, Names... variants) {
  return {name, {}, {std::string_view(variants)...}};
}
template <class... Names>
constexpr EnumSpec<sizeof...(Names)> internally_tagged(std::string_view name, std::string_view tag,
                                                       Names... variants) {
  return {name, tag, {std::string_view(variants)...}};
}

template <class T>
concept DescribedRecord = requires { json_record(Tag<T>{}); };
template <class T>
concept DescribedEnum = requires { json_enum(Tag<T>{}); };

// --------------------------------------------------------- error texts

std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
std::string invalid_length_text(size_t length, std::string_view expected);
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> variants);
// "struct X with N elements" / "with 1 element"
std::string length_text(std::string_view name, size_t fields);
// Index of name among the variants, or -1.
int find_variant(std::string_view name, std::span<const std::string_view> variants);

// ------------------------------------------------------------------ scalars

template <>
struct Codec<bool> {
  template <class Src>
  static bool decode(Src& src, bool& out) {
    Token t;
    if (!src.peek(t)) return false;
    if (t != Token::Bool) return src.invalid_type("a boolean");
    return src.read_bool(out);
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
  static Value to_value(bool b) { return b; }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
std::string integer_found(uint64_t u);
std::string integer_found(int64_t i);
}  // namespace detail

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
  template <class Src>
  static bool decode(Src& src, I& out) {
    constexpr std::string_view name = detail::int_name<I>();
    Token t;
    if (!src.peek(t)) return false;
    if (t != Token::Number) return src.invalid_type(name);
    Number n;
    if (!src.read_number(n)) return false;
    if (n.kind == Value::Kind::UInt) {
      if (n.u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return src.fail(invalid_value_text(detail::integer_found(n.u), name));
      out = static_cast<I>(n.u);
      return true;
    }
    if (n.kind == Value::Kind::Int) {
      if constexpr (std::is_signed_v<I>) {
        if (n.i >= static_cast<int64_t>(std::numeric_limits<I>::min())) {
          out = static_cast<I>(n.i);
          return true;
        }
      }
      return src.fail(invalid_value_text(detail::integer_found(n.i), name));
    }
    return src.fail(invalid_type_text(found_text(n), name));
  }
  static void write(Writer& w, I n) {
    if constexpr (std::is_signed_v<I>) w.i64(n);
    else w.u64(n);
  }
  static Value to_value(I n) { return n; }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  template <class Src>
  static bool decode(Src& src, F& out) {
    Token t;
    if (!src.peek(t)) return false;
    if (t != Token::Number) return src.invalid_type(sizeof(F) == 4 ? "f32" : "f64");
    Number n;
    if (!src.read_number(n)) return false;
    if (n.kind == Value::Kind::UInt) out = static_cast<F>(n.u);
    else if (n.kind == Value::Kind::Int) out = static_cast<F>(n.i);
    else out = static_cast<F>(n.f);
    return true;
  }
  static void write(Writer& w, F v) {
    if constexpr (sizeof(F) == 4) w.f32(v);
    else w.f64(static_cast<double>(v));
  }
  static Value to_value(F v) { return static_cast<double>(v); }
};

template <>
struct Codec<std::string> {
  template <class Src>
  static bool decode(Src& src, std::string& out) {
    Token t;
    if (!src.peek(t)) return false;
    if (t != Token::String) return src.invalid_type("a string");
    std::string_view s;
    if (!src.read_string(s)) return false;
    out.assign(s.data(), s.size());
    return true;
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static Value to_value(const std::string& s) { return s; }
};

template <>
struct Codec<Value> {
  template <class Src>
  static bool decode(Src& src, Value& out) {
    return src.read_any(out);
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

// A reply whose JSON text a record's own writer made (keeping its key order
// and number forms); written as it is, never decoded.
struct Prewritten {
  std::string text;
};

template <>
struct Codec<Prewritten> {
  static void write(Writer& w, const Prewritten& p) { w.prewritten(p.text); }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class Src>
  static bool decode(Src& src, std::optional<T>& out) {
    Token t;
    if (!src.peek(t)) return false;
    if (t == Token::Null) {
      out.reset();
      return src.read_null();
    }
    return Codec<T>::decode(src, out.emplace());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class Src>
  static bool decode(Src& src, std::vector<T>& out) {
    Token t;
    if (!src.peek(t)) return false;
    if (t != Token::Array) return src.invalid_type("a sequence");
    if (!src.begin_array()) return false;
    out.clear();
    bool more;
    while (src.next_element(more) && more)
      if (!Codec<T>::decode(src, out.emplace_back())) return false;
    return src.end_array();
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    const size_t start = w.size();
    for (size_t i = 0; i < v.size(); ++i) {
      // A long array makes the text grow many times over, each time into
      // fresh memory: from the first elements, room for all of them is
      // taken once (with an eighth to spare), checked again at each power
      // of two.
      if (i >= 64 && (i & (i - 1)) == 0) {
        const size_t per_element = (w.size() - start) / i + 1;
        w.reserve(per_element * (v.size() - i) / 8 * 9 + 16);
      }
      w.element();
      Codec<T>::write(w, v[i]);
    }
    w.end_array();
  }
  static Value to_value(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const T& e : v) a.push_back(Codec<T>::to_value(e));
    return a;
  }
};

// An object with any keys; a repeated key keeps its last value.
template <class T>
struct Codec<std::map<std::string, T, std::less<>>> {
  using Map = std::map<std::string, T, std::less<>>;
  template <class Src>
  static bool decode(Src& src, Map& out) {
    Token t;
    if (!src.peek(t)) return false;
    if (t != Token::Object) return src.invalid_type("a map");
    if (!src.begin_object()) return false;
    out.clear();
    bool more;
    std::string_view key;
    while (src.next_key(more, key) && more) {
      T& slot = out[std::string(key)];
      if (!src.enter_value() || !Codec<T>::decode(src, slot)) return false;
    }
    return src.end_object();
  }
  static void write(Writer& w, const Map& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<T>::write(w, v);
    }
    w.end_object();
  }
  static Value to_value(const Map& m) {
    Object o;
    for (const auto& [k, v] : m) o.insert_or_assign(k, Codec<T>::to_value(v));
    return o;
  }
};

template <class T>
  requires requires { typename T::data_type; } && std::is_base_of_v<Data<typename T::data_type>, T>
struct Codec<T> {
  using D = typename T::data_type;
  template <class Src>
  static bool decode(Src& src, T& out) {
    return Codec<D>::decode(src, out.value);
  }
  static void write(Writer& w, const T& v) { Codec<D>::write(w, v.value); }
  static Value to_value(const T& v) { return Codec<D>::to_value(v.value); }
};

// ------------------------------------------------------------------ records

namespace detail {

template <class T>
inline constexpr auto kRecord = json_record(Tag<T>{});
template <class T>
inline constexpr size_t kFieldCount = std::tuple_size_v<decltype(kRecord<T>.fields)>;

template <size_t I, class T>
constexpr const auto& field_at() {
  return std::get<I>(kRecord<T>.fields);
}

template <class T, class Src, size_t... I>
bool decode_record_object(Src& src, T& out, std::index_sequence<I...>) {
  bool seen[sizeof...(I) + 1] = {};
  if (!src.begin_object()) return false;
  bool more;
  std::string_view key;
  while (src.next_key(more, key) && more) {
    size_t which = sizeof...(I);
    ((which == sizeof...(I) && key == field_at<I, T>().key ? (which = I, 0) : 0), ...);
    if (which == sizeof...(I)) {
      if (!src.enter_value() || !src.skip()) return false;
      continue;
    }
    if (seen[which]) return src.fail(duplicate_field_text(key));
    seen[which] = true;
    if (!src.enter_value()) return false;
    bool ok = true;
    ((I == which ? (ok = Codec<typename std::remove_cvref_t<decltype(field_at<I, T>())>::Member>::decode(
                        src, out.*(field_at<I, T>().member)))
                 : false),
     ...);
    if (!ok) return false;
  }
  if (src.failed()) return false;
  // Fields without a key, in declaration order.
  bool ok = true;
  auto settle = [&](const auto& f, bool present) {
    if (!ok || present) return;
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (F::kDefaulted) out.*(f.member) = f.default_value();
    else if constexpr (F::kOptional) (out.*(f.member)).reset();
    else ok = src.fail(missing_field_text(f.key));
  };
  (settle(field_at<I, T>(), seen[I]), ...);
  return ok && src.end_object();
}

template <class T, class Src, size_t... I>
bool decode_record_array(Src& src, T& out, std::index_sequence<I...>) {
  if (!src.begin_array()) return false;
  bool ended = false;
  bool ok = true;
  auto element = [&](const auto& f, size_t index) {
    if (!ok) return;
    using F = std::remove_cvref_t<decltype(f)>;
    if (!ended) {
      bool more;
      if (!src.next_element(more)) {
        ok = false;
        return;
      }
      if (more) {
        ok = Codec<typename F::Member>::decode(src, out.*(f.member));
        return;
      }
      ended = true;
    }
    if constexpr (F::kDefaulted) out.*(f.member) = f.default_value();
    else ok = src.fail(invalid_length_text(index, length_text(kRecord<T>.name, sizeof...(I))));
  };
  (element(field_at<I, T>(), I), ...);
  return ok && src.end_array();
}

// A field's key as the compact writer puts it, laid out at compile time.
template <size_t I, class T>
inline constexpr KeyText kKeyText = key_text(field_at<I, T>().key);

template <class T, size_t... I>
void write_record_fields(Writer& w, const T& v, std::index_sequence<I...>) {
  auto one = [&]<size_t J>(std::integral_constant<size_t, J>) {
    constexpr const auto& f = field_at<J, T>();
    const auto& m = v.*(f.member);
    if (f.skipped(m)) return;
    if constexpr (plain_key(f.key)) w.key(kKeyText<J, T>);
    else w.key(f.key);
    Codec<std::remove_cvref_t<decltype(m)>>::write(w, m);
  };
  (one(std::integral_constant<size_t, I>{}), ...);
}

template <class T, size_t... I>
void record_fields_to_value(std::vector<Object::Entry>& entries, const T& v, std::index_sequence<I...>) {
  auto one = [&](const auto& f) {
    const auto& m = v.*(f.member);
    if (f.skipped(m)) return;
    entries.emplace_back(std::string(f.key), Codec<std::remove_cvref_t<decltype(m)>>::to_value(m));
  };
  (one(field_at<I, T>()), ...);
}

std::string struct_text(std::string_view name);

}  // namespace detail

template <DescribedRecord T>
struct Codec<T> {
  using Fields = std::make_index_sequence<detail::kFieldCount<T>>;

  template <class Src>
  static bool decode(Src& src, T& out) {
    Token t;
    if (!src.peek(t)) return false;
    if (t == Token::Object) return detail::decode_record_object(src, out, Fields{});
    if (t == Token::Array) return detail::decode_record_array(src, out, Fields{});
    return src.invalid_type(detail::struct_text(detail::kRecord<T>.name));
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    detail::write_record_fields(w, v, Fields{});
    w.end_object();
  }
  static Value to_value(const T& v) {
    std::vector<Object::Entry> entries;
    entries.reserve(detail::kFieldCount<T>);
    detail::record_fields_to_value(entries, v, Fields{});
    return Object::from_entries(std::move(entries));
  }
};

// ------------------------------------------------------------- enumerations

namespace detail {

template <class T>
inline constexpr auto kEnum = json_enum(Tag<T>{});

template <class T>
struct Alternatives;
template <class E>
  requires std::is_enum_v<E>
struct Alternatives<E> {
  static size_t index(E e) { return static_cast<size_t>(e); }
  template <size_t I>
  static constexpr bool unit() {
    return true;
  }
};
template <class... A>
struct Alternatives<std::variant<A...>> {
  static size_t index(const std::variant<A...>& v) { return v.index(); }
  template <size_t I>
  static constexpr bool unit() {
    return std::is_empty_v<std::variant_alternative_t<I, std::variant<A...>>>;
  }
};

template <class T>
inline constexpr size_t kVariantCount = kEnum<T>.variants.size();

// Decodes the data of variant I (or checks the null of a unit variant) into
// out, which becomes that variant.
template <class T, size_t I, class Src>
bool decode_alternative(Src& src, T& out, bool has_data) {
  if constexpr (std::is_enum_v<T>) {
    out = static_cast<T>(I);
  } else {
    out.template emplace<I>();
  }
  if constexpr (Alternatives<T>::template unit<I>()) {
    if (!has_data) return true;
    Token t;
    if (!src.peek(t)) return false;
    if (t != Token::Null) return src.invalid_type("unit");
    return src.read_null();
  } else {
    if (!has_data) return src.fail(invalid_type_text("unit variant", "newtype variant"));
    using A = std::variant_alternative_t<I, T>;
    return Codec<A>::decode(src, std::get<I>(out));
  }
}

template <class T, class Src, size_t... I>
bool decode_variant_at(Src& src, T& out, size_t index, bool has_data, std::index_sequence<I...>) {
  bool ok = false;
  ((index == I ? (ok = decode_alternative<T, I>(src, out, has_data), 0) : 0), ...);
  return ok;
}

template <class T, class Src>
bool decode_external(Src& src, T& out) {
  constexpr auto& spec = kEnum<T>;
  using Seq = std::make_index_sequence<kVariantCount<T>>;
  Token t;
  if (!src.peek(t)) return false;
  if constexpr (Src::kText) {
    if (t == Token::String) {
      std::string_view s;
      if (!src.read_string(s)) return false;
      int i = find_variant(s, spec.variants);
      if (i < 0) return src.fail(unknown_variant_text(s, spec.variants));
      return decode_variant_at(src, out, static_cast<size_t>(i), false, Seq{});
    }
    if (t != Token::Object) return src.fail("expected value");
    if (!src.begin_object()) return false;
    bool more;
    std::string_view key;
    if (!src.next_key(more, key)) return false;
    if (!more) return src.fail("expected value");
    int i = find_variant(key, spec.variants);
    if (i < 0) return src.fail(unknown_variant_text(key, spec.variants));
    if (!src.enter_value() || !decode_variant_at(src, out, static_cast<size_t>(i), true, Seq{})) return false;
    return src.end_enum_object();
  } else {
    const Value& v = src.current();
    if (t == Token::String) {
      int i = find_variant(v.as_string(), spec.variants);
      if (i < 0) return src.fail(unknown_variant_text(v.as_string(), spec.variants));
      return decode_variant_at(src, out, static_cast<size_t>(i), false, Seq{});
    }
    if (t != Token::Object) return src.invalid_type("string or map");
    if (v.as_object().size() != 1) return src.fail(invalid_value_text("map", "map with a single key"));
    const auto& [key, data] = *v.as_object().begin();
    int i = find_variant(key, spec.variants);
    if (i < 0) return src.fail(unknown_variant_text(key, spec.variants));
    ValueReader inner(data);
    if (!decode_variant_at(inner, out, static_cast<size_t>(i), true, Seq{})) return src.fail(inner.error());
    return true;
  }
}

template <class T>
bool decode_internal(const Value& v, T& out, std::string& error) {
  constexpr auto& spec = kEnum<T>;
  using Seq = std::make_index_sequence<kVariantCount<T>>;
  ValueReader r(v);
  if (!v.is_object()) {
    r.invalid_type(std::string("internally tagged enum ") + std::string(spec.name));
    error = r.error();
    return false;
  }
  const Value* tag = v.find(spec.tag);
  if (!tag) {
    error = missing_field_text(spec.tag);
    return false;
  }
  if (!tag->is_string()) {
    ValueReader t(*tag);
    t.invalid_type("variant identifier");
    error = t.error();
    return false;
  }
  int i = find_variant(tag->as_string(), spec.variants);
  if (i < 0) {
    error = unknown_variant_text(tag->as_string(), spec.variants);
    return false;
  }
  bool ok = false;
  auto one = [&]<size_t I>(std::integral_constant<size_t, I>) {
    if (static_cast<size_t>(i) != I) return;
    out.template emplace<I>();
    if constexpr (Alternatives<T>::template unit<I>()) {
      ok = true;
    } else {
      ok = Codec<std::variant_alternative_t<I, T>>::decode(r, std::get<I>(out));
      if (!ok) error = r.error();
    }
  };
  [&]<size_t... I>(std::index_sequence<I...>) { (one(std::integral_constant<size_t, I>{}), ...); }(Seq{});
  return ok;
}

}  // namespace detail

template <DescribedEnum T>
struct Codec<T> {
  static constexpr const auto& spec() { return detail::kEnum<T>; }

  template <class Src>
  static bool decode(Src& src, T& out) {
    if constexpr (detail::kEnum<T>.tag.empty()) {
      return detail::decode_external(src, out);
    } else {
      Token t;
      if (!src.peek(t)) return false;
      std::string error;
      if constexpr (Src::kText) {
        if (t != Token::Object)
          return src.invalid_type(std::string("internally tagged enum ") + std::string(spec().name));
        Value v;
        if (!src.read_any(v)) return false;
        if (!detail::decode_internal(v, out, error)) return src.fail(std::move(error));
      } else {
        if (!detail::decode_internal(src.current(), out, error)) return src.fail(std::move(error));
      }
      return true;
    }
  }

  static void write(Writer& w, const T& v) {
    size_t index = detail::Alternatives<T>::index(v);
    std::string_view name = spec().variants[index];
    if constexpr (std::is_enum_v<T>) {
      w.string(name);
    } else {
      visit_alternative(v, [&](const auto& a) {
        using A = std::remove_cvref_t<decltype(a)>;
        if constexpr (!spec().tag.empty()) {
          w.begin_object();
          w.key(spec().tag);
          w.string(name);
          if constexpr (!std::is_empty_v<A>)
            detail::write_record_fields(w, a, std::make_index_sequence<detail::kFieldCount<A>>{});
          w.end_object();
        } else if constexpr (std::is_empty_v<A>) {
          w.string(name);
        } else {
          w.begin_object();
          w.key(name);
          Codec<A>::write(w, a);
          w.end_object();
        }
      });
    }
  }

  static Value to_value(const T& v) {
    size_t index = detail::Alternatives<T>::index(v);
    std::string_view name = spec().variants[index];
    if constexpr (std::is_enum_v<T>) {
      return name;
    } else {
      Value out;
      visit_alternative(v, [&](const auto& a) {
        using A = std::remove_cvref_t<decltype(a)>;
        if constexpr (!spec().tag.empty()) {
          std::vector<Object::Entry> entries;
          entries.emplace_back(std::string(spec().tag), Value(name));
          if constexpr (!std::is_empty_v<A>)
            detail::record_fields_to_value(entries, a, std::make_index_sequence<detail::kFieldCount<A>>{});
          out = Object::from_entries(std::move(entries));
        } else if constexpr (std::is_empty_v<A>) {
          out = name;
        } else {
          Object o;
          o.insert_or_assign(name, Codec<A>::to_value(a));
          out = std::move(o);
        }
      });
      return out;
    }
  }

 private:
  template <class F>
  static void visit_alternative(const T& v, F&& f) {
    std::visit(f, v);
  }
};

// A custom codec that goes through a parsed value: derive from
// ValueCodec<T, Impl>, where Impl has from_value and to_value.
template <class T, class Impl>
struct ValueCodec {
  template <class Src>
  static bool decode(Src& src, T& out) {
    Value v;
    if (!src.read_any(v)) return false;
    auto r = Impl::from_value(v);
    if (!r) return src.fail(std::move(r).error());
    out = std::move(*r);
    return true;
  }
  static void write(Writer& w, const T& x) { w.value(Impl::to_value(x)); }
};

// ------------------------------------------------------------- entry points

template <class T>
Result<T> from_text(std::string_view text) {
  TextReader r(text);
  T out{};
  if (!Codec<T>::decode(r, out) || !r.finish()) return Err(r.error());
  return out;
}

template <class T>
Result<T> from_value(const Value& v) {
  ValueReader r(v);
  T out{};
  if (!Codec<T>::decode(r, out)) return Err(r.error());
  return out;
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

namespace detail {
// Room a record's compact text is likely to need: its keys as laid out and
// a few characters for each value, so that a small record is written into
// one allocation instead of growing its text step by step.
template <class T, size_t... I>
constexpr size_t record_text_hint(std::index_sequence<I...>) {
  return 2 + (size_t{0} + ... + (field_at<I, T>().key.size() + 12));
}
}  // namespace detail

template <class T>
std::string to_text(const T& v) {
  std::string out;
  if constexpr (DescribedRecord<T>)
    out.reserve(detail::record_text_hint<T>(std::make_index_sequence<detail::kFieldCount<T>>{}));
  Writer w(out);
  Codec<T>::write(w, v);
  return out;
}

template <class T>
std::string to_pretty_text(const T& v) {
  std::string out;
  Writer w(out, true);
  Codec<T>::write(w, v);
  return out;
}

template <class T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace quorvel::json
