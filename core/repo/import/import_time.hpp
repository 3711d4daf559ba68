#pragma once

// Time texts of imported histories.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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

// The stamps of an imported thread's messages, given their own times in the
// thread's order, so that the thread reads in its own order: a message keeps
// its time when it is no earlier than the stamp before it, else takes that
// stamp (a reply stamped before its question, a thread whose times fall); a
// message without a time takes the stamp before it, and those before the
// first time of the thread take that time (`fallback` when no message has
// one). Equal stamps keep the order the rows are written in.
std::vector<std::int64_t> thread_stamps(std::span<const std::optional<std::int64_t>> times,
                                        std::int64_t fallback);

}  // namespace tarsk::core
