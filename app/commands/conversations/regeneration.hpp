#pragma once

// Answering a stored user message again, as a further version of its answer:
//   regenerate_message     with the model of the version shown now; the new
//                          version becomes the active one; the conversation
//                          is busy (a conversation run) while it prepares.
//   regenerate_with_model  with a provider and model named for this reply:
//                          a replacement (active) or a companion version
//                          (inactive, allowed to stream beside another reply
//                          of the conversation); the conversation's stored
//                          model stays as it is. Its reply is the
//                          conversation's run, announced and closed as the
//                          first one's is, except for a companion that
//                          starts beside a running reply: it streams under
//                          that reply's run.
// Both return null once the reply streams (or its preparation ended it);
// the reply reaches the interface through the chat events of its stream id.
// `stream_model_target` is the second one's work, shared with the targets
// of multi-model runs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/turns/reply_stream_task.hpp"
#include "app/commands/turns/turn_preparation.hpp"
#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

struct ModelTargetRequest {
  std::string conversation_id;
  std::string stream_id;
  std::string user_message_id;
  std::string provider_id;
  std::string model_id;
  core::MultiModelContinuationMode history_mode = core::MultiModelContinuationMode::selected;
  std::optional<std::vector<std::string>> mcp_server_ids;
  std::optional<std::vector<std::string>> knowledge_base_ids;
  std::optional<std::vector<std::string>> memory_namespace_ids;
  std::optional<std::uint32_t> thinking_budget;
  std::optional<std::string> thinking_level;
  bool companion = false;
  // The interface's slot choice (companions only, above 0).
  std::optional<std::int32_t> target_version_index;
  // A slot fixed by the caller (multi-model targets: the target's index).
  std::optional<std::int32_t> fixed_version_index;
  // Whether it may stream beside another reply; unset: as `companion`.
  std::optional<bool> stream_beside;
  // The conversation run the caller began for this reply, if any; it moves
  // into the reply task, which ends it with the reply.
  ConversationRunGuard run;
};

// The version slot of a new reply: the highest taken slot + 1 (0 when none),
// or the companion's own choice. "target_version_index must be greater than
// 0", "target_version_index is only allowed for companion regenerations".
std::expected<std::int32_t, std::string> resolve_target_version_index(
    std::optional<std::int32_t> highest_slot, bool companion,
    std::optional<std::int32_t> target_version_index);

// Prepares and starts one reply with the request's provider and model. A
// replacement is refused at once (before any database work) while the
// conversation has a reply streaming.
std::expected<ReplyStreamHandle, std::string> stream_model_target(const AppHandle& app,
                                                                  const AppStatePtr& state,
                                                                  const TurnHandles& handles,
                                                                  ModelTargetRequest request);

// regenerate_message, regenerate_with_model.
std::vector<CommandSpec> regeneration_commands();

}  // namespace tarsk::app
