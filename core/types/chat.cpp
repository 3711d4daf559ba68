/*
 * Flattens message content to plain text and builds simple text messages.
 */
#include "core/types/chat.hpp"

#include <utility>

namespace tarsk::core {

std::string content_text(const ChatContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  std::string out;
  bool first = true;
  for (const ContentPart& part : std::get<std::vector<ContentPart>>(content)) {
    if (!part.text) continue;
    if (!first) out += ' ';
    out += *part.text;
    // Tracks parts, not characters: an empty text still counts, so "a", "" and "b" give "a", two
    // spaces, "b".
    first = false;
  }
  return out;
}

ChatMessage text_message(std::string role, std::string text) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(text);
  return m;
}

}  // namespace tarsk::core
