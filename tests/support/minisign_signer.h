// A minisign key pair made for one test, writing key and signature files in
// the Base64 form that update manifests and the updater's settings carry.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace quorvel::testing {

// Makes an Ed25519 key pair with libsodium at construction and keeps it beside an eight-byte key
// id that goes into both the public key and each signature, which lets a verifier pair them.
// Signing runs the same detached-signature helper twice, the second time over the first result.
class MinisignSigner {
 public:
  explicit MinisignSigner(std::string_view key_id = "\x31\x43\x03\x75\xb0\x2f\xbc\x22") {
    // A repeated call returns 1, so only a negative result means failure.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    // Reads eight bytes whatever the view's length, so a caller's id needs at least that many.
    key_id_.assign(key_id.data(), 8);
  }

  std::string public_key_file() const {
    // 2 + 8 + 32 = 42 raw bytes before encoding.
    std::string raw = "Ed" + key_id_ + std::string(reinterpret_cast<const char*>(public_key_.data()), 32);
    return base64::encode("untrusted comment: minisign public key\n" + base64::encode(raw) + "\n");
  }

  // `prehashed`: the "ED" form over the BLAKE2b-512 hash of the data.
  std::string sign(std::string_view data, bool prehashed = true,
                   const std::string& trusted = "timestamp:1765900000\tfile:quorvel.deb") const {
    std::array<unsigned char, 64> hash{};
    std::string message(data);
    if (prehashed) {
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      // From here the 64 raw hash bytes are what gets signed, not the data.
      message.assign(reinterpret_cast<const char*>(hash.data()), hash.size());
    }
    std::string sig = detached(message);
    std::string line = std::string(prehashed ? "ED" : "Ed") + key_id_ + sig;
    // Covers the raw signature and the comment's text without its "trusted comment: " label,
    // binding the two together.
    std::string global = detached(sig + trusted);
    return base64::encode("untrusted comment: signature from minisign secret key\n" + base64::encode(line) +
                          "\ntrusted comment: " + trusted + "\n" + base64::encode(global) + "\n");
  }

 private:
  std::string detached(const std::string& message) const {
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key_.data());
    return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
  }

  std::array<unsigned char, 32> public_key_{};
  std::array<unsigned char, 64> secret_key_{};
  std::string key_id_;
};

}  // namespace quorvel::testing
