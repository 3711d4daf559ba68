#pragma once

// Time texts of imported histories.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarsk::core {

// "YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|±HH:MM)" as whole Unix seconds
// (the fraction dropped); none for any other text.
std::optional<std::int64_t> rfc3339_unix_seconds(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.fraction]" without offset, read as wall-clock time of
// the local time zone: a time that occurs twice (clocks turned back) gives
// the earlier instant, one that does not exist (clocks turned forward) none.
// The zone is the one the C library holds: read at its first use or by the
// last tzset() (an import calls it as it begins, not at every time).
std::optional<std::int64_t> local_wall_clock_seconds(std::string_view text);

}  // namespace tarsk::core
