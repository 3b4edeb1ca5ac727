// The reader builds values its own way (members gathered on stacks, keys
// sorted once, strings scanned sixteen bytes at a time). These tests hold
// its results to values built member by member through Object's own
// insertion, over random documents of every shape, and its errors in long
// strings to the texts and places the short ones have.
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"

namespace quorvel::json {
namespace {

// Keys that sort close together: shared eight-byte prefixes, a key that is
// a prefix of another, one holding a NUL byte, case pairs, non-ASCII.
const std::vector<std::string> kKeys = {
    "",          "a",           std::string("a\0", 2), std::string("a\0b", 3), "audio_start_time",
    "audio_start_timf",         "audio_end_time",      "audio_st",              "id",
    "ID",        "is_partial",  "speaker",             "text",                  "\xc3\xa9t\xc3\xa9",
    "k1",        "k10",         "k2",                  "zzzzzzzzzzzzzzzzzzzz",  "\x7f",
};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Writes a random value into text and returns the value it stands for.
  Value value(std::string& text, int depth) {
    space(text);
    Value v;
    const int kind = depth > 3 ? pick(6) : pick(9);
    switch (kind) {
      case 0:
        text += "null";
        break;
      case 1: {
        const bool b = pick(2) == 0;
        text += b ? "true" : "false";
        v = b;
        break;
      }
      case 2: {
        const uint64_t n = pick(3) == 0 ? rng_() : rng_() % 1000;
        Writer(text).u64(n);
        v = n;
        break;
      }
      case 3: {
        const int64_t n = -1 - static_cast<int64_t>(rng_() % (uint64_t{1} << 62));
        Writer(text).i64(n);
        v = n;
        break;
      }
      case 4: {
        double d = std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
        if (pick(8) == 0) d = -0.0;
        if (pick(8) == 0) d = 1e300 * (pick(2) ? 1 : -1);
        Writer(text).f64(d);
        v = d;
        break;
      }
      case 5: {
        std::string s = string_text(text);
        v = std::move(s);
        break;
      }
      case 6:
      case 7: {
        text += '[';
        Array items;
        const int n = pick(4) == 0 ? 0 : pick(depth == 0 ? 60 : 12);
        for (int i = 0; i < n; ++i) {
          if (i) text += ',';
          items.push_back(value(text, depth + 1));
        }
        space(text);
        text += ']';
        v = std::move(items);
        break;
      }
      default: {
        text += '{';
        Object o;
        // Now and then up to 40 members, past the size where the sort
        // changes method.
        const int n = pick(4) == 0 ? pick(41) : pick(8);
        for (int i = 0; i < n; ++i) {
          if (i) text += ',';
          space(text);
          std::string key;
          if (pick(3) == 0) {
            key = string_text(text);
          } else {
            key = kKeys[static_cast<size_t>(pick(static_cast<int>(kKeys.size())))];
            escaped(text, key);
          }
          space(text);
          text += ':';
          o.insert_or_assign(key, value(text, depth + 1));
        }
        space(text);
        text += '}';
        v = std::move(o);
        break;
      }
    }
    space(text);
    return v;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  void space(std::string& text) {
    static const char kSpace[] = {' ', '\n', '\t', '\r'};
    while (pick(6) == 0) text += kSpace[pick(4)];
  }

  // A random string of 0 to 80 bytes, mostly plain text with the odd
  // character that needs an escape or more than one byte, written into text.
  std::string string_text(std::string& text) {
    static const std::vector<std::string> kPieces = {
        "a", "b", "Z", " ", "0", "/", "\"", "\\", "\n", "\t", std::string(1, '\x01'), std::string(1, '\x1f'),
        "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f", "word ",
    };
    std::string s;
    const int len = pick(4) == 0 ? pick(4) : pick(81);
    while (static_cast<int>(s.size()) < len) {
      // Plain runs most of the time, so the fast scan meets long ones.
      s += pick(3) ? kPieces[static_cast<size_t>(pick(5))] : kPieces[static_cast<size_t>(pick(17))];
    }
    escaped(text, s);
    return s;
  }

  // Quotes s into text, choosing among the forms the reader accepts.
  void escaped(std::string& text, const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    auto u = [&](uint32_t cp) {
      text += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(cp >> shift) & 15];
    };
    text += '"';
    for (size_t i = 0; i < s.size();) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      if (c < 0x20 || c == '"' || c == '\\' || (pick(10) == 0)) {
        // Decode the character to escape it as \uXXXX (a surrogate pair
        // past the basic plane), or by its short form where it has one.
        uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (c == '"' && pick(2)) text += "\\\"";
        else if (c == '\\' && pick(2)) text += "\\\\";
        else if (c == '\n' && pick(2)) text += "\\n";
        else if (c == '/' && pick(2)) text += "\\/";
        else if (cp >= 0x10000) {
          u(0xD800 + ((cp - 0x10000) >> 10));
          u(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          u(cp);
        }
      } else {
        text.append(s, i, len);
      }
      i += len;
    }
    text += '"';
  }

  std::mt19937_64 rng_;
};

TEST(ParseIdentity, RandomDocumentsParseToTheValuesBuiltMemberByMember) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    Generator g(seed);
    std::string text;
    const Value expected = g.value(text, 0);
    auto parsed = parse(text);
    ASSERT_TRUE(parsed.has_value()) << "seed " << seed << ": " << parsed.error();
    ASSERT_TRUE(*parsed == expected) << "seed " << seed;
    // Sorted keys and all: written back, both read the same.
    ASSERT_EQ(to_text(*parsed), to_text(expected)) << "seed " << seed;
  }
}

TEST(ParseIdentity, ErrorsInLongStringsNameTheSamePlace) {
  // Each bad byte sits past one or more sixteen-byte blocks of good text;
  // the column is the one the short forms of these errors report.
  struct Case {
    std::string before;  // good text after the opening quote
    std::string bad;
    std::string message;
    size_t column_after;  // where the error is reported, counted from the first bad byte
  };
  const std::string ascii(37, 'a');
  const std::string mixed = "caf\xc3\xa9 na\xc3\xafve \xe2\x80\x94 r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x98\x80 done";
  const Case cases[] = {
      {ascii, "\xff\"", "invalid unicode code point", 2},
      {mixed, "\xff\"", "invalid unicode code point", 2},
      {mixed + ascii, "\xc3\x28\"", "invalid unicode code point", 3},
      {ascii + mixed, "\xed\xa0\x80\"", "invalid unicode code point", 4},
      {mixed, "\xe2\x82\"", "invalid unicode code point", 3},
      {ascii, "\t\"", "control character (\\u0000-\\u001F) found while parsing a string", 1},
      {mixed, "\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1},
      {mixed + "\\n" + ascii, "\xff\"", "invalid unicode code point", 2},
      {ascii, "", "EOF while parsing a string", 0},
  };
  for (const auto& c : cases) {
    const std::string text = "\"" + c.before + c.bad;
    const size_t column = 1 + c.before.size() + c.column_after;
    auto r = parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), c.message + " at line 1 column " + std::to_string(column)) << text;
  }
  // Good text around the blocks' edges still reads whole.
  for (size_t n = 0; n < 40; ++n) {
    const std::string s = std::string(n, 'x') + "\xc3\xa9" + std::string(n % 17, 'y');
    auto r = parse("\"" + s + "\"");
    ASSERT_TRUE(r.has_value()) << n << ": " << r.error();
    EXPECT_EQ(r->as_string(), s);
  }
}

}  // namespace
}  // namespace quorvel::json
