#pragma once

// The interface's handle on multi-model runs (the manager is in
// app/multi_model_run/):
//   start_multi_model_run {conversationId, content, attachments?,
//       searchProviderId?, enabledMcpServerIds?, thinkingBudget?,
//       thinkingLevel?, enabledKnowledgeBaseIds?, enabledMemoryNamespaceIds?,
//       targets?, historyMode?}                      -> MultiModelRunSnapshot
//   stop_multi_model_run {runId}                      -> the snapshot once over
//   skip_multi_model_target {runId}                   -> the snapshot
//   get_multi_model_run_snapshot {conversationId}     -> the snapshot
// and the steps a run takes on the conversation side: the user message, one
// target's reply (a companion version in the target's slot, or the active
// one for the first target), the error reply of a target that could not
// start, and the cancellation of the run's streams.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/turns/turn_preparation.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/multi_model_run/manager.hpp"

namespace tarsk::app {

class ConversationMultiModelSteps final : public MultiModelRunSteps {
 public:
  ConversationMultiModelSteps(AppHandle app, AppStatePtr state, TurnHandles handles)
      : app_(app), state_(std::move(state)), handles_(std::move(handles)) {}

  std::expected<std::string, std::string> persist_user_message(
      std::string_view conversation_id, std::string_view content,
      const std::vector<core::AttachmentInput>& attachments) override;
  std::expected<ReplyStreamHandle, std::string> start_target_stream(
      const MultiModelTargetStart& start) override;
  // An assistant row with the failure text, status "error", in the target's
  // slot (active only for slot 0), dated like the answer's first version.
  std::expected<std::string, std::string> record_target_failure(
      std::string_view conversation_id, std::string_view user_message_id,
      const core::MultiModelTarget& target, std::string_view error,
      std::int32_t version_index) override;
  void cancel_streams(std::string_view conversation_id,
                      const std::optional<std::string>& stream_id) override;

 private:
  AppHandle app_;
  AppStatePtr state_;
  TurnHandles handles_;
};

// The environment of runs started outside a command (a conversation being
// deleted stops its run): the program's state and reply services.
std::optional<MultiModelRunEnv> program_multi_model_env(const AppHandle& app);

std::vector<CommandSpec> multi_model_commands();

}  // namespace tarsk::app
