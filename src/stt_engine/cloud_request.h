// Small pieces of every plain JSON exchange with the Vorlis service (the
// pairing, the sign-in): the request, and the string members of its reply.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "json/value.h"
#include "net/http.h"

namespace quorvel::stt_engine {

// POST of `body` as compact JSON, with no credential header and no redirects.
net::Request json_post(std::string url, const json::Value& body, std::chrono::milliseconds timeout);

// The member trimmed of Unicode white space when it is a string; "" when it
// is absent, of another type, or the reply is no object.
std::string string_member(const json::Value& reply, std::string_view key);

}  // namespace quorvel::stt_engine
