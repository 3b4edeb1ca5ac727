// Signatures in the minisign format, as update packages carry them: a
// public key file ("untrusted comment" line, key line) and a signature file
// (untrusted comment, signature line, "trusted comment" line, global
// signature line), each handed around as the Base64 of the whole file.
// Ed25519 over the data ("Ed") or over its BLAKE2b-512 hash ("ED"); the
// global signature covers the signature and the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::framework::plugins {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// From the Base64 of the key file.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file);
// From the Base64 of the signature file; checks only its form.
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file);
// Fails unless `data` was signed by `key`, trusted comment included.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data);

}  // namespace quorvel::framework::plugins
