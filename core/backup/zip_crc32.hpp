#pragma once

// The CRC-32 of ZIP entries (zlib's `crc32`, the same values), folded with
// carry-less multiplication where the processor has it: about three times
// zlib's speed, which a stored archive of a large database otherwise
// spends most of its copy on.

#include <cstddef>
#include <cstdint>

namespace tarsk::core {

// `crc` continued over `size` bytes at `data`, as zlib's
// `crc32(crc, data, size)` gives it (start with 0).
std::uint32_t zip_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

}  // namespace tarsk::core
