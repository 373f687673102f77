// SHA-256 (FIPS 180-4) for pack content hashes. The core hashes only its own fixed texts and a
// few request fields; a small local implementation keeps the crypto library and its start-up
// configuration out of a process that starts for every assistant operation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyr::core {

std::array<std::uint8_t, 32> sha256(std::string_view data);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace vyr::core
