// Standard reason phrases of HTTP status codes, for messages that write a
// status as "404 Not Found" whatever phrase the server sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::net {

// The registered reason phrase of a status code, or nullopt.
std::optional<std::string_view> reason_phrase(int status);

// "404 Not Found"; a code without a phrase gives "599 <unknown status code>".
std::string status_text(int status);

}  // namespace quorvel::net
