// The HTTP text the IPC server reads and writes besides what Beast parses:
// the media type of a body, a single byte range, and the framing of event
// streams (server-sent events inside a chunked reply).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::framework::http_text {

// Whether a Content-Type value names application/octet-stream, in any
// case, whatever its parameters.
bool is_octet_stream(std::string_view content_type);

// The part of a file a GET /asset/ answers with.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// A single "bytes=" range as RFC 9110 reads it against a file of `size`
// bytes: nullopt to serve the whole file (no range, or one we ignore: a
// malformed or multi-part one), an empty range for an unsatisfiable one.
// An end past the file is clamped to its last byte.
std::optional<std::optional<ByteRange>> resolve_range(std::string_view header, std::uint64_t size);

// One server-sent event: "event: <name>", then a "data: " line for each
// line of the payload (a CR before a line feed is dropped), then a blank
// line.
std::string event_frame(std::string_view name, std::string_view payload);

// One chunk of a chunked body: the size in hexadecimal, CRLF, the data,
// CRLF.
std::string chunk(std::string_view data);

}  // namespace quorvel::framework::http_text
