// The one file that compiles fmt's formatting engine for the wrappers.
#include "base/format.h"

#include <iterator>

namespace quorvel {

std::string vformat(fmt::string_view f, fmt::format_args args) { return fmt::vformat(f, args); }

void vappend_format(std::string& out, fmt::string_view f, fmt::format_args args) {
  fmt::vformat_to(std::back_inserter(out), f, args);
}

void vprint(std::FILE* to, fmt::string_view f, fmt::format_args args) { fmt::vprint(to, f, args); }

}  // namespace quorvel
