/*
 * Feeds blocks to one reader and hands on the events after each feed and after the finish, until
 * the consumer stops or the reader fails.
 */
#include "fuzz/fuzz_sse.hpp"

namespace tarsk::fuzz {

std::optional<std::string> read_sse_blocks(
    const std::vector<std::string_view>& blocks,
    const std::function<bool(const base::http::SseEvent&)>& on_event) {
  base::http::SseReader reader;
  std::vector<base::http::SseEvent> events;
  auto hand_on = [&] {
    for (const auto& event : events)
      if (on_event(event)) return true;
    events.clear();
    return false;
  };
  for (std::string_view block : blocks) {
    auto fed = reader.feed(block, events);
    // Events come before the error, so a consumer that stops here hides a fault later in the same
    // block.
    if (hand_on()) return std::nullopt;
    if (!fed) return fed.error().message;
  }
  auto finished = reader.finish(events);
  if (hand_on()) return std::nullopt;
  if (!finished) return finished.error().message;
  return std::nullopt;
}

}  // namespace tarsk::fuzz
