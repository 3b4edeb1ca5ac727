#include "base/base64.h"

#include <array>
#include <cstdint>

#include <sodium.h>

namespace quorvel::base64 {

namespace {

constexpr int kNotInAlphabet = -1;

constexpr std::array<int, 256> make_table() {
  std::array<int, 256> table{};
  table.fill(kNotInAlphabet);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return table;
}

constexpr std::array<int, 256> kTable = make_table();

int sextet(char c) { return kTable[static_cast<unsigned char>(c)]; }
unsigned byte_value(char c) { return static_cast<unsigned char>(c); }

}  // namespace

std::string encode(std::string_view bytes) {
  // The library writes a terminating NUL into the last byte it counts.
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(size, '\0');
  sodium_bin2base64(text.data(), size, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(size - 1);
  return text;
}

Result<std::string> decode_strict(std::string_view text) {
  // The data ends where the padding starts; nothing but padding may follow.
  std::size_t data_length = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      if (data_length == text.size()) data_length = i;
      continue;
    }
    if (sextet(c) == kNotInAlphabet) return Errf("Invalid symbol {}, offset {}.", byte_value(c), i);
    if (data_length != text.size()) return Errf("Invalid symbol {}, offset {}.", byte_value('='), data_length);
  }
  const std::size_t tail = data_length % 4;
  if (tail == 1) return Errf("Invalid input length: {}", data_length);
  const std::size_t padding = text.size() - data_length;
  if (padding != (4 - tail) % 4) return Err("Invalid padding");
  if (tail != 0) {
    // Two or three characters hold one or two bytes; the bits they carry
    // beyond those bytes must be zero, or two texts would decode alike.
    const std::size_t last = data_length - 1;
    const int unused_mask = tail == 2 ? 0x0F : 0x03;
    if ((sextet(text[last]) & unused_mask) != 0) {
      return Errf("Invalid last symbol {}, offset {}.", byte_value(text[last]), last);
    }
  }

  std::string bytes;
  bytes.reserve(data_length / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    buffer = (buffer << 6) | static_cast<std::uint32_t>(sextet(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return bytes;
}

}  // namespace quorvel::base64
