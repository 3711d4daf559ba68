/*
 * Lets an environment variable replace a time limit given by the caller.
 */
#include "app/commands/backup/remote_time_limits.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace tarsk::app {

void limit_from_environment(const char* name, std::chrono::milliseconds& limit) {
  const char* value = std::getenv(name);
  if (value == nullptr) return;
  const std::string_view text(value);
  std::int64_t parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // Parsing must consume the whole text: "500" sets 500 ms, while "500ms", "", "0", "-5" or a
  // number beyond 64 bits changes nothing.
  if (error != std::errc() || end != text.data() + text.size() || parsed <= 0) return;
  limit = std::chrono::milliseconds(parsed);
}

}  // namespace tarsk::app
