// Operating-system error texts in one form everywhere: the system's message
// followed by its number, e.g. "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <system_error>

namespace quorvel::platform {

std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& code);

// The text for the calling thread's current errno.
std::string last_os_error_text();

}  // namespace quorvel::platform
