/*
 * Looks up compiled-in pages by request path and derives a content type from the path's ending. An
 * exact match wins, and only then does a page route fall back to the index page.
 */
#include "framework/assets.h"

#include <array>
#include <utility>

namespace quorvel::framework {

const Asset* find_asset(std::string_view path) {
  auto lookup = [](std::string_view p) -> const Asset* {
    for (const auto& a : compiled_assets())
      if (a.path == p) return &a;
    return nullptr;
  };
  if (path.empty() || path == "/") return lookup("/index.html");
  if (const Asset* exact = lookup(path)) return exact;
  // With no slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the segment.
  // "/a.b/c" gives "c" and the index page; a missing "/x.js" gives null.
  auto last = path.substr(path.rfind('/') + 1);
  if (last.find('.') == std::string_view::npos) return lookup("/index.html");
  return nullptr;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
      {".mp4", "audio/mp4"},
      {".m4a", "audio/mp4"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".flac", "audio/flac"},
  }};
  // Case matters: "/A.PNG" matches nothing here and gets the default.
  for (auto& [ext, type] : kTypes)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

}  // namespace quorvel::framework
