#pragma once

// What happens to drawing jobs outside their own task: the user cancels one
// (locally at once, then at the service when it runs there), and at every
// start the jobs a stop of the program left "running" are either polled
// again by new tasks on the job runner or closed as failed with a reason.
//
//   auto job = cancel_drawing_generation(*state, ctx.app().events, id);
//   start_drawing_resumption(state, *runner, app.events, later);   // once, at start-up
//
// The row stays the only state a job shares: the cancellation's write and
// every write of a resumed task hold `status = 'running'`, so the first
// terminal status wins.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "core/types/drawing_generation.hpp"

namespace tarsk::platform {
class EventSink;
}

namespace tarsk::app {

class DrawingJobRunner;
struct DrawingJobContext;

// The record as loaded when the job no longer runs (nothing written, no
// event, no traffic); otherwise "cancelled" written, the record read again
// and announced, and, when the first read showed an adapter and a remote
// task, the service asked to cancel it with the job's saved configuration
// (skipped without a word when the snapshot is missing or unreadable or the
// resolution fails; a failure of the service is the warning "Remote image
// cancellation failed; local task will still be cancelled"). Errors: the
// display texts of the reads and the write ("Not found: DrawingGeneration
// {id}" when the row is gone).
std::expected<core::DrawingGeneration, std::string> cancel_drawing_generation(
    const AppState& state, platform::EventSink* events, std::string_view id);

// The output format a job asked for: the string `output_format` of its
// `parameters_json` object, else "png".
std::string drawing_output_format(std::string_view parameters_json);

// The running jobs in `created_at` order: each without a remote task, an
// adapter, a snapshot, a readable snapshot or a resolvable provider, model
// and key is failed with its reason and announced before the next is
// looked at; each of the others is polled again by a task of its own on the
// runner, from its stored counters and deadline. A failure to list them is
// the warning "Failed to inspect running drawing generations".
void resume_drawing_generations(const DrawingJobContext& ctx, const AppState& state,
                                DrawingJobRunner& runner);
// The same for jobs listed earlier.
void resume_listed_drawing_generations(const DrawingJobContext& ctx, const AppState& state,
                                       DrawingJobRunner& runner,
                                       std::vector<core::DrawingGeneration> running);

// Lists the running jobs now, on the caller's thread, before any command
// can start one, and hands their resumption (on a thread of the runner, not
// waited for) to `later`, which runs it when it sees fit; with no running
// job nothing is handed on. A failure to list them is the warning above.
using LaterTask = std::function<void(std::function<void()>)>;
void start_drawing_resumption(std::shared_ptr<AppState> state, DrawingJobRunner& runner,
                              platform::EventSink* events, const LaterTask& later);

}  // namespace tarsk::app
