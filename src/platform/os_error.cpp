#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace quorvel::platform {

std::string os_error_text(int error_number) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return quorvel::format("{} (os error {})", text, error_number);
}

std::string os_error_text(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return os_error_text(code.value());
  }
  return code.message();
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace quorvel::platform
