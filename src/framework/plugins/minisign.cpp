/*
 * Reads minisign key and signature files from Base64 and checks data against them with libsodium.
 * The parsers unwrap the outer Base64, split the text into lines, decode the inner Base64 lines
 * and cut them into fixed fields. verify_minisign then checks two signatures with the same key:
 * one over the data, one over the first signature and the trusted comment.
 */
#include "framework/plugins/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "base/base64.h"

namespace quorvel::framework::plugins {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits at '\n' and drops one '\r' before it. A final newline adds no empty line: "a\r\nb\n"
// gives "a" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// On success there are at least two lines, so callers may read lines[1] without a check.
Result<std::vector<std::string>> decoded_lines(std::string_view base64_file, std::string_view what) {
  auto text = base64::decode_strict(base64_file);
  if (!text) return Errf("the {} is not Base64: {}", what, text.error());
  auto lines = lines_of(*text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return Errf("the {} is not a minisign file", what);
  return lines;
}

// Does no bounds check: the caller must already know that `from` holds at least at + N bytes,
// which the exact size checks in the parsers establish.
template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& into, const std::string& from, std::size_t at) {
  std::copy_n(reinterpret_cast<const unsigned char*>(from.data()) + at, N, into.begin());
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file) {
  auto lines = TRY(decoded_lines(base64_file, "public key"));
  auto raw = base64::decode_strict(lines[1]);
  // 42 bytes: 2 of algorithm, 8 of key id from offset 2, 32 of key from offset 10.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return Err("the public key is not a minisign Ed25519 key");
  MinisignPublicKey key;
  copy_bytes(key.key_id, *raw, 2);
  copy_bytes(key.key, *raw, 10);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file) {
  auto lines = TRY(decoded_lines(base64_file, "signature"));
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return Err("the signature has no trusted comment");
  auto raw = base64::decode_strict(lines[1]);
  // 74 bytes: 2 of algorithm, 8 of key id, 64 of signature. The case of the second letter is what
  // tells a signature over the data from one over its hash.
  if (!raw || raw->size() != 74 || (raw->compare(0, 2, "Ed") != 0 && raw->compare(0, 2, "ED") != 0))
    return Err("the signature is not a minisign Ed25519 signature");
  auto global = base64::decode_strict(lines[3]);
  if (!global || global->size() != 64) return Err("the signature's global signature is malformed");
  MinisignSignature sig;
  sig.prehashed = raw->compare(0, 2, "ED") == 0;
  copy_bytes(sig.key_id, *raw, 2);
  copy_bytes(sig.signature, *raw, 10);
  // The prefix, with its trailing space, is cut off because the global signature covers only the
  // text after it.
  sig.trusted_comment = lines[2].substr(kTrusted.size());
  copy_bytes(sig.global_signature, *global, 0);
  return sig;
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return Err("the signature library could not start");
  if (key.key_id != signature.key_id) return Err("the signature was made with another key");
  // Declared outside the branch because `message` may point into it until the check below.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  unsigned long long length = data.size();
  if (signature.prehashed) {
    crypto_generichash(hash.data(), hash.size(), message, length, nullptr, 0);
    message = hash.data();
    length = hash.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0)
    return Err("the signature does not match the data");
  // The signed bytes are the 64 raw signature bytes followed directly by the comment; a separator
  // or a kept prefix would make the check fail.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0)
    return Err("the signature's trusted comment was altered");
  return Ok();
}

}  // namespace quorvel::framework::plugins
