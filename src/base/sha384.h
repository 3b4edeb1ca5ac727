// SHA-384 (FIPS 180-4) of a byte string: the checksum the database keeps
// for each migration it applied. Our own, so that opening the database
// needs no cryptography library.
#pragma once

#include <array>
#include <string_view>

namespace quorvel {

using Sha384Digest = std::array<unsigned char, 48>;

Sha384Digest sha384_digest(std::string_view bytes);

}  // namespace quorvel
