/*
 * Holds the parts of the model list lookup that do not depend on the entry type: the digest by
 * which the cache compares keys, and a fetch that reduces each failure to a logged warning and an
 * empty optional.
 */
#include "llm/cloud_model_list.h"

#include <sodium.h>

#include "net/status.h"

namespace quorvel::llm {

KeyDigest key_digest(std::string_view key) {
  KeyDigest digest{};
  // SHA-256 writes exactly 32 bytes, the size of KeyDigest. The length is passed explicitly, so
  // the key needs no terminating zero.
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return digest;
}

std::optional<std::string> fetch_model_list_body(std::string_view target, std::string_view word,
                                                 const net::Request& request) {
  auto sent = net::send(request);
  if (!sent) {
    // The client's text names no header value, so the key stays out.
    log::warn(target, "Failed to fetch {} models: {}. Using fallback.", word, sent.error().message);
    return std::nullopt;
  }
  const int status = sent->status();
  if (status < 200 || status > 299) {
    log::warn(target, "{} API returned status {}. Using fallback models.", word, net::status_text(status));
    return std::nullopt;
  }
  auto body = sent->read_all();
  if (!body) {
    log::warn(target, "Failed to parse {} response: {}. Using fallback.", word, body.error().message);
    return std::nullopt;
  }
  return std::move(*body);
}

}  // namespace quorvel::llm
