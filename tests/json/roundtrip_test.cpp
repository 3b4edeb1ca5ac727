// Generated values and records must come back unchanged through every
// writer and the matching decoder.
#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "json/json.h"
#include "json/record.h"

namespace quorvel::json {
namespace {

class RoundTripGenerator {
 public:
  explicit RoundTripGenerator(uint64_t seed) : rng_(seed) {}

  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  uint64_t bits() { return rng_(); }

  double finite_double() {
    for (;;) {
      double d = std::bit_cast<double>(bits());
      if (std::isfinite(d)) return below(4) == 0 ? std::round(d) : d;
    }
  }
  float finite_float() {
    for (;;) {
      float f = std::bit_cast<float>(static_cast<uint32_t>(bits()));
      if (std::isfinite(f)) return f;
    }
  }

  // Quotes, backslashes, control characters, DEL and multi-byte UTF-8.
  std::string text() {
    static const char* const pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
                                         "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\b", "\f", "\r", "0"};
    std::string s;
    for (uint64_t n = below(12); n > 0; --n) s += pieces[below(std::size(pieces))];
    return s;
  }

  Value value(int depth) {
    switch (below(depth > 0 ? 9 : 7)) {
      case 0: return nullptr;
      case 1: return below(2) == 0;
      case 2: return bits();
      case 3: return -static_cast<int64_t>(bits() >> 1) - 1;
      case 4: return finite_double();
      case 5: return static_cast<double>(finite_float());
      case 6: return text();
      case 7: {
        Array a;
        for (uint64_t n = below(5); n > 0; --n) a.push_back(value(depth - 1));
        return a;
      }
      default: {
        Object o;
        for (uint64_t n = below(5); n > 0; --n) o.insert_or_assign(text(), value(depth - 1));
        return o;
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

struct Segment {
  std::string text;
  uint64_t sequence_id = 0;
  int64_t offset = 0;
  uint8_t channel = 0;
  float confidence = 0;
  double start = 0;
  bool is_partial = false;
  std::optional<std::string> speaker;
  std::vector<std::optional<double>> marks;
  Value meta;
  std::optional<uint16_t> lane;
  friend bool operator==(const Segment&, const Segment&) = default;
};
constexpr auto json_record(Tag<Segment>) {
  using T = Segment;
  return record("Segment", field("text", &T::text), field("sequence_id", &T::sequence_id),
                field("offset", &T::offset), field("channel", &T::channel), field("confidence", &T::confidence),
                field("start", &T::start), field("is_partial", &T::is_partial),
                skip_if_none("speaker", &T::speaker), defaulted("marks", &T::marks), field("meta", &T::meta),
                field("lane", &T::lane));
}

TEST(RoundTrip, ValuesThroughCompactAndPrettyText) {
  RoundTripGenerator g(20240611);
  for (int i = 0; i < 400; ++i) {
    Value v = g.value(4);
    for (const std::string& text : {to_text(v), to_pretty_text(v)}) {
      auto back = parse(text);
      ASSERT_TRUE(back.has_value()) << back.error() << "\n" << text;
      ASSERT_EQ(*back, v) << text;
    }
  }
}

TEST(RoundTrip, InvalidUtf8IsWrittenAsReplacementCharacters) {
  struct Case {
    std::string given, written;
  };
  const Case cases[] = {
      {"Mic \xe9", "Mic \uFFFD"},
      {"a\xff\xfe" "b", "a\uFFFD\uFFFD" "b"},
      {"\xe2\x82", "\uFFFD"},            // a sequence cut short counts once
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is no character
      {"ok \xef\xbf\xbd \xc3\xa9", "ok \uFFFD \u00E9"},
  };
  for (const auto& c : cases) {
    // Object keys go through the same writer as values.
    Value v = Object{{c.given, Value(c.given)}};
    Segment segment;
    segment.text = c.given;
    for (const std::string& text : {to_text(v), to_pretty_text(v), to_text(segment)}) {
      auto back = parse(text);
      ASSERT_TRUE(back.has_value()) << back.error() << "\n" << text;
    }
    const std::string written = to_text(Value(c.given));
    auto back = parse(written);
    ASSERT_TRUE(back.has_value()) << written;
    auto expected = parse("\"" + c.written + "\"");
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(*back, *expected) << written;
  }
}

// inner as the writer quotes it, one character at a time.
std::string quoted_reference(std::string_view inner) {
  std::string out = "\"";
  for (unsigned char c : inner) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// The writer passes over plain text sixteen bytes at a time: a byte that needs
// an escape, or a sequence beyond ASCII, must be seen at any place.
TEST(RoundTrip, EscapesAndBadSequencesAtEveryPlaceInLongStrings) {
  const auto expected = quoted_reference;
  struct Piece {
    std::string given, written;
  };
  const Piece pieces[] = {
      {"\"", "\""}, {"\\", "\\"}, {"\n", "\n"}, {"\t", "\t"}, {std::string(1, '\0'), std::string(1, '\0')},
      {"\x1f", "\x1f"}, {"\x7f", "\x7f"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"}, {"\n\xFF", "\n\xEF\xBF\xBD"}, {"\"\xC3\xA9", "\"\xC3\xA9"},
  };
  for (const auto& piece : pieces) {
    for (size_t at = 0; at <= 20; ++at) {
      for (size_t after : {size_t{0}, size_t{5}, size_t{16}}) {
        const std::string head(at, 'x');
        const std::string tail(after, 'y');
        EXPECT_EQ(to_text(Value(head + piece.given + tail)), expected(head + piece.written + tail))
            << at << " " << after;
        // The same text as a key, which is written with its comma and colon.
        std::string object;
        Writer w(object);
        w.begin_object();
        w.key("a");
        w.u64(1);
        w.key(head + piece.given + tail);
        w.u64(2);
        w.end_object();
        EXPECT_EQ(object, "{\"a\":1," + expected(head + piece.written + tail) + ":2}") << at << " " << after;
      }
    }
  }
}

// On random text of characters at the edges of every UTF-8 rule, with at
// most one bad sequence in it, the writer's check must agree with the
// byte-by-byte one at any length and place, short and long text alike. Text
// judged valid is written as it is, other text with its bad sequences
// replaced.
TEST(RoundTrip, Utf8CheckAgreesWithTheByteByByteOne) {
  const std::string good[] = {"a", "a", "a", "\x7f", "\xc2\x80", "\xc3\xa9", "\xdf\xbf", "\xe0\xa0\x80",
                              "\xe2\x80\x94", "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf",
                              "\xf0\x90\x80\x80", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"};
  const std::string bad[] = {"\x80", "\xbf", "\xc0\x80", "\xc1\xbf", "\xc2", "\xe1", "\xe2\x80", "\xe0\x9f\xbf",
                             "\xed\xa0\x80", "\xf0\x8f\xbf\xbf", "\xf0\x90\x80", "\xf4\x90\x80\x80",
                             "\xf5\x80\x80\x80", "\xff", "\xc3\xc3\xa9", "\xe2\x80\x80\x80"};
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const size_t length = rng() % 70;
    const size_t flaw_at = rng() % 2 ? rng() % (length + 1) : std::string::npos;
    while (s.size() < length) {
      if (s.size() >= flaw_at && s.size() - flaw_at < 4) {
        s += bad[rng() % std::size(bad)];
        break;
      }
      s += good[rng() % std::size(good)];
    }
    if (flaw_at != std::string::npos && rng() % 2) s += good[rng() % std::size(good)];
    const bool valid = unicode::is_valid_utf8(s);
    const std::string expected = "\"" + (valid ? s : unicode::make_valid_utf8(s)) + "\"";
    ASSERT_EQ(to_text(Value(s)), expected) << i;
    std::string view_text;
    Writer(view_text).string(std::string_view(s));
    ASSERT_EQ(view_text, expected) << i;
  }
}

// Short strings are scanned in one piece when their storage allows it: a
// string_view allows no more than its size, a std::string its capacity.
TEST(RoundTrip, ShortStringsFromEveryKindOfStorage) {
  struct Odd {
    char given;
    std::string written;
  };
  const Odd odds[] = {{'x', "x"}, {'\0', "\\u0000"}, {'"', "\\\""}, {'\x80', "\xEF\xBF\xBD"}};
  for (size_t n = 1; n <= 40; ++n) {
    for (const auto& odd : odds) {
      for (size_t at = 0; at < n; ++at) {
        std::string s(n, 'x');
        s[at] = odd.given;
        const std::string expected = "\"" + std::string(at, 'x') + odd.written + std::string(n - at - 1, 'x') + "\"";
        std::string roomy;
        roomy.reserve(100);
        roomy = s;
        std::string small, from_view, from_roomy;
        Writer(small).string(s);
        Writer(from_view).string(std::string_view(s));
        Writer(from_roomy).string(roomy);
        EXPECT_EQ(small, expected) << n << " " << at;
        EXPECT_EQ(from_view, expected) << n << " " << at;
        EXPECT_EQ(from_roomy, expected) << n << " " << at;
        // Keys of each storage, with and without the comma before them.
        std::string object;
        Writer w(object);
        w.begin_object();
        w.key(s);
        w.string(roomy);
        w.key(roomy);
        w.string(std::string_view(s));
        w.key(std::string_view(s));
        w.null();
        w.end_object();
        EXPECT_EQ(object, "{" + expected + ":" + expected + "," + expected + ":" + expected + "," + expected + ":null}")
            << n << " " << at;
      }
    }
  }
}

TEST(RoundTrip, RecordsThroughEveryWriter) {
  RoundTripGenerator g(777);
  for (int i = 0; i < 400; ++i) {
    Segment s;
    s.text = g.text();
    s.sequence_id = g.bits();
    s.offset = static_cast<int64_t>(g.bits());
    s.channel = static_cast<uint8_t>(g.bits());
    s.confidence = g.finite_float();
    s.start = g.finite_double();
    s.is_partial = g.below(2) == 0;
    if (g.below(2)) s.speaker = g.text();
    for (uint64_t n = g.below(4); n > 0; --n)
      s.marks.push_back(g.below(3) ? std::optional<double>(g.finite_double()) : std::nullopt);
    s.meta = g.value(2);
    if (g.below(2)) s.lane = static_cast<uint16_t>(g.bits());

    for (const std::string& text : {to_text(s), to_pretty_text(s)}) {
      auto back = from_text<Segment>(text);
      ASSERT_TRUE(back.has_value()) << back.error() << "\n" << text;
      ASSERT_EQ(*back, s) << text;
    }
    Value v = to_value(s);
    auto from_v = from_value<Segment>(v);
    ASSERT_TRUE(from_v.has_value()) << from_v.error();
    ASSERT_EQ(*from_v, s);
    auto reparsed = parse(to_text(v));
    ASSERT_TRUE(reparsed.has_value());
    ASSERT_EQ(*reparsed, v);
  }
}


// Long text is written a piece at a time into a buffer that is appended to
// the output when full: escapes (which grow six-fold), sequences beyond
// ASCII and a bad sequence must come out the same wherever those edges fall,
// also when the bad sequence is found after earlier pieces were appended.
TEST(RoundTrip, LongStringsAcrossTheWritersBuffer) {
  const std::string good[] = {"\"", "\\", "\b", "\f", "\n", "\r", "\x01", "\x1f", "\xc3\xa9", "\xe2\x82\xac",
                              "\xf0\x9f\x98\x80", "\x7f"};
  const std::string bad[] = {"\xff", "\xe2\x82", "\xed\xa0\x80", "\xc3"};
  std::mt19937 rng(71);
  for (int i = 0; i < 300; ++i) {
    std::string s;
    const size_t length = rng() % 20000;
    // Mostly plain runs, or mostly escapes, which fill the buffer fastest.
    const bool dense = rng() % 4 == 0;
    const size_t flaw_at = rng() % 2 ? rng() % (length + 1) : std::string::npos;
    bool flawed = false;
    while (s.size() < length) {
      if (!flawed && s.size() >= flaw_at) {
        s += bad[rng() % std::size(bad)];
        flawed = true;
      } else if (dense || rng() % 3 == 0) {
        s += good[rng() % std::size(good)];
      } else {
        s.append(rng() % 40, 'a');
      }
    }
    const std::string inner = unicode::is_valid_utf8(s) ? s : unicode::make_valid_utf8(s);
    const std::string expected = quoted_reference(inner);
    // After text already in the output, which a bad sequence must not cut.
    std::string from_value = "[1,";
    Writer(from_value).value(Value(s));
    ASSERT_EQ(from_value, "[1," + expected) << i;
    std::string from_view;
    Writer(from_view).string(std::string_view(s));
    ASSERT_EQ(from_view, expected) << i;
    std::string object;
    Writer w(object);
    w.begin_object();
    w.key("a");
    w.null();
    w.key(s);
    w.u64(2);
    w.end_object();
    ASSERT_EQ(object, "{\"a\":null," + expected + ":2}") << i;
  }
  // Nothing but escapes, the most a text can grow.
  for (size_t n : {size_t{511}, size_t{512}, size_t{513}, size_t{1400}, size_t{9000}}) {
    const std::string s(n, '\x01');
    EXPECT_EQ(to_text(Value(s)), quoted_reference(s)) << n;
  }
}

// The same tree through the writer's calls one token at a time, which
// value() must match byte for byte.
void write_by_tokens(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.null(); break;
    case Value::Kind::Bool: w.boolean(v.as_bool()); break;
    case Value::Kind::UInt: w.u64(v.as_u64()); break;
    case Value::Kind::Int: w.i64(v.as_i64()); break;
    case Value::Kind::Float: w.f64(v.as_f64()); break;
    case Value::Kind::String: w.string(std::string_view(v.as_string())); break;
    case Value::Kind::Array:
      w.begin_array();
      for (const Value& e : v.as_array()) {
        w.element();
        write_by_tokens(w, e);
      }
      w.end_array();
      break;
    case Value::Kind::Object:
      w.begin_object();
      for (const auto& [k, e] : v.as_object()) {
        w.key(std::string_view(k));
        write_by_tokens(w, e);
      }
      w.end_object();
      break;
  }
}

// Trees whose text is many times the writer's buffer, deep ones whose
// indentation is longer than a run of spaces, and a tree written inside an
// object that the caller opened: compact and pretty alike.
TEST(RoundTrip, TreesLargerThanTheWritersBuffer) {
  RoundTripGenerator g(20261216);
  Array wide;
  for (int i = 0; i < 3000; ++i) wide.push_back(g.value(3));
  Value deep = g.value(2);
  for (int i = 0; i < 400; ++i) {
    Array level;
    level.push_back(Value(std::string(80, static_cast<char>('a' + i % 26))));
    level.push_back(std::move(deep));
    level.emplace_back(Object{}).as_object().insert_or_assign("k", Value(i));
    deep = Value(std::move(level));
  }
  std::vector<Value> trees;
  trees.emplace_back(std::move(wide));
  trees.push_back(std::move(deep));
  for (const Value& tree : trees) {
    for (bool pretty : {false, true}) {
      std::string by_tokens, by_value;
      Writer t(by_tokens, pretty);
      write_by_tokens(t, tree);
      Writer(by_value, pretty).value(tree);
      ASSERT_GT(by_value.size(), 32768u);
      ASSERT_EQ(by_value, by_tokens) << pretty;

      std::string around_tokens, around_value;
      Writer a(around_tokens, pretty), b(around_value, pretty);
      for (Writer* w : {&a, &b}) {
        w->begin_object();
        w->key("before");
        w->u64(1);
        w->key("tree");
      }
      write_by_tokens(a, tree);
      b.value(tree);
      for (Writer* w : {&a, &b}) {
        w->key("after");
        w->begin_array();
        w->element();
        w->value(Value(Array{}));
        w->element();
        w->value(Value("x"));
        w->end_array();
        w->end_object();
      }
      ASSERT_EQ(around_value, around_tokens) << pretty;
    }
  }
}

}  // namespace
}  // namespace quorvel::json
