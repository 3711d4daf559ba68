#pragma once

// Multi-model runs: one user message answered by several models, all at once
// (parallel) or one after another with a pause between them (sequential).
//
// The manager (`AppState::multi_model_runs`) keeps one slot per conversation
// for the life of the process: the active run, if any, and a revision that
// grows with every change and is never reset, so that the interface can
// order the snapshots it receives from different tasks. A run is also the
// conversation's run (mode multi-model) from its start until its final
// snapshot, which has no active run, is announced.
//
//   MultiModelRunEnv env{app, state, steps, runner};
//   auto snapshot = TRY(manager.start(env, std::move(input)));   // emits
//   manager.stop(env, run_id);   // waits until the run has ended
//   manager.skip(env, run_id);   // sequential runs: the current target
//
// The run itself is a task on the reply runner: it starts the targets one
// after another through `MultiModelRunSteps` (each start prepares a reply;
// in parallel mode only the replies overlap), applies each reply's outcome,
// and ends the run. The manager's lock is held only for in-memory changes of
// one slot and for copying a snapshot, never while a step, a wait, the
// conversation run registry or an event is in progress.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/turns/reply_stream_task.hpp"
#include "app/dispatch/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "core/types/attachment.hpp"
#include "core/types/conversation/conversation.hpp"
#include "core/types/settings/app_settings.hpp"

namespace tarsk::app {

inline constexpr std::string_view kMultiModelRunUpdatedEvent = "multi-model-run-updated";

enum class MultiModelRunPhase { starting, running, waiting, stopping };
enum class MultiModelTargetState { queued, starting, streaming, complete, error, skipped };

std::string_view multi_model_run_phase_text(MultiModelRunPhase phase);
std::string_view multi_model_target_state_text(MultiModelTargetState state);

struct MultiModelRunTarget {
  std::int32_t index = 0;
  core::MultiModelTarget target;
  MultiModelTargetState state = MultiModelTargetState::queued;
  std::optional<std::string> stream_id;
  std::optional<std::string> message_id;
  std::optional<std::string> error;

  bool operator==(const MultiModelRunTarget&) const = default;
};

struct MultiModelRun {
  std::string run_id;  // empty while the start stores the user message
  std::string conversation_id;
  std::optional<std::string> parent_message_id;
  core::MultiModelExecutionMode mode = core::MultiModelExecutionMode::parallel;
  std::uint32_t interval_seconds = 0;
  MultiModelRunPhase phase = MultiModelRunPhase::starting;
  std::optional<std::int64_t> next_start_at;  // Unix epoch milliseconds
  std::vector<MultiModelRunTarget> targets;

  bool operator==(const MultiModelRun&) const = default;
};

struct MultiModelRunSnapshot {
  std::string conversation_id;
  std::uint64_t revision = 0;
  std::optional<MultiModelRun> active_run;
};

// {conversationId, revision, activeRun}; in a run `parentMessageId` and
// `nextStartAt` are written null when absent, a target's `streamId`,
// `messageId` and `error` are left out.
nlohmann::ordered_json multi_model_run_snapshot_to_json(const MultiModelRunSnapshot& snapshot);

// ---- what a run asks of the conversation side

struct MultiModelTargetStart {
  std::string conversation_id;
  std::string user_message_id;
  std::string provider_id;
  std::string model_id;
  std::optional<std::uint32_t> thinking_budget;
  std::optional<std::string> thinking_level;
  std::optional<std::vector<std::string>> mcp_server_ids;
  std::optional<std::vector<std::string>> knowledge_base_ids;
  std::optional<std::vector<std::string>> memory_namespace_ids;
  core::MultiModelContinuationMode history_mode = core::MultiModelContinuationMode::selected;
  std::int32_t version_index = 0;
  bool companion = false;
};

class MultiModelRunSteps {
 public:
  virtual ~MultiModelRunSteps() = default;
  // Stores the run's user message; its id, or the error text.
  virtual std::expected<std::string, std::string> persist_user_message(
      std::string_view conversation_id, std::string_view content,
      const std::vector<core::AttachmentInput>& attachments) = 0;
  // Prepares and starts one target's reply (beside any other reply of the
  // conversation); its stream, message and outcome, or the error text.
  virtual std::expected<ReplyStreamHandle, std::string> start_target_stream(
      const MultiModelTargetStart& start) = 0;
  // Stores an error reply for a target that could not start; its id.
  virtual std::expected<std::string, std::string> record_target_failure(
      std::string_view conversation_id, std::string_view user_message_id,
      const core::MultiModelTarget& target, std::string_view error, std::int32_t version_index) = 0;
  // Raises the cancel flag of the conversation's stream with that id (or of
  // all its streams).
  virtual void cancel_streams(std::string_view conversation_id,
                              const std::optional<std::string>& stream_id) = 0;
};

struct MultiModelRunEnv {
  AppHandle app;
  AppStatePtr state;
  std::shared_ptr<MultiModelRunSteps> steps;
  std::shared_ptr<ReplyTaskRunner> runner;  // owns the run tasks
};

struct MultiModelStartInput {
  std::string conversation_id;
  std::string content;
  std::vector<core::AttachmentInput> attachments;
  std::optional<std::vector<core::MultiModelTarget>> targets;  // none: the conversation's
  std::optional<std::uint32_t> thinking_budget;
  std::optional<std::string> thinking_level;
  std::optional<std::vector<std::string>> mcp_server_ids;
  std::optional<std::vector<std::string>> knowledge_base_ids;
  std::optional<std::vector<std::string>> memory_namespace_ids;
  std::optional<core::MultiModelContinuationMode> history_mode;  // none: the conversation's
};

inline constexpr std::uint32_t kMaxSequentialIntervalSeconds = 300;

class MultiModelRunManager final : public MultiModelRuns {
 public:
  MultiModelRunManager() = default;
  MultiModelRunManager(const MultiModelRunManager&) = delete;
  MultiModelRunManager& operator=(const MultiModelRunManager&) = delete;

  // Checks, registers the conversation run, reserves the slot, stores the
  // user message, installs the run and starts its task; announces and
  // returns the first snapshot. Texts: the store's and the settings' display
  // texts, "multi_model_targets must not be empty", the target checks, the
  // conversation run's refusal, "multi_model_sequential_interval_seconds must
  // be 0..=300", "当前会话已有多模型回答正在进行，请等待完成或停止后再发送",
  // the user message's.
  std::expected<MultiModelRunSnapshot, std::string> start(const MultiModelRunEnv& env,
                                                          MultiModelStartInput input);
  // Marks the run stopping, stops it and cancels its streams, waits until it
  // has ended; the snapshot then, announced. "没有进行中的多模型回答",
  // "多模型停止等待通道意外关闭".
  std::expected<MultiModelRunSnapshot, std::string> stop(const MultiModelRunEnv& env,
                                                         std::string_view run_id);
  // Cancels the current target of a sequential run (remembered until its
  // stream exists when it is still starting). "没有可跳过的当前模型".
  std::expected<MultiModelRunSnapshot, std::string> skip(const MultiModelRunEnv& env,
                                                         std::string_view run_id);
  // A copy of the conversation's slot; revision 0 without one.
  MultiModelRunSnapshot snapshot(std::string_view conversation_id) const;
  bool has_active_run(std::string_view conversation_id) const override;
  // Stops through the environment `bind` gave (nothing without one).
  void stop_conversation_run(std::string_view conversation_id) override;
  // How stop_conversation_run reaches the program: `make_env` builds the
  // environment of a stop (none when the program cannot give one).
  void bind(std::function<std::optional<MultiModelRunEnv>()> make_env);

  struct Control;  // a run's stop and skip flags, notifier and finished latch

 private:
  struct Slot {
    std::optional<MultiModelRun> run;
    std::uint64_t revision = 0;
    std::shared_ptr<Control> control;
  };
  class RunTask;

  MultiModelRunSnapshot snapshot_locked(std::string_view conversation_id) const;

  mutable std::mutex mutex_;
  std::map<std::string, Slot, std::less<>> slots_;
  std::function<std::optional<MultiModelRunEnv>()> make_env_;
};

// Announces a snapshot. One without an active run first ends the
// conversation run `conversation_run_id` (only that one: a newer run of the
// conversation is left alone) and, when that removed it, announces the
// conversation without a run.
void emit_multi_model_run_updated(const AppHandle& app, AppState& state,
                                  const MultiModelRunSnapshot& snapshot,
                                  const std::optional<std::string>& conversation_run_id);

}  // namespace tarsk::app
