/*
 * Feeds fixed inputs to the HTTP text helpers and compares their exact results, with no server or
 * socket involved. The media type, byte range and event frame tests walk tables and tag each row
 * with a trace, so a failure names its input. The chunk test calls its helper directly.
 */
#include "framework/http_text.h"

#include <gtest/gtest.h>

namespace quorvel::framework::http_text {
namespace {

TEST(HttpText, RecognisesTheOctetStreamMediaType) {
  const struct {
    std::string_view content_type;
    bool bytes;
  } cases[] = {
      {"application/octet-stream", true},
      {"Application/Octet-Stream", true},
      {" application/octet-stream ; charset=binary", true},
      {"\tapplication/octet-stream;", true},
      {"application/json", false},
      {"application/octet-streams", false},
      {"application/octet-stream-x;a=b", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(is_octet_stream(c.content_type), c.bytes);
  }
}

// nullopt: the whole file; an empty range: 416; else the part.
TEST(HttpText, ResolvesOneByteRangeAgainstTheFileSize) {
  using Answer = std::optional<std::optional<ByteRange>>;
  // The two outcomes differ only in which optional is empty: here the outer one, in the next line
  // an inner one inside an engaged outer. Written as std::nullopt, the second would equal the
  // first, and a 416 could no longer be told from the whole file.
  const Answer whole = std::nullopt;
  const Answer unsatisfiable = std::optional<ByteRange>();
  // Takes a length, not the last position: "bytes=2-4" includes both ends, so it is part(2, 3),
  // and "bytes=-3" of 10 bytes starts at 10 - 3 = 7.
  auto part = [](std::uint64_t first, std::uint64_t length) { return Answer(ByteRange{first, length}); };
  const struct {
    std::string_view header;
    std::uint64_t size;
    Answer answer;
  } cases[] = {
      {"bytes=0-0", 10, part(0, 1)},
      {"bytes=2-4", 10, part(2, 3)},
      {"BYTES=2-4", 10, part(2, 3)},
      {" bytes= 2 - 4 ", 10, part(2, 3)},
      {"bytes=7-", 10, part(7, 3)},
      {"bytes=7-100", 10, part(7, 3)},    // an end past the file is clamped
      {"bytes=-3", 10, part(7, 3)},       // the last three bytes
      {"bytes=-30", 10, part(0, 10)},
      {"bytes=10-", 10, unsatisfiable},
      {"bytes=-0", 10, unsatisfiable},
      {"bytes=0-", 0, unsatisfiable},
      {"bytes=-5", 0, unsatisfiable},
      {"", 10, whole},
      {"bytes=4-2", 10, whole},           // malformed
      {"bytes=1-2,4-5", 10, whole},       // several parts
      {"bytes=", 10, whole},
      {"bytes=-", 10, whole},
      {"bytes=a-", 10, whole},
      {"bytes=+1-2", 10, whole},
      {"bytes=99999999999999999999-", 10, whole},  // beyond 64 bits
      {"items=0-1", 10, whole},
      {"bytes 0-1", 10, whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " of " + std::to_string(c.size));
    EXPECT_EQ(resolve_range(c.header, c.size), c.answer);
  }
}

TEST(HttpText, FramesAnEventLineByLine) {
  const struct {
    std::string_view payload;
    std::string frame;
  } cases[] = {
      {R"({"n":1})", "event: e\ndata: {\"n\":1}\n\n"},
      {"", "event: e\ndata: \n\n"},
      {"a\nb", "event: e\ndata: a\ndata: b\n\n"},
      {"a\r\nb\r\n", "event: e\ndata: a\ndata: b\ndata: \n\n"},
      {"a\rb", "event: e\ndata: a\rb\n\n"},  // only a CR before a line feed goes
  };
  for (const auto& c : cases) {
    // A line feed at the end opens one more, empty data line: "a\r\nb\r\n" splits into "a", "b"
    // and "".
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(event_frame("e", c.payload), c.frame);
  }
}

TEST(HttpText, WritesAChunkWithItsHexadecimalSize) {
  EXPECT_EQ(chunk("hello"), "5\r\nhello\r\n");
  // 255 is the largest size with two hexadecimal digits; it must come out in lower case, without
  // prefix or padding.
  EXPECT_EQ(chunk(std::string(255, 'x')), "ff\r\n" + std::string(255, 'x') + "\r\n");
}

}  // namespace
}  // namespace quorvel::framework::http_text
