#pragma once

#include <cstdint>
#include <span>

namespace tarsk::base {

// Fills `out` from the operating system's cryptographically secure random
// source. Aborts the process if the source fails, which on Linux only happens
// when the kernel cannot provide entropy at all.
void secure_random_bytes(std::span<std::uint8_t> out);

}  // namespace tarsk::base
