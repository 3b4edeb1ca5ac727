/*
 * Checks the JSON record layer by decoding one text along two routes: straight from the text, and
 * through a parsed Value. The small types at the top describe themselves with json_record or
 * json_enum overloads, picked by Tag<T>. row<T> pairs an input with both decoders for T, and check
 * runs them and compares the decoded value, written back as compact text, or the error message.
 * The tests at the end go the other way: they build values, compare compact, pretty and Value
 * output with exact text, and read some of it back.
 */
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "json/record.h"

namespace quorvel::json {
namespace {

// Mixes the kinds of field a record can have: required, optional, defaulted and left out when
// empty. Adding or moving a field changes the expected strings in the tests below, since they
// spell out the whole written record.
struct Sample {
  std::string text;
  uint8_t count = 0;
  float ratio = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Value extra;
  std::optional<std::string> speaker;
  // A default-constructed Sample holds 0 here, but decoding an object without "level" gives 3, the
  // default named in json_record. The two differ so that a test can tell which one was applied.
  uint32_t level = 0;
  // Lets the tests compare a decoded record with the one that was written.
  friend bool operator==(const Sample&, const Sample&) = default;
};
// The order of the fields here is the order in which they are written to text and the order of the
// elements in the array form. "note" uses plain field() on an optional: it may be absent from an
// object, and is written as null when empty, while "speaker" is left out altogether.
constexpr auto json_record(Tag<Sample>) {
  using T = Sample;
  return record("Sample", field("text", &T::text), field("count", &T::count), field("ratio", &T::ratio),
                field("note", &T::note), defaulted("tags", &T::tags), defaulted("extra", &T::extra),
                skip_if_none("speaker", &T::speaker), defaulted("level", &T::level, 3u));
}

// Has no field with a default, so its array form must hold exactly three elements; the tests try
// two, three and four.
struct Triple {
  std::string a;
  uint64_t b = 0;
  bool c = false;
};
constexpr auto json_record(Tag<Triple>) {
  return record("Triple", field("a", &Triple::a), field("b", &Triple::b), field("c", &Triple::c));
}

// A single field makes the length error use the singular: "with 1 element".
struct One {
  std::string save_path;
};
constexpr auto json_record(Tag<One>) { return record("One", field("save_path", &One::save_path)); }

// With a default for both fields, "{}" and "[]" are complete inputs and give an empty list and a
// null code.
struct AllDefaulted {
  std::vector<Triple> items;
  std::optional<int64_t> code;
};
constexpr auto json_record(Tag<AllDefaulted>) {
  return record("AllDefaulted", defaulted("items", &AllDefaulted::items), defaulted("code", &AllDefaulted::code));
}

enum class Priority { Low, Normal, High, Critical };
// The names stand in the order of the enumerators, so the two lists must be changed together. With
// four names, the unknown variant message lists them after "expected one of".
constexpr auto json_enum(Tag<Priority>) { return enumeration("Priority", "Low", "Normal", "High", "Critical"); }
enum class ActionType { Button, Reply };
// Two names are joined by "or" in the unknown variant message, without "one of".
constexpr auto json_enum(Tag<ActionType>) { return enumeration("ActionType", "Button", "Reply"); }
enum class Lonely { Only };
// A lone name is given by itself: "expected `Only`".
constexpr auto json_enum(Tag<Lonely>) { return enumeration("Lonely", "Only"); }

// An alternative without data is written as a bare string, "Never", whereas the ones built on
// Data<> become an object with one key, such as {"Seconds":30}.
struct Never {};
struct Seconds : Data<uint64_t> {};
struct SystemError : Data<std::string> {};
using Timeout = std::variant<Never, Seconds, SystemError>;
// Names are matched to the variant's alternatives by position: a Seconds, second in the variant,
// is written under the second name.
constexpr auto json_enum(Tag<Timeout>) { return enumeration("Timeout", "Never", "Seconds", "SystemError"); }

struct Disconnected {
  std::string device_name;
  std::string device_type;
};
constexpr auto json_record(Tag<Disconnected>) {
  return record("Disconnected", field("device_name", &Disconnected::device_name),
                field("device_type", &Disconnected::device_type));
}
struct ListChanged {};
using DeviceEvent = std::variant<Disconnected, ListChanged>;
// Here the variant name sits under "type" in the same object as the alternative's own fields. The
// names follow the order of the variant and need not equal the type names: ListChanged is written
// as "DeviceListChanged".
constexpr auto json_enum(Tag<DeviceEvent>) {
  return internally_tagged("DeviceEvent", "type", "DeviceDisconnected", "DeviceListChanged");
}

// Kept as a plain number of tenths; decoded by hand from a value.
struct Tenths {
  int64_t n = 0;
};

}  // namespace

// The unnamed namespace is closed before this point because a specialization must be declared in a
// namespace that encloses the primary template. Only the two Value conversions are written out
// here; decoding from text also goes through from_value, and its error gets the position added.
template <>
struct Codec<Tenths> : ValueCodec<Tenths, Codec<Tenths>> {
  // Rounds to the nearest tenth instead of cutting off: 2.46 becomes 24.6 and then 25, where a
  // plain cast would give 24. Anything but a number is refused with this codec's own message.
  static Result<Tenths> from_value(const Value& v) {
    if (!v.is_number()) return Err("expected a number of tenths");
    return Tenths{static_cast<int64_t>(std::lround(v.as_f64() * 10))};
  }
  // The cast comes before the division, since integer division would lose the tenth: 25 must give
  // 2.5, not 2.
  static Value to_value(const Tenths& t) { return static_cast<double>(t.n) / 10; }
};

namespace {

// Puts the hand-written codec inside a record, to show that its values and its errors pass through
// the record decoder.
struct Reading {
  Tenths level;
  std::string unit;
};
constexpr auto json_record(Tag<Reading>) {
  return record("Reading", field("level", &Reading::level), field("unit", &Reading::unit));
}

// What a decoder made of a text: the decoded value written back as compact
// text, or the error.
template <class T>
std::string via_text(std::string_view text) {
  // Writing the result back makes filled-in defaults and omitted fields visible in the string that
  // is compared.
  auto r = from_text<T>(text);
  return r ? to_text(*r) : "error: " + r.error();
}
// Same as via_text but with a parse first. A failure there gets its own prefix, "parse error: ",
// so a syntax error can be told from a value of the wrong type.
template <class T>
std::string via_value(std::string_view text) {
  auto v = parse(text);
  if (!v) return "parse error: " + v.error();
  auto r = from_value<T>(*v);
  return r ? to_text(*r) : "error: " + r.error();
}

// Plain function pointers hide the decoded type, so rows for different types can share one vector.
struct Case {
  std::string (*text_decoder)(std::string_view);
  std::string (*value_decoder)(std::string_view);
  std::string input;
  std::string from_text;   // result of the text decoder
  std::string from_value;  // result of the value decoder; empty: as from_text without the position
};

// Leave value_result out when both decoders agree apart from the position. Pass it when the
// messages differ, and also for syntax errors, where the value route has another prefix and keeps
// the position.
template <class T>
Case row(std::string input, std::string text_result, std::string value_result = "") {
  return {via_text<T>, via_value<T>, std::move(input), std::move(text_result), std::move(value_result)};
}

std::string without_position(const std::string& s) {
  auto at = s.rfind(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

// Uses EXPECT rather than ASSERT so that one failing row does not hide the rows after it; the
// input in the message identifies the row.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.text_decoder(c.input), c.from_text) << "text decoder, input " << c.input;
    // An empty from_value means "derive it", so a row cannot ask for an empty result from the
    // value decoder.
    std::string value_result = c.from_value.empty() ? without_position(c.from_text) : c.from_value;
    EXPECT_EQ(c.value_decoder(c.input), value_result) << "value decoder, input " << c.input;
  }
}

// Pins the split between "invalid value", an integer outside the target's range, and "invalid
// type", a different kind of token. Numbers with a fraction or exponent count as floating point
// even when whole, so 1.0 and 1e2 are refused by integer types. So are "-0" and integers too large
// for 64 bits: 18446744073709551616 is one past the u64 maximum and is reported as a float.
TEST(RecordDecode, ScalarsByType) {
  // Floats accept integers, and 3 is written back as 3.0. 1e39 fits a double but not a float, so
  // it turns infinite and is written as null, while 1e999 exceeds even a double and fails as a
  // number. In a map a repeated key keeps the last value: "b" ends as 3.
  check({
      row<uint8_t>("0", "0"),
      row<uint8_t>("255", "255"),
      row<uint8_t>("256", "error: invalid value: integer `256`, expected u8 at line 1 column 3"),
      row<uint8_t>("-1", "error: invalid value: integer `-1`, expected u8 at line 1 column 2"),
      row<uint8_t>("1.0", "error: invalid type: floating point `1.0`, expected u8 at line 1 column 3"),
      row<uint8_t>("-0", "error: invalid type: floating point `-0.0`, expected u8 at line 1 column 2"),
      row<uint16_t>("65536", "error: invalid value: integer `65536`, expected u16 at line 1 column 5"),
      row<uint32_t>("4294967295", "4294967295"),
      row<uint32_t>("4294967296", "error: invalid value: integer `4294967296`, expected u32 at line 1 column 10"),
      row<uint64_t>("18446744073709551615", "18446744073709551615"),
      row<uint64_t>("18446744073709551616",
                    "error: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"),
      row<uint64_t>("1e2", "error: invalid type: floating point `100.0`, expected u64 at line 1 column 3"),
      row<uint64_t>("\"5\"", "error: invalid type: string \"5\", expected u64 at line 1 column 3"),
      row<int64_t>("-9223372036854775808", "-9223372036854775808"),
      row<int64_t>("9223372036854775808",
                   "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"),
      row<int64_t>("-9223372036854775809",
                   "error: invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 20"),
      row<int64_t>("1.5", "error: invalid type: floating point `1.5`, expected i64 at line 1 column 3"),
      row<int32_t>("-2147483649", "error: invalid value: integer `-2147483649`, expected i32 at line 1 column 11"),
      row<float>("1e39", "null"),
      row<float>("0.85", "0.85"),
      row<float>("3", "3.0"),
      row<float>("true", "error: invalid type: boolean `true`, expected f32 at line 1 column 4"),
      row<double>("1e16", "1e+16"),
      row<double>("-7", "-7.0"),
      row<double>("1e999", "error: number out of range at line 1 column 5", "parse error: number out of range at line 1 column 5"),
      row<std::string>("null", "error: invalid type: null, expected a string at line 1 column 4"),
      row<std::string>("\"\"", "\"\""),
      row<std::string>("12", "error: invalid type: integer `12`, expected a string at line 1 column 2"),
      row<bool>("\"false\"", "error: invalid type: string \"false\", expected a boolean at line 1 column 7"),
      row<bool>("[]", "error: invalid type: sequence, expected a boolean at line 1 column 1"),
      row<bool>("{}", "error: invalid type: map, expected a boolean at line 1 column 1"),
      row<std::vector<uint64_t>>("[1, 2]", "[1,2]"),
      row<std::vector<uint64_t>>("[1,1.5]", "error: invalid type: floating point `1.5`, expected u64 at line 1 column 7"),
      row<std::vector<uint64_t>>("null", "error: invalid type: null, expected a sequence at line 1 column 4"),
      row<std::optional<std::string>>("null", "null"),
      row<std::map<std::string, uint64_t, std::less<>>>("{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"),
      row<std::map<std::string, uint64_t, std::less<>>>("{\"a\":-1}",
                                                        "error: invalid value: integer `-1`, expected u64 at line 1 column 8"),
      row<std::map<std::string, uint64_t, std::less<>>>("[]",
                                                        "error: invalid type: sequence, expected a map at line 1 column 1"),
      row<Value>("{\"b\":[1,{}],\"a\":null}", "{\"a\":null,\"b\":[1,{}]}"),
  });
}

TEST(RecordDecode, ObjectAndArrayForms) {
  // What the shortest accepted Sample turns into: "note", "tags" and "extra" appear with their
  // empty values, "level" with its default 3, and "speaker" is missing because it is unset.
  const std::string ok = "{\"text\":\"a\",\"count\":1,\"ratio\":0.5,\"note\":null,\"tags\":[],\"extra\":null,\"level\":3}";
  // In the four-element Sample array, elements 4 and 5 (tags, extra) take their defaults, but
  // speaker at index 6 has none, hence "invalid length 6"; a seventh element fixes that and level
  // is defaulted. Defaults cover absence only: "tags":null is an error. A repeated "text" fails in
  // the text decoder, yet passes through a Value, which holds one entry per key. Unknown keys are
  // skipped, and names are case-sensitive, so "Count" is ignored.
  check({
      row<Sample>("{\"text\":\"a\",\"count\":1,\"ratio\":0.5}", ok),
      row<Sample>("{\"x\":{\"y\":[1,{\"z\":null}]},\"text\":\"a\",\"count\":1,\"Count\":7,\"ratio\":0.5,\"note\":null}",
                  ok),
      row<Sample>("{\"text\":\"a\",\"text\":\"a\",\"count\":1,\"ratio\":0.5}",
                  "error: duplicate field `text` at line 1 column 19", ok),
      row<Sample>("{\"Text\":\"a\",\"count\":1,\"ratio\":0.5}", "error: missing field `text` at line 1 column 34"),
      row<Sample>("{\"text\":\"a\",\"ratio\":0.5,\n\"speaker\":\"S\"}", "error: missing field `count` at line 2 column 14"),
      row<Sample>("{\"text\":null,\"count\":1,\"ratio\":0.5}",
                  "error: invalid type: null, expected a string at line 1 column 13"),
      // The text decoder reports in document order, the value decoder in key order.
      row<Sample>("{\"text\":5,\"count\":300}", "error: invalid type: integer `5`, expected a string at line 1 column 10",
                  "error: invalid value: integer `300`, expected u8"),
      row<Sample>("{\"ratio\":\"x\"}", "error: invalid type: string \"x\", expected f32 at line 1 column 13"),
      row<Sample>("{\"text\":\"a\",\"count\":1,\"ratio\":1e39,\"speaker\":\"S\",\"level\":9,\"tags\":[\"t\"],\"extra\":[2]}",
                  "{\"text\":\"a\",\"count\":1,\"ratio\":null,\"note\":null,\"tags\":[\"t\"],\"extra\":[2],"
                  "\"speaker\":\"S\",\"level\":9}"),
      row<Sample>("{\"text\":\"a\",\"count\":1,\"ratio\":0.5,\"tags\":null}",
                  "error: invalid type: null, expected a sequence at line 1 column 46"),
      row<Sample>("[\"a\",1,0.5,null]", "error: invalid length 6, expected struct Sample with 8 elements at line 1 column 16"),
      row<Sample>("[\"a\",1,0.5,null,[],null,null]", ok),
      row<Sample>("5", "error: invalid type: integer `5`, expected struct Sample at line 1 column 1"),
      row<Sample>("\"x\"", "error: invalid type: string \"x\", expected struct Sample at line 1 column 3"),
      row<Triple>("[\"a\",1,true]", "{\"a\":\"a\",\"b\":1,\"c\":true}"),
      row<Triple>("[\"a\",1]", "error: invalid length 2, expected struct Triple with 3 elements at line 1 column 7"),
      row<Triple>("[\"a\",1,true,4]", "error: trailing characters at line 1 column 13",
                  "error: invalid length 4, expected fewer elements in array"),
      row<Triple>("[\"a\",1,true,]", "error: trailing comma at line 1 column 13", "parse error: trailing comma at line 1 column 13"),
      row<Triple>("{\"a\":\"a\",\"b\":1,\"c\":true}\n  \t", "{\"a\":\"a\",\"b\":1,\"c\":true}"),
      row<Triple>("{\"a\":\"a\",\"b\":1,\"c\":true} x", "error: trailing characters at line 1 column 26",
                  "parse error: trailing characters at line 1 column 26"),
      row<Triple>("", "error: EOF while parsing a value at line 1 column 0",
                  "parse error: EOF while parsing a value at line 1 column 0"),
      row<One>("[]", "error: invalid length 0, expected struct One with 1 element at line 1 column 2"),
      row<AllDefaulted>("{}", "{\"items\":[],\"code\":null}"),
      row<AllDefaulted>("[]", "{\"items\":[],\"code\":null}"),
      row<AllDefaulted>("[[[\"x\",2,false]],4401]", "{\"items\":[{\"a\":\"x\",\"b\":2,\"c\":false}],\"code\":4401}"),
      row<AllDefaulted>("{\"items\":[{\"a\":\"x\"}]}", "error: missing field `b` at line 1 column 19"),
  });
}

TEST(RecordDecode, Enumerations) {
  // A variant without data is accepted as "Normal" or as {"Normal":null}. One with data needs the
  // object form, so a bare "Seconds" fails. For input of the wrong shape, such as {} or 5, the two
  // decoders word the error differently, so those rows give both. The "type" key of a DeviceEvent
  // may come after other fields on input but is written first.
  check({
      row<Priority>("\"Normal\"", "\"Normal\""),
      row<Priority>("{\"Normal\":null}", "\"Normal\""),
      row<Priority>("{\"Normal\":0}", "error: invalid type: integer `0`, expected unit at line 1 column 12"),
      row<Priority>("{}", "error: expected value at line 1 column 2",
                    "error: invalid value: map, expected map with a single key"),
      row<Priority>("{\"Low\":null,\"High\":null}", "error: expected value at line 1 column 11",
                    "error: invalid value: map, expected map with a single key"),
      row<Priority>("5", "error: expected value at line 1 column 1",
                    "error: invalid type: integer `5`, expected string or map"),
      row<Priority>("\"low\"",
                    "error: unknown variant `low`, expected one of `Low`, `Normal`, `High`, `Critical` at line 1 column 5"),
      row<ActionType>("\"Submit\"", "error: unknown variant `Submit`, expected `Button` or `Reply` at line 1 column 8"),
      row<Lonely>("{\"x\":null}", "error: unknown variant `x`, expected `Only` at line 1 column 5"),
      row<Timeout>("{\"Seconds\":30}", "{\"Seconds\":30}"),
      row<Timeout>("\"Never\"", "\"Never\""),
      row<Timeout>("\"Seconds\"", "error: invalid type: unit variant, expected newtype variant at line 1 column 9"),
      row<Timeout>("{\"Seconds\":-1}", "error: invalid value: integer `-1`, expected u64 at line 1 column 14"),
      row<Timeout>("{\"SystemError\":\"disk full\"}", "{\"SystemError\":\"disk full\"}"),
      row<Timeout>("{\"SystemError\":3}", "error: invalid type: integer `3`, expected a string at line 1 column 17"),
      row<DeviceEvent>("{\"device_name\":\"m\",\"type\":\"DeviceDisconnected\",\"device_type\":\"x\"}",
                       "{\"type\":\"DeviceDisconnected\",\"device_name\":\"m\",\"device_type\":\"x\"}"),
      row<DeviceEvent>("{\"type\":\"DeviceListChanged\",\"extra\":1}", "{\"type\":\"DeviceListChanged\"}"),
      row<DeviceEvent>("{\"device_name\":\"m\"}", "error: missing field `type` at line 1 column 19"),
      row<DeviceEvent>("{\"type\":\"DeviceDisconnected\"}", "error: missing field `device_name` at line 1 column 29"),
      row<DeviceEvent>("{\"type\":\"Gone\"}",
                       "error: unknown variant `Gone`, expected `DeviceDisconnected` or `DeviceListChanged` at line 1 column 15"),
      row<Reading>("{\"level\":2.5,\"unit\":\"dB\"}", "{\"level\":2.5,\"unit\":\"dB\"}"),
      row<Reading>("{\"level\":\"x\",\"unit\":\"dB\"}", "error: expected a number of tenths at line 1 column 13"),
      row<DeviceEvent>("[]", "error: invalid type: sequence, expected internally tagged enum DeviceEvent at line 1 column 1"),
  });
}

// Keys written ahead of time must match the ones escaped as they go: keys
// that need an escape, lie beyond ASCII or are too long for the fixed
// layout are written the ordinary way, wherever they stand in the record.
struct OddKeys {
  // The four members hold different numbers, so a key paired with the wrong member shows up in the
  // text.
  uint32_t a = 1;
  uint32_t b = 2;
  uint32_t c = 3;
  uint32_t d = 4;
  std::optional<uint32_t> e;
  friend bool operator==(const OddKeys&, const OddKeys&) = default;
};
constexpr auto json_record(Tag<OddKeys>) {
  using T = OddKeys;
  // The field that can be skipped stands first, so the key after it is written once right after
  // the brace and once after a comma. The two long keys differ in length by a single character.
  return record("OddKeys", skip_if_none("e", &T::e), field("q\"t\\", &T::a), field("caf\xc3\xa9", &T::b),
                field("a_key_of_sixty_one_characters_that_no_fixed_layout_will_hold", &T::c),
                field("a_key_of_sixty_characters_that_the_fixed_layout_still_holds", &T::d));
}

TEST(RecordWrite, KeysLaidOutAheadMatchEscapedOnes) {
  const std::string keys[] = {"\"q\\\"t\\\\\":", "\"caf\xc3\xa9\":",
                              "\"a_key_of_sixty_one_characters_that_no_fixed_layout_will_hold\":",
                              "\"a_key_of_sixty_characters_that_the_fixed_layout_still_holds\":"};
  OddKeys k;
  // Leaves out the opening brace so that the same tail fits both with and without "e" in front.
  const std::string tail = keys[0] + "1," + keys[1] + "2," + keys[2] + "3," + keys[3] + "4}";
  EXPECT_EQ(to_text(k), "{" + tail);
  // Now the escaped key is no longer first and needs a comma before it.
  k.e = 5;
  EXPECT_EQ(to_text(k), "{\"e\":5," + tail);
  // Reading back shows that escaped keys are matched by their decoded characters, not by the way
  // they are spelled in the text.
  auto back = from_text<OddKeys>(to_text(k));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, k);
  // Pretty text puts a space after the colon and indents each key, so the same keys are checked in
  // a second layout.
  EXPECT_EQ(to_pretty_text(k), "{\n  \"e\": 5,\n  \"q\\\"t\\\\\": 1,\n  \"caf\xc3\xa9\": 2,\n  "
                               "\"a_key_of_sixty_one_characters_that_no_fixed_layout_will_hold\": 3,\n  "
                               "\"a_key_of_sixty_characters_that_the_fixed_layout_still_holds\": 4\n}");
}

TEST(RecordWrite, CompactPrettyAndValue) {
  Sample s;
  s.text = "line\tone/é\x1f";
  s.count = 7;
  // A float is written with the digits that identify it as a float, 0.7. Once widened to a double
  // in a Value, the same number reads 0.699999988079071.
  s.ratio = 0.7f;
  s.tags = {"x", "y"};
  s.extra = Object{{"k", Array{}}};
  s.level = 2;
  EXPECT_EQ(to_text(s),
            "{\"text\":\"line\\tone/é\\u001f\",\"count\":7,\"ratio\":0.7,\"note\":null,\"tags\":[\"x\",\"y\"],"
            "\"extra\":{\"k\":[]},\"level\":2}");
  EXPECT_EQ(to_pretty_text(s),
            "{\n  \"text\": \"line\\tone/é\\u001f\",\n  \"count\": 7,\n  \"ratio\": 0.7,\n  \"note\": null,\n"
            "  \"tags\": [\n    \"x\",\n    \"y\"\n  ],\n  \"extra\": {\n    \"k\": []\n  },\n  \"level\": 2\n}");
  // Values hold sorted keys and the widened float.
  Value v = to_value(s);
  EXPECT_EQ(to_text(v),
            "{\"count\":7,\"extra\":{\"k\":[]},\"level\":2,\"note\":null,\"ratio\":0.699999988079071,"
            "\"tags\":[\"x\",\"y\"],\"text\":\"line\\tone/é\\u001f\"}");
  // The widened ratio narrows back to exactly the same float, so strict equality holds below.
  auto back = from_value<Sample>(v);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
  s.speaker = "S";
  // The key appears between "extra" and "level", its place in json_record, not at the end.
  EXPECT_NE(to_text(s).find(",\"speaker\":\"S\",\"level\":2}"), std::string::npos);

  EXPECT_EQ(to_text(Priority::Critical), "\"Critical\"");
  // The inner braces initialise the Data<uint64_t> base of Seconds.
  EXPECT_EQ(to_text(Timeout{Seconds{{30}}}), "{\"Seconds\":30}");
  EXPECT_EQ(to_text(to_value(Timeout{Never{}})), "\"Never\"");
  DeviceEvent e = Disconnected{"mic", "Microphone"};
  EXPECT_EQ(to_text(e), "{\"type\":\"DeviceDisconnected\",\"device_name\":\"mic\",\"device_type\":\"Microphone\"}");
  // In a Value the keys are sorted, so "type" moves from first place to last, behind the two
  // device keys.
  EXPECT_EQ(to_text(to_value(e)), "{\"device_name\":\"mic\",\"device_type\":\"Microphone\",\"type\":\"DeviceDisconnected\"}");
  // An alternative without fields is still an object here, holding just its tag, unlike Never,
  // which becomes a bare string.
  EXPECT_EQ(to_text(DeviceEvent{ListChanged{}}), "{\"type\":\"DeviceListChanged\"}");
  // An empty list stays on one line as [] even in pretty text, and an unset optional is written as
  // null.
  EXPECT_EQ(to_pretty_text(AllDefaulted{}), "{\n  \"items\": [],\n  \"code\": null\n}");
}

}  // namespace
}  // namespace quorvel::json
