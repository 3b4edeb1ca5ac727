/*
 * Pins down the JSON reader and writer at text level: exact error messages with their line and
 * column, the number kind each literal gets, key order, float notation and escaping. Most tests
 * are tables run through parse, to_text, f64_text or f32_text and compared literally, so a change
 * of wording or digits fails here. The float test instead draws many values from a seeded
 * generator and compares their digits with those of std::to_chars.
 */
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"

namespace quorvel::json {
namespace {

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(Parse, SyntaxErrorsNameTheProblemAndItsPlace) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t\r\n", "EOF while parsing a value at line 2 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"truth", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309", "number out of range at line 1 column 8"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\uzzzz\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {[] {
         // Each round opens an object and an array, so 64 rounds reach depth 128 just as 128
         // brackets do. A round is 6 bytes long, which puts the last bracket at 64 * 6 = column
         // 384.
         std::string s;
         for (int i = 0; i < 64; ++i) s += "{\"a\":[";
         return s;
       }(),
       "recursion limit exceeded at line 1 column 384"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Parse, ReadsEveryKindOfValue) {
  auto v = parse(" {\"s\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\", \"n\":null,\"t\":true,\"f\":false,"
                 "\"a\":[1,-2,3.5,[]],\"o\":{}}\r\n");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->find("s")->as_string(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(v->find("n")->is_null());
  EXPECT_TRUE(v->find("t")->as_bool());
  EXPECT_FALSE(v->find("f")->as_bool());
  const Array& a = v->find("a")->as_array();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].as_u64(), 1u);
  EXPECT_EQ(a[1].as_i64(), -2);
  EXPECT_EQ(a[2].as_f64(), 3.5);
  EXPECT_TRUE(a[3].as_array().empty());
  EXPECT_TRUE(v->find("o")->as_object().empty());

  // The deepest nesting that is accepted; one more level gives the recursion error listed above.
  auto deep = parse(std::string(127, '[') + std::string(127, ']'));
  EXPECT_TRUE(deep.has_value()) << deep.error();
}

TEST(Parse, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Value::Kind kind;
    double as_double;
  };
  // Integers without a sign are UInt up to 2^64 - 1 and negative ones are Int down to -2^63; one
  // step past either bound falls back to Float instead of failing. A fraction or an exponent makes
  // a Float even when the value is whole. Underflow such as 1e-400 reads as 0, whereas overflow is
  // an error.
  const Case cases[] = {
      {"0", Value::Kind::UInt, 0},
      {"18446744073709551615", Value::Kind::UInt, 18446744073709551615.0},
      {"18446744073709551616", Value::Kind::Float, 18446744073709551616.0},
      {"-9223372036854775808", Value::Kind::Int, -9223372036854775808.0},
      {"-9223372036854775809", Value::Kind::Float, -9223372036854775809.0},
      {"-0", Value::Kind::Float, -0.0},
      {"5.0", Value::Kind::Float, 5},
      {"1e2", Value::Kind::Float, 100},
      {"1E-2", Value::Kind::Float, 0.01},
      {"1e-400", Value::Kind::Float, 0},
      {"123456789012345678901234567890", Value::Kind::Float, 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(v->as_f64(), c.as_double) << c.text;
  }
  // -0.0 == 0.0 holds, so the table's comparison can't see a lost sign.
  EXPECT_TRUE(std::signbit(parse("-0")->as_f64()));
}

TEST(Parse, RepeatedKeyKeepsTheLastValueAndKeysAreSorted) {
  auto v = parse("{\"b\":1,\"a\":2,\"b\":3,\"B\":4}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_text(*v), "{\"B\":4,\"a\":2,\"b\":3}");

  // Large objects take another sorting path.
  std::string text = "{";
  // Counts down from 40, so keys with i % 30 between 1 and 10 come twice and the smaller i comes
  // last: k5 gets 35, then 5, and must keep 5. k0 is written only once, by i = 30. That leaves 30
  // distinct keys. The final comma is then overwritten by the closing brace.
  for (int i = 40; i > 0; --i) text += "\"k" + std::to_string(i % 30) + "\":" + std::to_string(i) + ",";
  text.back() = '}';
  auto big = parse(text);
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ(big->as_object().size(), 30u);
  EXPECT_EQ(big->find("k0")->as_u64(), 30u);
  EXPECT_EQ(big->find("k5")->as_u64(), 5u);
  EXPECT_EQ(big->as_object().begin()->first, "k0");
}

TEST(Write, FloatNotationOfBothWidths) {
  struct Case {
    double value;
    const char* text;
  };
  // Doubles are written plainly from 1e-5 up to just below 1e16, and with an exponent outside that
  // range. Whole values keep ".0" so that they read back as Float. Infinities and NaN have no JSON
  // form and become null. A float widened to double shows the digits of the double, hence
  // 0.699999988079071 for 0.7f.
  const Case f64_cases[] = {
      {1.0, "1.0"}, {1500.0, "1500.0"}, {123.0, "123.0"}, {0.00012, "0.00012"}, {0.0001, "0.0001"},
      {1e-5, "0.00001"}, {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"}, {0.0, "0.0"}, {-0.0, "-0.0"},
      {0.1, "0.1"}, {-2.5, "-2.5"}, {1e16, "1e+16"}, {9999999999999998.0, "9999999999999998.0"},
      {1.2345678901234568e20, "1.2345678901234568e+20"}, {18446744073709551616.0, "1.8446744073709552e+19"},
      {static_cast<double>(0.7f), "0.699999988079071"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"}, {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : f64_cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;

  struct Case32 {
    float value;
    const char* text;
  };
  // The float writer works out the shortest digits at float width, so 0.7f stays "0.7". Its plain
  // range differs too: 1e-6 is still written out here but takes an exponent as a double, and the
  // exponent form already starts at 1e13.
  const Case32 f32_cases[] = {
      {0.9f, "0.9"}, {0.85f, "0.85"}, {0.7f, "0.7"}, {1.0f, "1.0"}, {16777216.0f, "16777216.0"},
      {1e-6f, "0.000001"}, {1e-7f, "1e-7"}, {9999999e6f, "9999999000000.0"}, {1e13f, "1e+13"},
      {3.4028235e38f, "3.4028235e+38"}, {-0.0f, "-0.0"}, {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : f32_cases) EXPECT_EQ(f32_text(c.value), c.text) << c.text;
}

// Values of up to three decimals take a short way to their digits; whatever
// the way, a value's text must read back to it and carry exactly the digits
// of its shortest form.
TEST(Write, FloatsWithFewDecimalsKeepTheirShortestDigits) {
  // Reduces a number's text to its bare digits so that different notations can be compared:
  // "1500.0" and "1.5e+03" both give "15". The exponent is cut off first, since its digits would
  // otherwise be counted.
  const auto significant = [](std::string_view text) {
    std::string digits;
    for (char c : text.substr(0, text.find('e')))
      if (c >= '0' && c <= '9') digits.push_back(c);
    digits.erase(0, digits.find_first_not_of('0'));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
  };
  const auto check = [&](auto v) {
    const std::string text = std::is_same_v<decltype(v), float> ? f32_text(static_cast<float>(v)) : f64_text(v);
    char sci[64];
    // to_chars without a precision yields the shortest digits that read back to the same value, at
    // the width of v. Parsing back at that same width matters, as a float's short text names a
    // different double.
    const auto end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    EXPECT_EQ(significant(text), significant(std::string_view(sci, static_cast<size_t>(end - sci)))) << text;
    decltype(v) back{};
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, v) << text;
  };
  // The fixed seed makes every run draw the same values, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Integers of thousandths across every magnitude the short way takes and
    // past its bounds, then the same nudged to a neighbouring value.
    const int digits = 1 + static_cast<int>(rng() % 16);
    // The + 1 keeps m from being zero. With digits = 4, m runs from 1 to 10000 and d from 0.001 to
    // 10 in size; the neighbour taken by nextafter usually needs many more digits.
    const uint64_t m = rng() % static_cast<uint64_t>(std::pow(10.0, digits)) + 1;
    const double d = (rng() % 2 ? -1.0 : 1.0) * static_cast<double>(m) / 1000.0;
    check(d);
    check(std::nextafter(d, 0.0));
    const float f = static_cast<float>(d / std::pow(10.0, rng() % 10));
    check(f);
    check(std::nextafter(f, 0.0f));
  }
  // Chosen values around powers of ten and of two, plus 0.1 + 0.2, which looks short but needs 17
  // digits.
  for (double d : {1e-3, 0.0015, 99999999999.999, 1e11, 100000000000.001, 0.1 + 0.2, 4503599627370.497}) check(d);
  for (float f : {1e-3f, 999.999f, 1000.0f, 1000.001f, 0.5f, 0.737f, 511.999f, 512.001f}) check(f);
}

TEST(Write, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"a/b\x7f\xc3\xa9", "\"a/b\x7f\xc3\xa9\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_text(Value(in)), out);
}

TEST(Write, CompactAndPretty) {
  Value v = Object{{"b", Object{}}, {"a", Array{1, -2, Value(nullptr), Array{}}}, {"c", Object{{"x", true}}}};
  EXPECT_EQ(to_text(v), "{\"a\":[1,-2,null,[]],\"b\":{},\"c\":{\"x\":true}}");
  // Members come out sorted by key whatever order they were given in, and empty containers stay on
  // one line even in the indented form.
  EXPECT_EQ(to_pretty_text(v),
            "{\n  \"a\": [\n    1,\n    -2,\n    null,\n    []\n  ],\n  \"b\": {},\n  \"c\": {\n    \"x\": true\n  }\n}");
  EXPECT_EQ(to_pretty_text(Value(Array{})), "[]");
  EXPECT_EQ(to_pretty_text(Value(1.5)), "1.5");
}

}  // namespace
}  // namespace quorvel::json
