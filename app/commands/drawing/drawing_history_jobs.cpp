/*
 * Cancels running drawing generations and takes up the polling of those still marked running from
 * before. Both paths rebuild the adapter from the id and configuration snapshot kept in the
 * generation's row, along with its remote task id. A cancellation changes the row first, announces
 * it, and then asks the service. A resumption lists the running rows, fails those it cannot
 * rebuild, and spawns one runner task for each of the others, which polls and then finishes the
 * job. Pool connections are held for the database steps and given back before a service is
 * contacted.
 */
#include "app/commands/drawing/drawing_history_jobs.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/drawing/drawing_jobs.hpp"
#include "app/commands/drawing/drawing_runner.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "core/repo/drawing/drawing_history.hpp"
#include "core/repo/drawing/drawing_persistence.hpp"
#include "core/repo/drawing/drawing_repo.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

// The record now in the row, read on a connection of its own.
core::Result<core::DrawingGeneration> read_history_record(const core::DbPool& db,
                                                          std::string_view id) {
  auto lease = TRY(db.acquire());
  return core::get_drawing_generation(*lease, id);
}

void announce(platform::EventSink* events, const core::DrawingGeneration& record) {
  if (events) {
    events->emit(core::kDrawingGenerationUpdatedEvent, core::drawing_generation_to_json(record));
  }
}

// The service asked to cancel the job's remote task, as the first read saw
// it; every reason to skip is silent.
void cancel_remotely(const AppState& state, const core::DrawingGeneration& before) {
  // Without a remote task there is nothing to cancel, and without the adapter's id and snapshot
  // there is no way to address it.
  if (!before.adapter_id || !before.remote_task_id || !before.adapter_config_snapshot) return;
  auto config = parse_adapter_config_snapshot(*before.adapter_config_snapshot);
  if (!config) return;
  auto target =
      resolve_drawing_adapter(state, std::move(*config), *before.adapter_id, before.provider_id,
                              before.model_id, drawing_operation_for_action(before.action));
  if (!target) return;
  auto cancelled = target->adapter->cancel(target->context, *before.remote_task_id, target->config);
  // The row is already marked cancelled at this point, so a refusal by the service is logged and
  // does not reach the caller.
  if (!cancelled) {
    base::log::warn(
        core::kDrawingLogTarget, "{}",
        base::log::log_line("Remote image cancellation failed; local task will still be cancelled",
                            {{"generation_id", before.id},
                             {"adapter_id", *before.adapter_id},
                             {"error", cancelled.error().display()}}));
  }
}

// A job that cannot be resumed: failed with the reason and announced; every
// failure on the way is ignored.
void fail_interrupted_generation(const DrawingJobContext& ctx, const std::string& id,
                                 const std::string& reason) {
  // The lease ends with this if statement, so the read below does not ask the pool for a second
  // connection while holding the first.
  if (auto lease = ctx.db.acquire()) {
    (void)core::mark_drawing_generation_failed(**lease, id, reason);
  }
  auto record = read_history_record(ctx.db, id);
  if (!record) return;
  announce(ctx.events, *record);
}

// Why a stored job cannot be polled again, the checks in their order; none
// when it can.
std::optional<std::string> unresumable_reason(const core::DrawingGeneration& record) {
  // A record that lacks everything gets the task id reason. An empty result is also a promise: the
  // resuming code dereferences the task id, adapter id and snapshot without checking them again.
  if (!record.remote_task_id) {
    return "The interrupted image request has no remote task id and cannot be resumed";
  }
  if (!record.adapter_id || !record.adapter_config_snapshot) {
    return "The interrupted image request has no adapter snapshot and cannot be resumed";
  }
  return std::nullopt;
}

DrawingRemoteTask restored_task(const core::DrawingGeneration& record) {
  DrawingRemoteTask task;
  task.task_id = *record.remote_task_id;
  task.status = record.remote_status;
  if (record.opaque_state_json) {
    // Unreadable state is dropped: the task is polled without it.
    if (auto state = base::json::parse(*record.opaque_state_json)) {
      task.opaque_state_json = base::json::compact(*state);
    }
  }
  return task;
}

}  // namespace

std::expected<core::DrawingGeneration, std::string> cancel_drawing_generation(
    const AppState& state, platform::EventSink* events, std::string_view id) {
  core::DrawingGeneration before;
  core::DrawingGeneration after;
  {
    auto lease = state.db.acquire();
    if (!lease) return std::unexpected(lease.error().display());
    auto loaded = core::get_drawing_generation(**lease, id);
    if (!loaded) return std::unexpected(loaded.error().display());
    // A job that has already ended is answered as it stands, with no event and no call to the
    // service, so cancelling twice is harmless.
    if (loaded->status != core::kDrawingStatusRunning) return std::move(*loaded);
    before = std::move(*loaded);
    auto changed = core::mark_drawing_generation_cancelled(**lease, id);
    if (!changed) return std::unexpected(changed.error().display());
    if (auto exists = core::ensure_drawing_generation_exists(**lease, id, *changed); !exists) {
      return std::unexpected(exists.error().display());
    }
    // Read again instead of patched in memory, so the event and the answer carry what the database
    // now holds. before keeps the earlier state for the remote call.
    auto reread = core::get_drawing_generation(**lease, id);
    if (!reread) return std::unexpected(reread.error().display());
    after = std::move(*reread);
  }
  announce(events, after);
  // The connection is back in the pool before the service is asked.
  cancel_remotely(state, before);
  return after;
}

// Text such as {"output_format":"webp"} gives webp; unreadable text, a value that is not an
// object, and a missing or non-string field give png.
std::string drawing_output_format(std::string_view parameters_json) {
  auto parameters = base::json::parse(parameters_json);
  if (parameters && parameters->is_object()) {
    const auto found = parameters->find("output_format");
    if (found != parameters->end() && found->is_string()) return found->get<std::string>();
  }
  return "png";
}

namespace {

core::Result<std::vector<core::DrawingGeneration>> list_running(const core::DbPool& db) {
  auto lease = db.acquire();
  if (!lease) return std::unexpected(lease.error());
  return core::list_running_drawing_generations(**lease);
}

void warn_listing_failed(const core::CoreError& error) {
  base::log::warn(core::kDrawingLogTarget, "{}",
                  base::log::log_line("Failed to inspect running drawing generations",
                                      {{"error", error.display()}}));
}

}  // namespace

void resume_drawing_generations(const DrawingJobContext& ctx, const AppState& state,
                                DrawingJobRunner& runner) {
  auto running = list_running(ctx.db);
  if (!running) return warn_listing_failed(running.error());
  resume_listed_drawing_generations(ctx, state, runner, std::move(*running));
}

void resume_listed_drawing_generations(const DrawingJobContext& ctx, const AppState& state,
                                       DrawingJobRunner& runner,
                                       std::vector<core::DrawingGeneration> running) {
  for (core::DrawingGeneration& record : running) {
    // Checked between records: after a stop the remaining rows are left as running, so a later
    // listing can find them again.
    if (ctx.stop.stop_requested()) return;
    if (auto reason = unresumable_reason(record)) {
      fail_interrupted_generation(ctx, record.id, *reason);
      continue;
    }
    auto config = parse_adapter_config_snapshot(*record.adapter_config_snapshot);
    if (!config) {
      fail_interrupted_generation(ctx, record.id,
                                  "The image adapter snapshot is invalid and cannot be resumed");
      continue;
    }
    auto target =
        resolve_drawing_adapter(state, std::move(*config), *record.adapter_id, record.provider_id,
                                record.model_id, drawing_operation_for_action(record.action));
    if (!target) {
      fail_interrupted_generation(ctx, record.id,
                                  "The image provider, model, or key is no longer available");
      continue;
    }
    const std::string output_format = drawing_output_format(record.parameters_json);
    DrawingRemoteTask task = restored_task(record);
    // Copied before the call, because the lambda moves record away and the order in which
    // arguments are evaluated is not fixed. output_format and task are taken from the record
    // beforehand for the same reason.
    std::string job_id = record.id;
    spawn_drawing_task(
        runner, state, ctx.events,
        [record = std::move(record), target = std::move(*target), output_format,
         task = std::move(task)](const DrawingJobContext& job_ctx) mutable {
          const DrawingJobOutcome outcome =
              poll_drawing_generation(job_ctx, record, target, output_format, std::move(task));
          // Uses the spawned task's own context; ctx belongs to the resuming loop, which may have
          // ended long before the polling does.
          finish_drawing_generation(job_ctx, outcome, record.id);
        },
        std::move(job_id));
  }
}

void start_drawing_resumption(std::shared_ptr<AppState> state, DrawingJobRunner& runner,
                              platform::EventSink* events, const LaterTask& later) {
  // Listed now and not inside the later task, so a job started in between is not mistaken for an
  // interrupted one and polled twice. With no running rows nothing is scheduled.
  auto running = list_running(state->db);
  if (!running) return warn_listing_failed(running.error());
  if (running->empty()) return;
  later([state = std::move(state), &runner, events, running = std::move(*running)]() mutable {
    // Taken before state is moved into the inner lambda. The reference stays valid because that
    // lambda then shares ownership of the object; runner and events are borrowed and must outlive
    // the task.
    const AppState& shared = *state;
    spawn_drawing_task(runner, shared, events,
                       [state = std::move(state), &runner,
                        running = std::move(running)](const DrawingJobContext& ctx) mutable {
                         resume_listed_drawing_generations(ctx, *state, runner, std::move(running));
                       });
  });
}

}  // namespace tarsk::app
