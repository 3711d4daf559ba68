#pragma once

// Server-sent events read the way a stream task reads them: the body cut
// into blocks, each fed to one SseReader as it arrives, the events it
// completes handed on at once, the end of the body last.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/sse.hpp"

namespace tarsk::fuzz {

// Calls `on_event` for each event of the blocks, in order, until it returns
// true (the consumer saw the end of its stream). Gives the reader's error
// text when the body broke off on a faulty line, none otherwise.
std::optional<std::string> read_sse_blocks(
    const std::vector<std::string_view>& blocks,
    const std::function<bool(const base::http::SseEvent&)>& on_event);

}  // namespace tarsk::fuzz
