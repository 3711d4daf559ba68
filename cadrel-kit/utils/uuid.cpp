/*
 * Turns 16 bytes from the secure random source into UUID text, fixing the version and variant bits
 * first.
 */
#include "cadrel-kit/utils/uuid.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "base/random.hpp"

namespace cadrel {

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  tarsk::base::secure_random_bytes(b);
  // The low four bits stay random: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace cadrel
