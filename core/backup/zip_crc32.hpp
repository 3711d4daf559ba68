#pragma once

// The CRC-32 of ZIP entries (zlib's `crc32`, the same values), folded with
// carry-less multiplication where the processor has it: about three times
// zlib's speed, in a copy of a stored archive of a large database that
// otherwise spends a good part of its time on it.

#include <cstddef>
#include <cstdint>

namespace tarsk::core {

// `crc` continued over `size` bytes at `data`, as zlib's
// `crc32(crc, data, size)` gives it (start with 0).
std::uint32_t zip_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

}  // namespace tarsk::core
