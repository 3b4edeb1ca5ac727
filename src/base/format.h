// Text formatting with fmt's syntax, its format strings checked at compile
// time as fmt::format checks them:
//
//   std::string s = quorvel::format("{} of {}", done, total);
//
// fmt is header-only here, and fmt::format compiles fmt's whole formatting
// engine (integers, floating point, padding) into every file that calls it:
// some 90 KB of code and seconds of compile time per file. These wrappers
// hand the arguments over type-erased to the engine compiled once, in
// format.cpp; a file that formats compiles only the packing of its
// arguments.
#pragma once

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace quorvel {

std::string vformat(fmt::string_view f, fmt::format_args args);
void vappend_format(std::string& out, fmt::string_view f, fmt::format_args args);
void vprint(std::FILE* to, fmt::string_view f, fmt::format_args args);

template <class... T>
std::string format(fmt::format_string<T...> f, T&&... args) {
  return quorvel::vformat(f, fmt::make_format_args(args...));
}

// Appends to `out` what format() would return.
template <class... T>
void append_format(std::string& out, fmt::format_string<T...> f, T&&... args) {
  quorvel::vappend_format(out, f, fmt::make_format_args(args...));
}

// Writes what format() would return to `to` (standard output by default).
template <class... T>
void print(std::FILE* to, fmt::format_string<T...> f, T&&... args) {
  quorvel::vprint(to, f, fmt::make_format_args(args...));
}
template <class... T>
void print(fmt::format_string<T...> f, T&&... args) {
  quorvel::vprint(stdout, f, fmt::make_format_args(args...));
}

}  // namespace quorvel
