/*
 * Two kinds of HTTP text are handled here: request header values are judged, and the bytes of an
 * event stream are built. Nothing is kept between calls, and malformed input is answered through
 * the return value.
 */
#include "framework/http_text.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/format.h"

namespace quorvel::framework::http_text {

bool is_octet_stream(std::string_view content_type) {
  return ascii::equals_ignoring_case(ascii::trim(content_type.substr(0, content_type.find(';'))),
                                     "application/octet-stream");
}

std::optional<std::optional<ByteRange>> resolve_range(std::string_view header, std::uint64_t size) {
  header = ascii::trim(header);
  if (header.empty()) return std::nullopt;
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || ascii::lower(header.substr(0, kUnit.size())) != kUnit) return std::nullopt;
  std::string_view spec = ascii::trim(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first_text = ascii::trim(spec.substr(0, dash)), last_text = ascii::trim(spec.substr(dash + 1));
  if (first_text.empty()) {  // suffix: the last N bytes
    auto n = ascii::parse_u64(last_text);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return std::optional<ByteRange>();
    // With size 1000, "bytes=-300" gives first 700 and length 300, while "bytes=-5000" is cut to
    // the whole file.
    std::uint64_t len = std::min(*n, size);
    return std::optional<ByteRange>(ByteRange{size - len, len});
  }
  auto first = ascii::parse_u64(first_text);
  if (!first) return std::nullopt;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto l = ascii::parse_u64(last_text);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);  // an end past the file is clamped
  }
  if (*first >= size) return std::optional<ByteRange>();
  return std::optional<ByteRange>(ByteRange{*first, last - *first + 1});
}

std::string event_frame(std::string_view name, std::string_view payload) {
  // SSE frames a value line by line; a payload holding line breaks gets one
  // "data:" line per line.
  std::string frame = "event: ";
  frame += name;
  frame += "\n";
  std::string_view rest = payload;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    frame += "data: ";
    frame += line;
    frame += "\n";
    // The end is tested after a line is written, so an empty payload still yields one empty data
    // line.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  frame += "\n";
  return frame;
}

// Ten bytes get the size line "a". Empty data would give "0", which HTTP reads as the end of the
// body.
std::string chunk(std::string_view data) { return quorvel::format("{:x}\r\n{}\r\n", data.size(), data); }

}  // namespace quorvel::framework::http_text
