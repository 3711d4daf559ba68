#pragma once

// The mark-up that stored message text carries and the cleaning that turns
// it back into what a model receives.
//
// Forms read and written here:
//   reasoning      `<think data-tarsk="1">\n` (live), `<think totalMs="N">`
//                  (finished) or "<think>\n" (plain), closed by
//                  "\n</think>\n\n"; readers accept "<think" followed by ">"
//                  or a space as an opening
//   MCP tool block "\n\n:::mcp {header JSON}\n{output}\n:::\n\n", counted only
//                  where ":::mcp " starts a line
//   retrieval and  `<knowledge-retrieval …>`, `<memory-retrieval …>`,
//   web search     `<web-search …>`, `<web-search-query …>` elements that
//                  carry a data-tarsk= attribute
//   search block   "<!-- search:… -->" at the start of a user message, the
//                  results, then "\n---\n\n" and the user's own words
//   error note     partial text, "\n\n<!-- tarsk-stream-error -->\n", error
//
// Every function is pure, never fails, and works on byte positions; every
// searched pattern is ASCII, so every cut falls on a character boundary.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/conversation/message.hpp"

namespace tarsk::core {

inline constexpr std::string_view kLiveThinkOpening = "<think data-tarsk=\"1\">";

// Replaces each live opening, in order, by `<think totalMs="{d}">` with the
// next duration, or by "<think>" once the durations are used up. Text without
// live openings comes back unchanged.
std::string annotate_think_durations(std::string_view text,
                                     std::span<const std::uint64_t> durations_ms);

// Removes closed reasoning sections, joining the two sides with their
// adjoining line feeds (only '\n') removed. Stops at the first "<think" that
// is not followed by ">" or a space (a longer tag name: nothing after it is
// stripped) and at an opening without "</think>".
std::string strip_think_blocks(std::string_view text);

// The trimmed, non-empty texts of the reasoning sections joined by "\n\n";
// nothing when there is none. Stops at the same openings as
// strip_think_blocks.
std::optional<std::string> extract_think_text(std::string_view text);

// The user's own words (trimmed) when the text starts, after white space,
// with a complete search block; otherwise the text unchanged.
std::string strip_search_block(std::string_view text);

// The text without its leading search comment ("<!-- search:… -->" and the
// line feeds after it), the results kept; otherwise the text unchanged.
std::string strip_search_comment(std::string_view text);

// The text a model receives for one stored message, before attachments:
//   user       strip_search_comment when its search results stay, else
//              strip_search_block;
//   assistant  reasoning, data-tarsk retrieval and web-search elements and
//              MCP tool blocks removed, then trimmed;
//   system, tool  unchanged.
std::string clean_content_for_context(std::string_view text, MessageRole role,
                                      bool keep_search_results);

// A system message whose whole content is exactly the compressed marker.
bool is_compression_marker(const Message& message);
// A system message whose whole content is exactly the clear or the
// compressed marker.
bool is_context_marker(const Message& message);

// The partial reply followed by the error note. The partial text loses its
// trailing white space and any earlier note (with the white space before
// it), the error its surrounding white space; an empty partial text gives
// the error text alone.
std::string append_stream_error_marker(std::string_view partial, std::string_view error);

// The first text (when given, even empty) and the rest, in order, joined
// with "; "; none when there is nothing to join.
std::optional<std::string> join_error_texts(const std::optional<std::string>& first,
                                            const std::vector<std::string>& rest);

// A title out of any text: white-space runs become one space, ends trimmed,
// the quotation marks " ' “ ” 「 」 《 》 stripped from both ends (each kind in
// turn, as often as it repeats), trimmed again, and cut to 30 characters plus
// "..." when longer.
std::string sanitize_generated_title(std::string_view text);

}  // namespace tarsk::core
