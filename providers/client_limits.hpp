#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarsk::providers {

// Time limits every request of a client gets. The defaults are the engine's:
// a connect time-out, and a low-speed limit that fails a request moving
// fewer than `low_speed_limit` bytes per second over `low_speed_window`
// (a silent server counts), so a stalled service never hangs a command; no
// limit on the whole exchange unless `total_timeout` is set.
struct ClientLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  std::uint64_t low_speed_limit = 1;
  std::chrono::milliseconds low_speed_window{300'000};
  std::optional<std::chrono::milliseconds> total_timeout;
};

}  // namespace tarsk::providers
