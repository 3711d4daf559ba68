#pragma once

// One web-search query written by the conversation's model from the pending
// user input and the last messages since the latest context marker.
//
//   generate_search_query {conversationId, content} -> "query"
//
// The first request asks for the query with 96 output tokens; an empty or
// unusable answer is asked for once more with a stricter framing and 1024
// tokens. Thinking is switched off in both. Nothing is stored, no event is
// sent. Error texts that quote a provider's answer have the key redacted.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "core/types/chat.hpp"
#include "providers/adapter.hpp"

namespace tarsk::app {

inline constexpr std::string_view kSearchQueryPrompt =
    "You generate web search queries. Rewrite the latest user message into one concise "
    "search-engine query using the conversation history. Resolve pronouns and follow-up "
    "requests from history. If the latest message only grants permission, says to "
    "continue, or says you may search/open pages, use the previous unresolved user search "
    "intent. Keep important product names, versions, platforms, error text, and proper "
    "nouns. Return only the query, with no explanation, quotes, markdown, or labels.";
inline constexpr std::string_view kSearchQueryRetryPrompt =
    "You generate web search queries. The previous attempt returned empty visible content. "
    "You must immediately return one concise non-empty plain search-engine query. Do not "
    "explain, do not use markdown, do not return labels, and do not leave the answer "
    "blank.";
inline constexpr std::string_view kSearchQueryInstruction = "Return only the search query.";
inline constexpr std::string_view kSearchQueryRetryInstruction =
    "You must return exactly one non-empty search query. If uncertain, copy the latest "
    "user message and resolve missing product names, people, versions, platforms, and "
    "subjects from the conversation history.";

// The system prompt (first or retry) and the user message "Conversation
// history:\n{lines}\n\nLatest user message:\n{latest}\n\n{instruction}",
// with the last 6 history messages as "User: …"/"Assistant: …" lines (white
// space turned into spaces, 500 characters each; "(none)" when blank) and the
// latest text treated the same way.
std::vector<core::ChatMessage> build_search_query_messages(
    std::span<const core::ChatMessage> history, std::string_view latest, bool retry);

// Every system message becomes a user message when `no_system_role`.
void apply_no_system_role(std::vector<core::ChatMessage>& messages, bool no_system_role);

// The cleaned query (fence, first non-blank line, one prefix, quotes
// removed; at most 500 characters), or the reason there is none.
std::expected<std::string, std::string> clean_generated_search_query(
    const providers::ChatResponse& reply);

std::vector<CommandSpec> search_query_commands();

}  // namespace tarsk::app
