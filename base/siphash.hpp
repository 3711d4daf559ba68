#pragma once

// SipHash-1-3 with both keys 0: a fast 64-bit hash for telling texts apart
// within one run (never for secrets).

#include <cstdint>
#include <string_view>

namespace tarsk::base {

// The hash of `bytes` followed by the one byte `terminator`.
std::uint64_t siphash13(std::string_view bytes, unsigned char terminator);

}  // namespace tarsk::base
