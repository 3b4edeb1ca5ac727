/*
 * Builds the POST request of a JSON exchange and reads string members out of the reply. Absent,
 * mistyped and blank members come back as the same empty string, so a caller needs one test for
 * all three.
 */
#include "stt_engine/cloud_request.h"

#include <utility>

#include "base/unicode.h"
#include "json/json.h"

namespace quorvel::stt_engine {

net::Request json_post(std::string url, const json::Value& body, std::chrono::milliseconds timeout) {
  return net::Request{.method = "POST",
                      .url = std::move(url),
                      .headers = {{"Content-Type", "application/json"}},
                      .body = json::to_text(body),
                      .timeout = timeout};
}

std::string string_member(const json::Value& reply, std::string_view key) {
  const json::Value* value = reply.find(key);
  if (!value || !value->is_string()) return {};
  return std::string(unicode::trim(value->as_string()));
}

}  // namespace quorvel::stt_engine
