#pragma once

// Fitting a conversation's history into a model's input budget, cutting a
// history into batches for the summarizer, and building one summarizer call.
//
// Everything here is a pure function over chat messages and numbers: no
// database, network or shared state, inputs never changed. Token counts are
// estimates (estimate_tokens), never a tokenizer's.
//
// History is taken or dropped in tool groups: a `tool` message whose
// tool_call_id is not blank belongs to the nearest earlier `assistant`
// message whose tool_calls hold a call with exactly that id, and the group
// runs from that assistant message to the tool message, everything in between
// included. Any other message is a group of its own. So a tool result is never
// sent without the call that produced it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types/chat.hpp"
#include "core/types/content_markers.hpp"
#include "core/types/settings/app_settings.hpp"

namespace tarsk::core {

// The context markers (content_markers.hpp) among chat messages: the content
// must be a single text, not a list of parts.
bool is_context_clear_message(const ChatMessage& message);
bool is_context_compressed_message(const ChatMessage& message);

// The header line of the system message that carries a stored summary.
inline constexpr std::string_view kSummaryMessageHeader =
    "[对话历史摘要 / Conversation History Summary]";

// Reasons a plan gives for leaving messages out.
inline constexpr std::string_view kReasonInputBudgetExceeded = "input_budget_exceeded";
inline constexpr std::string_view kReasonInputBudget = "input_budget";
inline constexpr std::string_view kReasonSmartSummary = "smart_summary";

// The result of fitting a history.
struct ContextPlan {
  // What to send, in order: the prefix, then the (possibly shortened) history.
  std::vector<ChatMessage> messages;
  // kReasonInputBudgetExceeded, kReasonInputBudget or kReasonSmartSummary;
  // absent when nothing was left out.
  std::optional<std::string> reason;
  // The prefix plus the whole usable history, before any strategy.
  std::uint64_t tokens_before = 0;
  // The estimate of `messages`.
  std::uint64_t tokens_after = 0;
  // History messages not sent as themselves (dropped or summarized).
  std::uint64_t omitted_count = 0;
  // `messages` is still larger than the budget.
  bool budget_exceeded = false;

  bool operator==(const ContextPlan&) const = default;
};

struct MessageLimitResult {
  std::vector<ChatMessage> messages;
  std::uint64_t dropped = 0;

  bool operator==(const MessageLimitResult&) const = default;
};

// The estimate of one message as a request would carry it: role and text (or
// the text parts plus 85 per image), 4 for framing, and the reasoning, tool
// calls and tool call id with their key names.
std::uint64_t estimate_message_tokens(const ChatMessage& message);

// The index of the first message of the tool group that ends at `index`
// (index < messages.size()); `index` itself when the message starts its own
// group.
std::size_t tool_group_start(std::span<const ChatMessage> messages, std::size_t index);

// Keeps at most `limit` history messages from the newest backwards, in whole
// tool groups. The limit is the conversation's value, else the settings'
// default; it applies only when one is set and is below 50 (0 counts as 1).
// The newest group is always kept whole, even when it alone is over the limit.
MessageLimitResult apply_message_limit(std::vector<ChatMessage> history,
                                       std::optional<std::uint32_t> context_message_limit,
                                       std::optional<std::uint32_t> default_context_count);

// Fits `history` behind the always-sent `prefix` according to the strategy.
// The history is first cut after its last clear marker and stripped of marker
// messages. `input_budget` is absent when the model's context window or
// output limit is unknown. Only raw_strict fails (Validation: no budget, or
// over it); the other strategies report an oversized result through
// budget_exceeded.
Result<ContextPlan> apply_context_strategy(std::span<const ChatMessage> prefix,
                                           std::span<const ChatMessage> history,
                                           const std::optional<std::string>& summary_text,
                                           ContextStrategy strategy,
                                           std::optional<std::uint64_t> input_budget);

// Cuts messages into batches whose estimates each stay within `budget`, in
// order. A message too large on its own is split into copies carrying
// consecutive runs of its text, cut at character boundaries; every copy keeps
// the reasoning, tool calls and tool call id, so a message whose fields other
// than the text exceed the budget cannot be batched (Validation).
Result<std::vector<std::vector<ChatMessage>>> truncate_to_summary_budget(
    std::span<const ChatMessage> messages, std::uint64_t budget);

// The two messages of one summarizer call: the summarizer's system prompt,
// and a user message with the batch's transcript (build_summary_transcript)
// followed by a reminder to output the summary only.
std::vector<ChatMessage> build_summary_request(std::span<const ChatMessage> batch,
                                               const std::optional<std::string>& previous_summary,
                                               std::string_view system_prompt);

}  // namespace tarsk::core
