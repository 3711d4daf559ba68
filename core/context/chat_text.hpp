#pragma once

// Text helpers over chat messages shared by the context-window manager, the
// summarizer and the context-usage figures: the plain text of a message, the
// token estimate used everywhere instead of a tokenizer, and the transcript
// handed to the summarizer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/types/chat.hpp"

namespace tarsk::core {

// The message's content as one text: a text content as it is; for parts, the
// `text` of every part that has one, joined by a single space (empty when
// none has).
std::string chat_message_text(const ChatMessage& message);

// True for the characters that weigh about two thirds of a token: kana, CJK
// symbols and punctuation, CJK ideographs (extension A, the unified block and
// the compatibility block), Hangul syllables and the half- and full-width
// forms.
bool is_cjk_weighted(char32_t c);

// (2·cjk + 2) / 3 + (other + 3) / 4 in integer arithmetic.
std::uint64_t estimate_tokens_for_counts(std::uint64_t cjk, std::uint64_t other);

// A rough token count of a text: CJK-weighted characters (is_cjk_weighted)
// at two thirds of a token, every other character at a quarter, each share
// rounded up. Characters are Unicode scalar values; a byte that is not part
// of well-formed UTF-8 counts as one other character. The empty text is 0.
std::uint64_t estimate_tokens(std::string_view text);

// The text the summarizer reads for a batch: one line "{role}: {text}" per
// message (text as chat_message_text), joined by "\n", under the header
// "对话内容：\n"; with a previous summary, "已有摘要：\n{previous}\n\n新增对话内容：\n"
// comes before the lines instead.
std::string build_summary_transcript(std::span<const ChatMessage> batch,
                                     const std::optional<std::string>& previous_summary);

}  // namespace tarsk::core
