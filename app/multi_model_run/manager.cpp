/*
 * Sends one user message to several models and tracks the answers, one run at a time per
 * conversation. `start` claims the conversation's slot, stores the message and spawns a RunTask,
 * which works through the targets side by side or in turn. The task writes its progress into the
 * slot under the manager's mutex and announces a snapshot after unlocking. `stop` and `skip` reach
 * it from other threads through the shared Control and by cancelling reply streams. A slot
 * outlives its run, so its revision keeps growing from one run to the next.
 */
#include "app/multi_model_run/manager.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <random>
#include <stop_token>

#include "app/commands/turns/conversation_runs.hpp"
#include "base/log.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = "tarsk_lib::multi_model_run";
// The answer of `start` when the slot already holds a run, including one that is still only a
// reservation.
constexpr std::string_view kRunBusyText =
    "当前会话已有多模型回答正在进行，请等待完成或停止后再发送";
constexpr std::string_view kNoRunText = "没有进行中的多模型回答";
constexpr std::string_view kNoCurrentTargetText = "没有可跳过的当前模型";
// The answer of `stop` when the task left without completing end_run.
constexpr std::string_view kStopWaitLostText = "多模型停止等待通道意外关闭";
// How often a wait on a reply's outcome looks at the stop flag (a reply's
// end does not wake the notifier).
constexpr std::chrono::milliseconds kOutcomePoll{20};

// Wall-clock time, for the start time shown to clients. Waiting uses the steady clock, which a
// change of the system time does not move.
std::int64_t now_unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The conversation's run follows a multi-model run's phase: preparing while
// it starts, streaming while its targets run or it waits between them,
// stopping once asked to stop; announced when it changes. (Each target's
// text is in the run's own snapshot.)
void follow_run_phase(const AppHandle& app, AppState& state, const std::string& conversation_id,
                      const std::string& conversation_run_id, MultiModelRunPhase run_phase) {
  // The default also covers `waiting`: the pause between targets still counts as streaming for the
  // conversation.
  ConversationRunPhase phase = ConversationRunPhase::streaming;
  if (run_phase == MultiModelRunPhase::starting) phase = ConversationRunPhase::preparing;
  if (run_phase == MultiModelRunPhase::stopping) phase = ConversationRunPhase::stopping;
  auto changed =
      change_conversation_run(state, conversation_id, conversation_run_id, [&](ActiveRunEntry& e) {
        // Reporting no change keeps repeated updates in the same phase, such as one per target,
        // from being announced again.
        if (e.phase == phase) return false;
        e.phase = phase;
        return true;
      });
  if (changed) emit_conversation_run_updated(app, conversation_id, changed);
}

// The three optional keys are left out when unset, unlike parentMessageId and nextStartAt in
// run_json, which are then written as null.
Json target_json(const MultiModelRunTarget& t) {
  Json out = Json::object();
  out["index"] = t.index;
  out["target"] = core::multi_model_target_json(t.target);
  out["state"] = multi_model_target_state_text(t.state);
  if (t.stream_id) out["streamId"] = *t.stream_id;
  if (t.message_id) out["messageId"] = *t.message_id;
  if (t.error) out["error"] = *t.error;
  return out;
}

Json run_json(const MultiModelRun& run) {
  Json out = Json::object();
  out["runId"] = run.run_id;
  out["conversationId"] = run.conversation_id;
  out["parentMessageId"] = run.parent_message_id ? Json(*run.parent_message_id) : Json();
  out["mode"] = core::as_str(run.mode);
  out["intervalSeconds"] = run.interval_seconds;
  out["phase"] = multi_model_run_phase_text(run.phase);
  out["nextStartAt"] = run.next_start_at ? Json(*run.next_start_at) : Json();
  Json targets = Json::array();
  for (const auto& t : run.targets) targets.push_back(target_json(t));
  out["targets"] = std::move(targets);
  return out;
}

}  // namespace

std::string_view multi_model_run_phase_text(MultiModelRunPhase phase) {
  // Indexed by the enum's value, so the names must stay in the order of the enumerators, and a new
  // phase needs a name here. The same holds for the target states below.
  static constexpr std::string_view kNames[] = {"starting", "running", "waiting", "stopping"};
  return kNames[static_cast<int>(phase)];
}

std::string_view multi_model_target_state_text(MultiModelTargetState state) {
  static constexpr std::string_view kNames[] = {"queued",   "starting", "streaming",
                                                "complete", "error",    "skipped"};
  return kNames[static_cast<int>(state)];
}

Json multi_model_run_snapshot_to_json(const MultiModelRunSnapshot& snapshot) {
  Json out = Json::object();
  out["conversationId"] = snapshot.conversation_id;
  out["revision"] = snapshot.revision;
  out["activeRun"] = snapshot.active_run ? run_json(*snapshot.active_run) : Json();
  return out;
}

void emit_multi_model_run_updated(const AppHandle& app, AppState& state,
                                  const MultiModelRunSnapshot& snapshot,
                                  const std::optional<std::string>& conversation_run_id) {
  // The conversation's run ends only when the snapshot shows no run and the caller gave an id.
  // Progress updates pass nullopt, so they cannot end it. Both end_run and `stop` pass the id, and
  // the result of end_conversation_run decides whether the end is announced.
  if (!snapshot.active_run && conversation_run_id &&
      end_conversation_run(state, snapshot.conversation_id, *conversation_run_id)) {
    emit_conversation_run_updated(app, snapshot.conversation_id, std::nullopt);
  }
  // Checked after the conversation's run has been ended, so that happens even without an event
  // sink.
  if (app.events == nullptr) return;
  app.events->emit(kMultiModelRunUpdatedEvent, multi_model_run_snapshot_to_json(snapshot));
}

// ---- a run's controls

struct MultiModelRunManager::Control {
  std::string conversation_run_id;
  // Nothing clears this once it is set; a Control serves a single run.
  std::atomic<bool> stop{false};
  // A skip that came while the current target had no stream yet.
  std::atomic<bool> skip{false};

  std::mutex mutex;
  std::condition_variable wake;
  // Together these tell three cases apart: still running (false, true), ended properly (true,
  // false), and task gone without ending the run (false, false).
  bool finished = false;
  bool finisher_alive = true;

  void request_stop() {
    {
      // The flag is atomic but still set under the mutex. Otherwise it could change between the
      // check in `pause` and its wait, and the wake-up would be lost until the interval ran out.
      std::lock_guard lock(mutex);
      stop.store(true);
    }
    wake.notify_all();
  }
  // `sent` tells whether end_run completed. Either way the waiters are released, so `stop` cannot
  // hang on a task that threw.
  void finish(bool sent) {
    {
      std::lock_guard lock(mutex);
      finished = finished || sent;
      finisher_alive = false;
    }
    wake.notify_all();
  }
  // True once the run has ended; false when the run task went away without
  // saying so.
  bool wait_finished() {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return finished || !finisher_alive; });
    return finished;
  }
  // The pause between sequential targets: true when it ran out, false when
  // the stop came first. Both sides are looked at in a random order at every
  // wake-up, so neither is preferred when both are ready.
  bool pause(std::chrono::steady_clock::time_point until, std::mt19937& random) {
    // With an interval of 0 the time is already up on the first pass, so this returns without
    // waiting.
    std::unique_lock lock(mutex);
    for (;;) {
      // When both are ready, an odd number reports the stop and an even one the elapsed time. The
      // caller looks at the stop flag again before the next target, so a stop is not lost.
      const bool stop_first = (random() & 1U) != 0;
      const bool elapsed = std::chrono::steady_clock::now() >= until;
      if (stop_first && stop.load()) return false;
      if (elapsed) return true;
      if (stop.load()) return false;
      wake.wait_until(lock, until);
    }
  }
};

// ---- the run task

class MultiModelRunManager::RunTask {
 public:
  RunTask(MultiModelRunManager& manager, MultiModelRunEnv env, std::shared_ptr<Control> control,
          std::string conversation_id, std::string user_message_id,
          std::vector<core::MultiModelTarget> targets, MultiModelStartInput request,
          core::MultiModelExecutionMode mode, core::MultiModelContinuationMode history_mode,
          std::uint32_t interval)
      : manager_(manager),
        env_(std::move(env)),
        control_(std::move(control)),
        conversation_id_(std::move(conversation_id)),
        user_message_id_(std::move(user_message_id)),
        targets_(std::move(targets)),
        request_(std::move(request)),
        mode_(mode),
        history_mode_(history_mode),
        interval_(interval),
        random_(std::random_device{}()) {}

  // Body of the spawned task. Exceptions end here: they are logged, and `finish` is still reached.
  void run(std::stop_token stop) {
    // The program going away stops the run the way the user would.
    std::stop_callback on_stop(stop, [control = control_] { control->request_stop(); });
    bool ended = false;
    try {
      if (mode_ == core::MultiModelExecutionMode::sequential) {
        run_sequential();
      } else {
        run_parallel();
      }
      // The slot must be emptied before `finish` wakes `stop`, which then reads the slot for its
      // final snapshot.
      end_run();
      ended = true;
    } catch (const std::exception& e) {
      base::log::error(kLogTarget, "Multi-model run failed: {}", e.what());
    } catch (...) {
      base::log::error(kLogTarget, "Multi-model run failed");
    }
    control_->finish(ended);
  }

 private:
  // Carries the target's index because targets that failed to start are not in the list, so a
  // position there says nothing about the target.
  struct Started {
    std::size_t index = 0;
    ReplyStreamHandle handle;
  };

  bool stopped() const { return control_->stop.load(); }

  // One slot update: the change only while the slot holds a run; the
  // snapshot announced either way.
  template <typename Change>
  void update(Change&& change) {
    // Filled under the lock, announced outside it. The mutex is thus not held while events go out,
    // and `change` itself runs under it and must not call back into the manager's locking methods.
    MultiModelRunSnapshot snapshot;
    {
      std::lock_guard lock(manager_.mutex_);
      auto it = manager_.slots_.find(conversation_id_);
      if (it != manager_.slots_.end() && it->second.run) {
        change(*it->second.run);
        // Grows with each change under the same lock, so of two snapshots the one with the higher
        // revision is newer, in whatever order they arrive.
        ++it->second.revision;
      }
      snapshot = manager_.snapshot_locked(conversation_id_);
    }
    if (snapshot.active_run) {
      follow_run_phase(env_.app, *env_.state, conversation_id_, control_->conversation_run_id,
                       snapshot.active_run->phase);
    }
    emit_multi_model_run_updated(env_.app, *env_.state, snapshot, std::nullopt);
  }
  void update_target(std::size_t index, const std::function<void(MultiModelRunTarget&)>& change) {
    update([&](MultiModelRun& run) {
      if (index < run.targets.size()) change(run.targets[index]);
    });
  }

  // Starts one reply and returns its handle, or nothing when it could not start. A failed start is
  // already recorded in the target's state by then, and the run goes on with the others.
  std::optional<Started> start_target(std::size_t index) {
    const bool sequential = mode_ == core::MultiModelExecutionMode::sequential;
    // Cleared before the target shows as `starting`. A skip meant for an earlier target is
    // dropped, and one that finds this target comes after the clearing and is kept.
    control_->skip.store(false);
    update([&](MultiModelRun& run) {
      run.phase = MultiModelRunPhase::running;
      if (sequential) run.next_start_at.reset();
      if (index < run.targets.size()) run.targets[index].state = MultiModelTargetState::starting;
    });
    const core::MultiModelTarget& target = targets_[index];
    MultiModelTargetStart start;
    start.conversation_id = conversation_id_;
    start.user_message_id = user_message_id_;
    start.provider_id = target.provider_id;
    start.model_id = target.model_id;
    // Three cases. No choice on the target: budget and level come from the request. A choice that
    // is null or "default": neither is set. Another value, such as "high": that level is set, and
    // the request's budget is not used.
    if (!target.thinking_level) {
      start.thinking_budget = request_.thinking_budget;
      start.thinking_level = request_.thinking_level;
    } else if (*target.thinking_level && **target.thinking_level != "default") {
      start.thinking_level = **target.thinking_level;
    }
    start.mcp_server_ids = request_.mcp_server_ids;
    start.knowledge_base_ids = request_.knowledge_base_ids;
    start.memory_namespace_ids = request_.memory_namespace_ids;
    start.history_mode = history_mode_;
    // The position in the target list becomes the version index, so answers keep the order of the
    // list whichever finishes first. Every target but the first is a companion.
    start.version_index = static_cast<std::int32_t>(index);
    start.companion = index != 0;
    auto started = env_.steps->start_target_stream(start);
    if (!started) {
      // Stores the failure in the conversation. If that fails too, it is only logged, and the
      // target shows the error without a message id.
      auto recorded =
          env_.steps->record_target_failure(conversation_id_, user_message_id_, target,
                                            started.error(), static_cast<std::int32_t>(index));
      if (!recorded) {
        base::log::warn(kLogTarget, "Failed to record multi-model target failure: {}",
                        recorded.error());
      }
      update_target(index, [&](MultiModelRunTarget& t) {
        t.state = MultiModelTargetState::error;
        t.error = started.error();
        t.message_id = recorded ? std::optional<std::string>(*recorded) : std::nullopt;
      });
      return std::nullopt;
    }
    update_target(index, [&](MultiModelRunTarget& t) {
      t.state = MultiModelTargetState::streaming;
      t.stream_id = started->stream_id;
      t.message_id = started->message_id;
    });
    // Completes the handover with `skip`. That method reads the stream id under the manager's
    // mutex: if it saw none, it set the flag before the update above and the flag is found here;
    // if it saw the id, it cancels the stream itself.
    if (sequential && control_->skip.exchange(false)) {
      env_.steps->cancel_streams(conversation_id_, started->stream_id);
    }
    return Started{index, std::move(*started)};
  }

  // Takes the result out of the future, so it can be called once per reply. Without a result, or
  // with a cancelled one, the target counts as skipped; this is how both skip and stop show on a
  // target.
  static void apply_outcome(MultiModelRunTarget& target, std::future<ReplyCompletion>& outcome) {
    std::optional<ReplyCompletion> completion;
    try {
      completion = outcome.get();
    } catch (...) {
      // A channel closed without a value.
    }
    if (!completion || completion->kind == ReplyCompletionKind::cancelled) {
      target.state = MultiModelTargetState::skipped;
    } else if (completion->kind == ReplyCompletionKind::completed) {
      target.state = MultiModelTargetState::complete;
      target.error.reset();
    } else {
      target.state = MultiModelTargetState::error;
      target.error = completion->message;
    }
  }

  // Starts the targets in list order without waiting for replies, then collects the outcomes in
  // the same order. If target 1 finishes before target 0, its state changes only after target 0's.
  void run_parallel() {
    std::vector<Started> started;
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      if (stopped()) break;
      if (auto s = start_target(i)) started.push_back(std::move(*s));
    }
    for (auto& s : started) {
      // Catches replies whose stream id was not yet in the slot when `stop` collected the ids to
      // cancel.
      if (stopped()) env_.steps->cancel_streams(conversation_id_, s.handle.stream_id);
      s.handle.completion.wait();
      update_target(s.index,
                    [&](MultiModelRunTarget& t) { apply_outcome(t, s.handle.completion); });
    }
  }

  // The outcome or the stop signal, whichever comes first (looked at in a
  // random order at every wake-up): true when the stop came first.
  bool wait_outcome_or_stop(std::future<ReplyCompletion>& outcome) {
    for (;;) {
      const bool stop_first = (random_() & 1U) != 0;
      if (stop_first && stopped()) return true;
      if (outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
      if (stopped()) return true;
      // Sleeps at most 20 ms, so a stop is noticed about that fast, while a finished reply ends
      // the wait at once.
      outcome.wait_for(kOutcomePoll);
    }
  }

  // One target after another, with the pause between them and none after the last: three targets
  // have two pauses.
  void run_sequential() {
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      if (stopped()) return;
      if (auto s = start_target(i)) {
        if (wait_outcome_or_stop(s->handle.completion)) {
          env_.steps->cancel_streams(conversation_id_, s->handle.stream_id);
        }
        // Also waited for after a cancel, so that the target's final state is what the reply
        // reported and no reply is still running when the next one starts.
        s->handle.completion.wait();
        update_target(i, [&](MultiModelRunTarget& t) {
          apply_outcome(t, s->handle.completion);
          // The stream is over. Without this, `stop` would collect its id during the pause and
          // cancel an ended stream.
          t.stream_id.reset();
        });
        control_->skip.store(false);
      }
      if (i + 1 == targets_.size() || stopped()) return;
      // The same moment on two clocks: the steady one drives the wait, the other is shown. With an
      // interval of 5, next_start_at is now plus 5000 ms.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(interval_);
      const std::int64_t next = now_unix_millis() + std::int64_t{interval_} * 1000;
      update([&](MultiModelRun& run) {
        run.phase = MultiModelRunPhase::waiting;
        run.next_start_at = next;
      });
      if (!control_->pause(until, random_)) return;
    }
  }

  // Empties the slot but keeps it, so the revision goes on counting. The snapshot then has no
  // active run, which together with the id passed below ends the conversation's run.
  void end_run() {
    MultiModelRunSnapshot snapshot;
    {
      std::lock_guard lock(manager_.mutex_);
      auto it = manager_.slots_.find(conversation_id_);
      if (it != manager_.slots_.end()) {
        ++it->second.revision;
        it->second.run.reset();
        it->second.control.reset();
      }
      snapshot = manager_.snapshot_locked(conversation_id_);
    }
    emit_multi_model_run_updated(env_.app, *env_.state, snapshot, control_->conversation_run_id);
  }

  // Held by reference, so the manager must outlive the tasks it spawns.
  MultiModelRunManager& manager_;
  MultiModelRunEnv env_;
  std::shared_ptr<Control> control_;
  std::string conversation_id_;
  std::string user_message_id_;
  std::vector<core::MultiModelTarget> targets_;
  MultiModelStartInput request_;
  core::MultiModelExecutionMode mode_;
  core::MultiModelContinuationMode history_mode_;
  std::uint32_t interval_;
  std::mt19937 random_;
};

// ---- the manager

MultiModelRunSnapshot MultiModelRunManager::snapshot_locked(
    std::string_view conversation_id) const {
  // An unknown conversation gives a snapshot with the default revision and no run, not an error.
  // The caller must hold the mutex.
  MultiModelRunSnapshot out;
  out.conversation_id = std::string(conversation_id);
  auto it = slots_.find(conversation_id);
  if (it != slots_.end()) {
    out.revision = it->second.revision;
    out.active_run = it->second.run;
  }
  return out;
}

MultiModelRunSnapshot MultiModelRunManager::snapshot(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  return snapshot_locked(conversation_id);
}

// A reservation counts as active, so this is true before the user message has been stored.
bool MultiModelRunManager::has_active_run(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(conversation_id);
  return it != slots_.end() && it->second.run.has_value();
}

void MultiModelRunManager::bind(std::function<std::optional<MultiModelRunEnv>()> make_env) {
  std::lock_guard lock(mutex_);
  make_env_ = std::move(make_env);
}

void MultiModelRunManager::stop_conversation_run(std::string_view conversation_id) {
  std::string run_id;
  std::function<std::optional<MultiModelRunEnv>()> make_env;
  {
    // The id and the factory are copied out, and the lock is released before `make_env` and `stop`
    // run, as `stop` takes the same mutex. A reservation has no run id yet and is left alone.
    std::lock_guard lock(mutex_);
    auto it = slots_.find(conversation_id);
    if (it == slots_.end() || !it->second.run || it->second.run->run_id.empty()) return;
    run_id = it->second.run->run_id;
    make_env = make_env_;
  }
  if (!make_env) return;
  if (auto env = make_env()) (void)stop(*env, run_id);
}

std::expected<MultiModelRunSnapshot, std::string> MultiModelRunManager::start(
    const MultiModelRunEnv& env, MultiModelStartInput input) {
  const core::DbPool& db = env.state->db;
  // The connection is held just for this read; load_settings and the later steps are given the
  // pool.
  core::Conversation conversation;
  {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(conn.error().display());
    auto loaded = core::get_conversation(**conn, input.conversation_id);
    if (!loaded) return std::unexpected(loaded.error().display());
    conversation = std::move(*loaded);
  }
  const auto check_targets =
      [](const std::vector<core::MultiModelTarget>& targets) -> std::expected<void, std::string> {
    if (targets.empty())
      return std::unexpected(std::string("multi_model_targets must not be empty"));
    if (auto valid = core::validate_multi_model_targets(targets); !valid) {
      return std::unexpected(valid.error().message());
    }
    return {};
  };
  // A list in the input replaces the conversation's own even when it is empty, and an empty one is
  // then refused.
  std::vector<core::MultiModelTarget> targets =
      input.targets ? *input.targets : conversation.multi_model_targets;
  if (auto valid = check_targets(targets); !valid) return std::unexpected(valid.error());
  auto settings = core::load_settings(db);
  if (!settings) return std::unexpected(settings.error().display());
  // Mode and interval are read once here, so changing the settings does not affect a run already
  // started.
  const core::MultiModelExecutionMode mode = settings->multi_model_execution_mode;
  const std::uint32_t interval = settings->multi_model_sequential_interval_seconds;
  const core::MultiModelContinuationMode history_mode =
      input.history_mode.value_or(conversation.multi_model_continuation_mode);

  // The run is the conversation's run from here on; any failure below ends
  // it again, and says so.
  auto conversation_run = begin_conversation_run(env.state, input.conversation_id, core::new_uuid(),
                                                 std::nullopt, ConversationRunMode::multi_model);
  if (!conversation_run) return std::unexpected(conversation_run.error());
  announce_conversation_run(env.app, *env.state, *conversation_run);

  if (auto valid = check_targets(targets); !valid) return std::unexpected(valid.error());
  if (interval > kMaxSequentialIntervalSeconds) {
    return std::unexpected(fmt::format("multi_model_sequential_interval_seconds must be 0..={}",
                                       kMaxSequentialIntervalSeconds));
  }
  {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[input.conversation_id];
    // Check and reservation share one lock, so of two starts for the same conversation one gets
    // the slot and the other this error.
    if (slot.run) return std::unexpected(std::string(kRunBusyText));
    // Holds the slot while the message is stored without the lock. Its run id stays empty, and by
    // that `stop` and `skip` know to pass over it: there is no task or Control behind it yet.
    MultiModelRun reservation;
    reservation.conversation_id = input.conversation_id;
    reservation.mode = mode;
    reservation.interval_seconds = interval;
    slot.run = std::move(reservation);
    ++slot.revision;
  }
  auto user_message =
      env.steps->persist_user_message(input.conversation_id, input.content, input.attachments);
  if (!user_message) {
    // Gives the slot back; otherwise later starts in this conversation would be answered as busy.
    std::lock_guard lock(mutex_);
    slots_[input.conversation_id].run.reset();
    return std::unexpected(user_message.error());
  }

  MultiModelRun run;
  run.run_id = core::new_uuid();
  run.conversation_id = input.conversation_id;
  run.parent_message_id = *user_message;
  run.mode = mode;
  run.interval_seconds = interval;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    MultiModelRunTarget target;
    target.index = static_cast<std::int32_t>(i);
    target.target = targets[i];
    run.targets.push_back(std::move(target));
  }
  auto control = std::make_shared<Control>();
  control->conversation_run_id = conversation_run->run_id();
  auto task = std::make_shared<RunTask>(*this, env, control, input.conversation_id, *user_message,
                                        targets, input, mode, history_mode, interval);
  MultiModelRunSnapshot snapshot;
  {
    // Run and Control go in together, and before the task is spawned. `stop` relies on finding a
    // Control with any run that has an id, and the task's updates need the real targets in place
    // of the reservation.
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[input.conversation_id];
    ++slot.revision;
    slot.run = std::move(run);
    slot.control = control;
    snapshot = snapshot_locked(input.conversation_id);
  }
  // The run now owns the conversation run; its final snapshot ends it.
  conversation_run->mark_finished();
  // The lambda shares ownership of the task, which keeps it alive after `start` returns. The task
  // may already be making updates while the first snapshot below goes out.
  env.runner->spawn([task](std::stop_token stop) { task->run(std::move(stop)); });
  emit_multi_model_run_updated(env.app, *env.state, snapshot, std::nullopt);
  return snapshot;
}

// Blocks until the run's task has finished, so it must not be called from that task or with the
// mutex held. Several callers may wait for the same run, since `finish` wakes them all.
std::expected<MultiModelRunSnapshot, std::string> MultiModelRunManager::stop(
    const MultiModelRunEnv& env, std::string_view run_id) {
  std::string conversation_id;
  std::vector<std::string> stream_ids;
  std::shared_ptr<Control> control;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, slot] : slots_) {
      if (!slot.run || slot.run->run_id.empty() || slot.run->run_id != run_id) continue;
      slot.run->phase = MultiModelRunPhase::stopping;
      slot.run->next_start_at.reset();
      ++slot.revision;
      // In parallel mode the ids of finished replies are still there, so a cancel may name a
      // stream that has already ended.
      for (const auto& t : slot.run->targets) {
        if (t.stream_id) stream_ids.push_back(*t.stream_id);
      }
      conversation_id = id;
      control = slot.control;
      break;
    }
  }
  // Reached for an unknown id, a run that has ended, and a run that is only reserved.
  if (!control) return std::unexpected(std::string(kNoRunText));
  follow_run_phase(env.app, *env.state, conversation_id, control->conversation_run_id,
                   MultiModelRunPhase::stopping);
  // Set before the streams are cancelled. A sequential run would otherwise take the cancelled
  // reply as a skip and go on to its pause or the next target.
  control->request_stop();
  // With no id known, a reply may still be starting, so the cancel names the conversation alone.
  if (stream_ids.empty()) {
    env.steps->cancel_streams(conversation_id, std::nullopt);
  } else {
    for (const auto& id : stream_ids) env.steps->cancel_streams(conversation_id, id);
  }
  if (!control->wait_finished()) return std::unexpected(std::string(kStopWaitLostText));
  // Read again because the task has emptied the slot in the meantime; the result has no active run
  // unless a new one has begun.
  MultiModelRunSnapshot out = snapshot(conversation_id);
  emit_multi_model_run_updated(env.app, *env.state, out, control->conversation_run_id);
  return out;
}

// Ends the current reply of a sequential run and lets the run go on. It does not wait: the
// returned snapshot may still show the target as streaming.
std::expected<MultiModelRunSnapshot, std::string> MultiModelRunManager::skip(
    const MultiModelRunEnv& env, std::string_view run_id) {
  std::string conversation_id;
  std::optional<std::string> stream_id;
  {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (auto& [id, slot] : slots_) {
      if (!slot.run || slot.run->run_id.empty() || slot.run->run_id != run_id ||
          slot.run->mode != core::MultiModelExecutionMode::sequential) {
        continue;
      }
      for (const auto& t : slot.run->targets) {
        // Only a target that is starting or streaming can be skipped. During the pause between
        // targets there is none, and the call fails.
        if (t.state != MultiModelTargetState::starting &&
            t.state != MultiModelTargetState::streaming) {
          continue;
        }
        conversation_id = id;
        stream_id = t.stream_id;
        // No stream to cancel yet, so the wish is left for start_target. Setting it under the
        // mutex is what keeps it from falling between the two sides.
        if (!stream_id && slot.control) slot.control->skip.store(true);
        found = true;
        break;
      }
      break;
    }
    if (!found) return std::unexpected(std::string(kNoCurrentTargetText));
  }
  // Called after the lock is released. The task sees the cancelled reply end and marks the target
  // as skipped itself.
  if (stream_id) env.steps->cancel_streams(conversation_id, stream_id);
  return snapshot(conversation_id);
}

}  // namespace tarsk::app
