/*
 * Cleans and rewrites message texts by searching for fixed markers, without a real markup parser.
 * clean_content_for_context chooses by role which of the strip functions run, and the order of its
 * steps matters for assistant texts; the remaining functions are called on their own, for
 * reasoning text, context markers, stream errors and titles. An element or block whose end cannot
 * be found stays in the text, so a cut-off answer is not emptied. The functions share no state,
 * and the strings they return own their text.
 */
#include "core/types/content_cleaning.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>

#include "base/unicode.hpp"
#include "core/types/content_markers.hpp"

namespace tarsk::core {
namespace {

// Left without its ">" so that tags with attributes, such as the one annotate_think_durations
// writes, are found too. is_think_opening then rules out longer names.
constexpr std::string_view kThinkOpen = "<think";
constexpr std::string_view kThinkClose = "</think>";
constexpr std::string_view kSearchCommentStart = "<!-- search:";
constexpr std::string_view kCommentEnd = " -->";
constexpr std::string_view kSearchSeparator = "\n---\n\n";
constexpr std::string_view kMcpFence = ":::mcp ";
constexpr std::string_view kMcpClose = "\n:::\n";
constexpr std::string_view kMcpCloseAtEnd = "\n:::";
constexpr std::string_view kDataTarskAttribute = "data-tarsk=";

std::string_view trim_trailing_line_feeds(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

std::string_view trim_leading_line_feeds(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  return text;
}

// The trimmed view points into the same buffer, so the distance between the two pointers is the
// number of bytes dropped at the front. Blank text is answered first and needs no pointer
// arithmetic.
std::string_view trim_leading_white_space(std::string_view text) {
  const auto trimmed = base::unicode::trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

std::string_view trim_trailing_white_space(std::string_view text) {
  const auto trimmed = base::unicode::trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// The two sides of a removed element, joined without the line feeds that
// touched it.
std::string join_around(std::string_view before, std::string_view after) {
  std::string out(trim_trailing_line_feeds(before));
  out += trim_leading_line_feeds(after);
  return out;
}

// Whether the "<think" at `pos` opens a reasoning section: followed by ">"
// or a space, not by a longer tag name or the end of the text.
bool is_think_opening(std::string_view text, std::size_t pos) {
  // "<think>" and "<think totalMs=" pass, "<thinking>" does not. The bounds test comes first
  // because the text may end right after "<think".
  const std::size_t next = pos + kThinkOpen.size();
  return next < text.size() && (text[next] == '>' || text[next] == ' ');
}

// Removes the elements of one name, from opening to closing tag. The space in the opening pattern
// keeps "web-search" from matching "<web-search-query ". Each pass shortens the text, so searching
// again from the start comes to an end.
std::string strip_elements(std::string text, std::string_view name) {
  const std::string opening = fmt::format("<{} ", name);
  const std::string closing = fmt::format("</{}>", name);
  while (true) {
    const std::size_t start = text.find(opening);
    if (start == std::string::npos) break;
    if (std::string_view(text).substr(start).find(kDataTarskAttribute) == std::string_view::npos) {
      break;
    }
    const std::size_t end = text.find(closing, start);
    if (end == std::string::npos) break;
    text = join_around(std::string_view(text).substr(0, start),
                       std::string_view(text).substr(end + closing.size()));
  }
  return text;
}

// Copies the text without its fenced blocks. For example, "A\n:::mcp x\nbody\n:::\nB" becomes
// "A\nB": the line feed before the fence is trimmed, and the one after the closing fence is kept
// as the separator.
std::string strip_mcp_blocks(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t fence = text.find(kMcpFence, pos);
    if (fence == std::string_view::npos) {
      out += text.substr(pos);
      return out;
    }
    // A fence in the middle of a line is ordinary text. It is copied along with what precedes it,
    // and the search goes on behind it.
    if (fence != 0 && text[fence - 1] != '\n') {
      out += text.substr(pos, fence + kMcpFence.size() - pos);
      pos = fence + kMcpFence.size();
      continue;
    }
    const std::string_view before = text.substr(pos, fence - pos);
    const std::size_t close = text.find(kMcpClose, fence);
    if (close != std::string_view::npos) {
      out += trim_trailing_line_feeds(before);
      // Resume at the line feed that ends the closing fence.
      pos = close + kMcpClose.size() - 1;
      continue;
    }
    // Without a closing fence followed by a line feed, the block counts as closed only if the text
    // ends with the fence. Otherwise it is kept whole, together with the line feeds before it.
    const std::string_view rest = text.substr(fence);
    if (rest.ends_with(kMcpCloseAtEnd)) {
      out += trim_trailing_line_feeds(before);
    } else {
      out += before;
      out += rest;
    }
    return out;
  }
}

}  // namespace

// Pairs openings and durations by position. With one duration of 1200 and two openings, the first
// becomes <think totalMs="1200"> and the second a plain <think>; surplus durations are ignored.
// Both forms are recognised by is_think_opening.
std::string annotate_think_durations(std::string_view text,
                                     std::span<const std::uint64_t> durations_ms) {
  std::string out;
  std::size_t pos = 0;
  std::size_t next_duration = 0;
  while (true) {
    const std::size_t found = text.find(kLiveThinkOpening, pos);
    if (found == std::string_view::npos) break;
    out += text.substr(pos, found - pos);
    if (next_duration < durations_ms.size()) {
      out += fmt::format("<think totalMs=\"{}\">", durations_ms[next_duration++]);
    } else {
      out += "<think>";
    }
    pos = found + kLiveThinkOpening.size();
  }
  out += text.substr(pos);
  return out;
}

std::string strip_think_blocks(std::string_view text) {
  std::string current(text);
  while (true) {
    const std::size_t open = current.find(kThinkOpen);
    // The search ends at the first "<think" that does not open a section; what was removed up to
    // then stays removed.
    if (open == std::string::npos || !is_think_opening(current, open)) return current;
    const std::size_t close = current.find(kThinkClose, open);
    if (close == std::string::npos) return current;
    current = join_around(std::string_view(current).substr(0, open),
                          std::string_view(current).substr(close + kThinkClose.size()));
  }
}

// Collects what strip_think_blocks would throw away: "<think>a</think>x<think> b </think>" gives
// "a\n\nb".
std::optional<std::string> extract_think_text(std::string_view text) {
  std::string joined;
  bool any = false;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find(kThinkOpen, pos);
    if (open == std::string_view::npos || !is_think_opening(text, open)) break;
    // Skips the attributes, so that a duration in the tag does not end up in the extracted text.
    const std::size_t tag_end = text.find('>', open);
    if (tag_end == std::string_view::npos) break;
    const std::size_t close = text.find(kThinkClose, tag_end + 1);
    if (close == std::string_view::npos) break;
    const auto inner =
        base::unicode::trim_white_space(text.substr(tag_end + 1, close - tag_end - 1));
    // Blank sections add neither text nor separator. If all are blank, the result is none and not
    // an empty string.
    if (!inner.empty()) {
      if (any) joined += "\n\n";
      joined += inner;
      any = true;
    }
    pos = close + kThinkClose.size();
  }
  if (!any) return std::nullopt;
  return joined;
}

// Drops the comment, the results and the separator: "<!-- search:q -->\nr\n---\n\nhi" becomes
// "hi". When one of the markers is missing, the text comes back untouched, leading white space
// included.
std::string strip_search_block(std::string_view text) {
  const std::string_view t = trim_leading_white_space(text);
  if (!t.starts_with(kSearchCommentStart)) return std::string(text);
  const std::size_t comment_end = t.find(kCommentEnd);
  if (comment_end == std::string_view::npos) return std::string(text);
  const std::string_view rest = t.substr(comment_end + kCommentEnd.size());
  const std::size_t separator = rest.find(kSearchSeparator);
  if (separator == std::string_view::npos) return std::string(text);
  return std::string(
      base::unicode::trim_white_space(rest.substr(separator + kSearchSeparator.size())));
}

// Drops the comment alone, so the same example keeps "r\n---\n\nhi". Just line feeds are trimmed
// after it, which preserves the indentation of the first result line.
std::string strip_search_comment(std::string_view text) {
  const std::string_view t = trim_leading_white_space(text);
  if (!t.starts_with(kSearchCommentStart)) return std::string(text);
  const std::size_t comment_end = t.find(kCommentEnd);
  if (comment_end == std::string_view::npos) return std::string(text);
  return std::string(trim_leading_line_feeds(t.substr(comment_end + kCommentEnd.size())));
}

std::string clean_content_for_context(std::string_view text, MessageRole role,
                                      bool keep_search_results) {
  switch (role) {
    case MessageRole::user:
      return keep_search_results ? strip_search_comment(text) : strip_search_block(text);
    case MessageRole::assistant: {
      // Reasoning goes first, so that elements quoted inside it disappear with it and are not
      // matched against tags in the answer.
      std::string cleaned = strip_think_blocks(text);
      for (std::string_view name :
           {"web-search-query", "web-search", "knowledge-retrieval", "memory-retrieval"}) {
        cleaned = strip_elements(std::move(cleaned), name);
      }
      cleaned = strip_mcp_blocks(cleaned);
      // Trimmed last, since the removals can leave white space at either end.
      return std::string(base::unicode::trim_white_space(cleaned));
    }
    case MessageRole::system:
    case MessageRole::tool:
      break;
  }
  return std::string(text);
}

// The role is tested too, so a user message with the same words does not count as a marker.
bool is_compression_marker(const Message& message) {
  return message.role == MessageRole::system && message.content == kContextCompressedMarker;
}

bool is_context_marker(const Message& message) {
  return message.role == MessageRole::system &&
         (message.content == kContextCompressedMarker || message.content == kContextClearMarker);
}

std::string append_stream_error_marker(std::string_view partial, std::string_view error) {
  const std::string_view error_text = base::unicode::trim_white_space(error);
  std::string_view text = trim_trailing_white_space(partial);
  // With no partial answer to keep, the result is the bare error text without a marker.
  if (text.empty()) return std::string(error_text);
  // Cuts from an earlier marker onwards, so a second failure replaces the first error and does not
  // stack below it.
  if (const std::size_t earlier = text.find(kStreamErrorMarker);
      earlier != std::string_view::npos) {
    text = trim_trailing_white_space(text.substr(0, earlier));
  }
  return fmt::format("{}\n\n{}\n{}", text, kStreamErrorMarker, error_text);
}

std::string sanitize_generated_title(std::string_view text) {
  // White-space runs to single spaces, ends dropped.
  std::string collapsed;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = base::unicode::decode_utf8(text, pos);
    if (decoded.valid() && base::unicode::is_white_space(decoded.code_point)) {
      // A space is noted here and written only before the next visible character. Leading white
      // space is never noted, and trailing white space is never written.
      pending_space = !collapsed.empty();
    } else {
      if (pending_space) collapsed += ' ';
      pending_space = false;
      collapsed += text.substr(pos, decoded.length);
    }
    pos += decoded.length;
  }
  static constexpr std::array<std::string_view, 8> kQuotes = {
      "\"", "'", "\u201C", "\u201D", "\u300C", "\u300D", "\u300A", "\u300B"};
  std::string_view title = collapsed;
  // Each quote mark is removed from both ends as often as it repeats, one mark after another in
  // list order. The ends are handled separately, so an unpaired quote goes as well.
  for (std::string_view quote : kQuotes) {
    while (title.starts_with(quote)) title.remove_prefix(quote.size());
    while (title.ends_with(quote)) title.remove_suffix(quote.size());
  }
  // Needed again because removing quotes can expose a space that was inside them.
  title = base::unicode::trim_white_space(title);
  constexpr std::size_t kMaxTitleCharacters = 30;
  // Counts code points, not bytes, so a character is not cut in half. A title of 31 becomes its
  // first 30 plus three dots, 33 in all.
  if (base::unicode::count_code_points(title) > kMaxTitleCharacters) {
    return std::string(base::unicode::first_code_points(title, kMaxTitleCharacters)) + "...";
  }
  return std::string(title);
}

std::optional<std::string> join_error_texts(const std::optional<std::string>& first,
                                            const std::vector<std::string>& rest) {
  if (!first && rest.empty()) return std::nullopt;
  std::string joined = first.value_or("");
  // Follows presence, not length: a present but empty first text still gets a separator, so "" and
  // "x" give "; x".
  bool any = first.has_value();
  for (const auto& text : rest) {
    if (any) joined += "; ";
    joined += text;
    any = true;
  }
  return joined;
}

}  // namespace tarsk::core
