#pragma once

// The disk space a restore needs before it takes any: a restore is refused
// up front, with what it needs and what there is, rather than failing half
// way with "No space left on device".
//
// What a payload of `payload` bytes needs on the volume of the home folder:
// the payload itself while it waits for the next start, as much again for
// the copies the start-up apply makes beside each file it replaces (which
// also covers the migrated copy of the database that staging checks), and
// kRestoreSpareBytes for the program to go on writing meanwhile. A small
// backup therefore restores on a nearly full volume; the bound grows with
// the backup.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace tarsk::core {

inline constexpr std::uint64_t kRestoreSpareBytes = std::uint64_t{16} << 20;

// 2 × payload + kRestoreSpareBytes (saturating).
std::uint64_t restore_space_needed(std::uint64_t payload);

// Gateway "Not enough free space to restore: {needed} needed, {free}
// free" (sizes as `format_byte_size` writes them) when free < needed.
Result<void> check_restore_space(std::uint64_t needed, std::uint64_t free);

// The same with the space free on the volume of `folder` for an unprivileged
// writer. A volume whose free space cannot be read is not refused here (the
// writes then say what went wrong).
Result<void> require_restore_space(const std::filesystem::path& folder, std::uint64_t needed);

// "{n} bytes" below 1 KiB, else one decimal and the binary unit: "1.5 KiB",
// "16.0 MiB", "2.3 GiB", "1.0 TiB".
std::string format_byte_size(std::uint64_t bytes);

}  // namespace tarsk::core
