#pragma once

// The fixed marker texts that stored message content carries, and what
// makes a stored message a context marker. The chat history builders, the
// context-window manager, branching and the stale-reply recovery all read
// them from here.

#include <string_view>

namespace tarsk::core {

// Context markers: stored system messages that are never sent to a model.
// A clear marker ends the context before it; a compressed marker stands where
// a summary replaced the older messages.
inline constexpr std::string_view kContextClearMarker = "<!-- context-clear -->";
inline constexpr std::string_view kContextCompressedMarker = "<!-- context-compressed -->";

// The line that separates a failed reply's partial text from its error text.
inline constexpr std::string_view kStreamErrorMarker = "<!-- tarsk-stream-error -->";

// The role text of context markers.
inline constexpr std::string_view kContextMarkerRole = "system";

// A message is the given context marker only when its role text is exactly
// "system" and its whole content is exactly the marker: byte for byte, no
// white space around it, no case folding.
constexpr bool is_context_marker(std::string_view role, std::string_view content,
                                 std::string_view marker) {
  return role == kContextMarkerRole && content == marker;
}

constexpr bool is_context_clear(std::string_view role, std::string_view content) {
  return is_context_marker(role, content, kContextClearMarker);
}

constexpr bool is_context_compressed(std::string_view role, std::string_view content) {
  return is_context_marker(role, content, kContextCompressedMarker);
}

// Either marker: a boundary of the context.
constexpr bool is_context_boundary(std::string_view role, std::string_view content) {
  return is_context_clear(role, content) || is_context_compressed(role, content);
}

}  // namespace tarsk::core
