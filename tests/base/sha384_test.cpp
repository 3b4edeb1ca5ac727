/*
 * Compares sha384_digest with fixed expected digests: each input is hashed in one call, and the
 * digest is turned into lowercase hex for the comparison.
 */
#include "base/sha384.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Writes the high four bits first, so 0x3a becomes "3a" and the 48 bytes of a digest become 96
// characters.
std::string hex(const Sha384Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A byte pattern of the given length, so that block and padding edges
// (111/112 and 127/128 bytes of tail) are all met.
std::string pattern(std::size_t n) {
  std::string s;
  // Gives 3, 10, 17 and so on, repeating every 251 bytes. That period does not line up with
  // 128-byte blocks, so neighbouring blocks differ.
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>((i * 7 + 3) % 251);
  return s;
}

// Padding adds one 0x80 byte and a 16-byte length. A tail of 111 bytes just fits its block (111 +
// 1 + 16 = 128), while 112 needs another one; 239 and 240 meet the same edge after one full block.
TEST(Sha384, KnownDigestsAcrossTheBlockAndPaddingEdges) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {"abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {pattern(111), "15d0faf0d34231c5a3daa35321315f6a9c8185fc9e24240acbb508b5049002b826906bd03b65f4c23ddbf0bd87848e82"},
      {pattern(112), "3f2f40f7d21ee0ece037ccb1c2ae05f1d9999888c7ef45c7bd731b218422cd7e0b970dd827979c2a35459a030e749ebe"},
      {pattern(127), "7ccfb0aaa18666e62745e4712b5cfa942410522f79d0bd8dd06b73e3d50d676149a9d3160c65b948d29f4444e3577627"},
      {pattern(128), "cc793001513820ab7cb27b05590881ca83d7130063454ff76e61b271f5a85818ec751b3b2af1ac3c7f48f2ef86e1ccbe"},
      {pattern(239), "8f214d395cd2fb2abde31b4fe8fa5f054a00c99c646dde3055147138c3c76e8045154d105300722e2f869766eaa61861"},
      {pattern(240), "572a1c4991de65dd79f0584578fb7618867221d64c0306b3df13a22796f6ac2cc1f32fb9115cf138dbd20bb7028c582a"},
      {pattern(1000), "a02b7ed5eb01c7daa257bb1d8455d1b3528ac3f10c1c949abcb5580e4dfa10d5cdb384cd1eb55fc82a8ce87e8b3e9044"},
      {std::string(1000000, 'a'),
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
  };
  for (const auto& [input, digest] : cases) EXPECT_EQ(hex(sha384_digest(input)), digest) << input.size() << " bytes";
}

}  // namespace
}  // namespace quorvel
