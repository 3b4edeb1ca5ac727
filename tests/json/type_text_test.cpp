/*
 * Checks the wording that type_text gives for a C++ type, both the text it returns and the notes
 * it leaves behind. The types below are small fixtures whose json_record and json_enum overloads
 * supply field names, variant names and defaults. A record or data-carrying variant comes back by
 * name alone, while its fields or variants go into the TypeNotes passed in, so one TypeNotes can
 * collect a whole tree of types.
 */
#include "json/type_text.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::json {
namespace {

enum class Level { Low, High };
constexpr auto json_enum(Tag<Level>) { return enumeration("Level", "Low", "High"); }

struct Inner {
  std::string name;
};
constexpr auto json_record(Tag<Inner>) { return record("Inner", field("name", &Inner::name)); }

namespace alarm {
struct Off {};
struct After : Data<std::uint64_t> {};
}  // namespace alarm
using Alarm = std::variant<alarm::Off, alarm::After, Inner>;
namespace alarm {
// Sits in alarm because argument-dependent lookup on Tag<Alarm> reaches that namespace through Off
// and After. The names pair with the alternatives by position, so "Named" stands for Inner.
constexpr auto json_enum(Tag<Alarm>) { return enumeration("Alarm", "Off", "After", "Named"); }
}  // namespace alarm

namespace shape {
struct Dot {};
}  // namespace shape
using Shape = std::variant<shape::Dot, Inner>;
namespace shape {
constexpr auto json_enum(Tag<Shape>) { return internally_tagged("Shape", "kind", "Dot", "Labelled"); }
}  // namespace shape

struct Outer {
  std::string id;
  std::optional<std::int32_t> limit;
  bool loud = true;
  std::vector<Inner> inners;
  Level level = Level::Low;
  Alarm alarm;
  std::optional<std::string> note;
};
constexpr auto json_record(Tag<Outer>) {
  using T = Outer;
  // limit and note are both std::optional but are declared differently: field gives "absent or
  // null", defaulted gives "absent: null". With no third argument the default shown is that of an
  // empty member, such as [] for inners.
  return record("Outer", field("id", &T::id), field("limit", &T::limit), defaulted("loud", &T::loud, true),
                defaulted("inners", &T::inners), field("level", &T::level), field("alarm", &T::alarm),
                defaulted("note", &T::note));
}

template <class T>
std::string text_of() {
  TypeNotes notes;
  return type_text<T>(notes);
}

TEST(TypeText, PlainTypesReadAsTheFrontEndWritesThem) {
  const std::pair<std::string, std::string> cases[] = {
      {text_of<std::string>(), "string"},
      {text_of<bool>(), "boolean"},
      {text_of<std::int64_t>(), "integer"},
      {text_of<std::uint64_t>(), "integer (0 or more)"},
      {text_of<std::int32_t>(), "integer (-2147483648 to 2147483647)"},
      {text_of<std::uint8_t>(), "integer (0 to 255)"},
      {text_of<float>(), "number"},
      {text_of<Value>(), "any JSON value"},
      {text_of<std::vector<std::string>>(), "array of string"},
      {text_of<std::vector<std::vector<bool>>>(), "array of array of boolean"},
      {text_of<std::optional<std::string>>(), "string or null"},
      {text_of<std::map<std::string, std::int64_t, std::less<>>>(), "object of integer by any key"},
      {text_of<alarm::After>(), "integer (0 or more)"},
      {text_of<Level>(), "one of \"Low\", \"High\""},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

TEST(TypeText, ARecordIsNamedAndItsFieldsAndVariantsAreNotedOnce) {
  // One notes object serves all three calls, so Inner, reached through inners, Alarm and Shape,
  // must still end up as a single entry. Level gets no entry because its names are written out
  // where it is used.
  TypeNotes notes;
  EXPECT_EQ(type_text<std::vector<Outer>>(notes), "array of object Outer");
  EXPECT_EQ(type_text<Outer>(notes), "object Outer");
  EXPECT_EQ(type_text<Shape>(notes), "Shape");

  const std::map<std::string, NamedType, std::less<>> expected = {
      {"Outer",
       {true,
        {"`id`: string", "`limit`: integer (-2147483648 to 2147483647), optional (absent or null)",
         "`loud`: boolean, optional (absent: true)", "`inners`: array of object Inner, optional (absent: [])",
         "`level`: one of \"Low\", \"High\"", "`alarm`: Alarm", "`note`: string, optional (absent: null)"}}},
      {"Inner", {true, {"`name`: string"}}},
      {"Alarm", {false, {"\"Off\"", "{\"After\": integer (0 or more)}", "{\"Named\": object Inner}"}}},
      {"Shape", {false, {"{\"kind\": \"Dot\"}", "{\"kind\": \"Labelled\", and the fields of object Inner}"}}},
  };
  EXPECT_EQ(notes.types, expected);
}

}  // namespace
}  // namespace quorvel::json
