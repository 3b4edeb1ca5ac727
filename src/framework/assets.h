// The pages compiled into the program from the frontend/ folder.
#pragma once

#include <span>
#include <string_view>

namespace quorvel::framework {

struct Asset {
  std::string_view path;  // "/index.html"
  std::span<const unsigned char> bytes;
};

std::span<const Asset> compiled_assets();

// The asset for a request path: "/" is "/index.html", and a path whose last
// segment has no extension (a page route such as "/settings") is answered
// with the index page. Null when there is none.
const Asset* find_asset(std::string_view path);

std::string_view content_type_for(std::string_view path);

}  // namespace quorvel::framework
