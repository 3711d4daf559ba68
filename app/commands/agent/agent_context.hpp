#pragma once

// The engine history of a conversation's agent session as it is stored in
// `agent_sessions.sdk_context_json`: a compact JSON array of the engine's
// messages, each {"role","content"} with, on prompt entries only, the id of
// the user message that produced it under "tarsk_user_message_id".
//
// A prompt entry is a user message without a "tool_result" block; the
// engine keeps tool results as user messages too, and those carry no id.
// A loaded context has exactly one id slot (possibly none) per prompt entry.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cadrel-kit/types/messages.hpp"
#include "core/types/conversation/message.hpp"

namespace tarsk::app {

inline constexpr std::string_view kAgentUserMessageIdKey = "tarsk_user_message_id";
inline constexpr std::string_view kReadAgentContextPrefix = "Failed to read Agent context: ";
inline constexpr std::string_view kSerializeAgentContextPrefix =
    "Failed to serialize Agent context: ";
inline constexpr std::string_view kAgentContextMismatchText =
    "Agent context does not match its user message identifiers";
inline constexpr std::string_view kRegenMessageMissingText =
    R"({"code":"AGENT_REGEN_MESSAGE_MISSING"})";
inline constexpr std::string_view kHistoryUntrackedText = R"({"code":"AGENT_HISTORY_UNTRACKED"})";
inline constexpr std::string_view kMissingPromptIdText = "Missing Agent prompt identifier";

using PromptIds = std::vector<std::optional<std::string>>;

struct LoadedAgentContext {
  std::vector<cadrel::EngineMessage> engine_messages;
  PromptIds prompt_ids;  // one per prompt entry, in order
};

bool is_prompt_entry(const cadrel::EngineMessage& message);

// None (a NULL column) is an empty history. Anything unreadable, an empty or
// blank text included, is "Failed to read Agent context: " + the reader's
// message. Ids on entries that are not prompts are dropped.
std::expected<LoadedAgentContext, std::string> load_agent_context(
    const std::optional<std::string>& stored);

// The stored text. Without an id list no entry gets an id; with one, its
// length must equal the number of prompt entries ("Failed to serialize Agent
// context: Agent context does not match its user message identifiers"), and
// the n-th prompt entry gets the n-th id when it has one. Other writer
// failures: "Failed to serialize Agent context: " + the writer's message.
std::expected<std::string, std::string> serialize_agent_context(
    const std::vector<cadrel::EngineMessage>& messages, const PromptIds* prompt_ids);

// The ids of the user messages among the active messages, in order.
std::vector<std::string> list_active_user_message_ids(const std::vector<core::Message>& active);

// The history that leads up to `target` (a user message being regenerated):
// only turns whose prompts are active user messages older than the target
// stay, each with its replies and tool exchanges; untracked prompts stay
// unless the target is the first active user message. Fails with the coded
// AGENT_REGEN_MESSAGE_MISSING / AGENT_HISTORY_UNTRACKED texts or "Missing
// Agent prompt identifier".
std::expected<LoadedAgentContext, std::string> cut_context_for_regenerate(
    LoadedAgentContext context, const std::vector<std::string>& active_user_ids,
    std::string_view target);

}  // namespace tarsk::app
