/*
 * Turns chat messages into plain text, estimates token counts and builds the transcript for a
 * summary. The estimate decodes the text one character at a time, sorts each into one of two
 * counts and converts both at the end. The transcript takes each message's text from the same
 * helper that serves other callers.
 */
#include "core/context/chat_text.hpp"

#include "base/unicode.hpp"

namespace tarsk::core {

std::string chat_message_text(const ChatMessage& message) { return content_text(message.content); }

bool is_cjk_weighted(char32_t c) {
  return (c >= 0x3000 && c <= 0x30FF)      // CJK symbols and punctuation, kana
         || (c >= 0x3400 && c <= 0x4DBF)   // CJK extension A
         || (c >= 0x4E00 && c <= 0x9FFF)   // CJK unified ideographs
         || (c >= 0xAC00 && c <= 0xD7AF)   // Hangul syllables
         || (c >= 0xF900 && c <= 0xFAFF)   // CJK compatibility ideographs
         || (c >= 0xFF00 && c <= 0xFFEF);  // half- and full-width forms
}

std::uint64_t estimate_tokens_for_counts(std::uint64_t cjk, std::uint64_t other) {
  // Adding 2 before dividing by 3, and 3 before dividing by 4, rounds each share up: 4 and 5 give
  // 10/3 + 8/4 = 3 + 2 = 5.
  return (2 * cjk + 2) / 3 + (other + 3) / 4;
}

std::uint64_t estimate_tokens(std::string_view text) {
  std::uint64_t cjk = 0;
  std::uint64_t other = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const base::unicode::Decoded d = base::unicode::decode_utf8(text, pos);
    if (d.valid() && is_cjk_weighted(d.code_point)) {
      ++cjk;
    } else {
      ++other;
    }
    pos += d.length;
  }
  return estimate_tokens_for_counts(cjk, other);
}

std::string build_summary_transcript(std::span<const ChatMessage> batch,
                                     const std::optional<std::string>& previous_summary) {
  std::string out;
  // Presence decides, not content: an empty summary still gets the two-part header.
  if (previous_summary) {
    out += "已有摘要：\n";
    out += *previous_summary;
    out += "\n\n新增对话内容：\n";
  } else {
    out += "对话内容：\n";
  }
  bool first = true;
  for (const ChatMessage& message : batch) {
    // The line feed goes before every message but the first, so the transcript does not end in
    // one.
    if (!first) out += '\n';
    first = false;
    out += message.role;
    out += ": ";
    out += chat_message_text(message);
  }
  return out;
}

}  // namespace tarsk::core
