// SHA-256 digests, for telling files apart by their content. The only file
// that sees OpenSSL's libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvex {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of `bytes`. Thread-safe; never throws for any input (a failure
// of the library itself is a bug and aborts).
Sha256Digest sha256(std::string_view bytes);

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
std::string hex_of(const Sha256Digest& digest);

}  // namespace norvex
