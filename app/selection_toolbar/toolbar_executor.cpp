/*
 * Carries one toolbar AI run from its request to its end event. The calling thread shows the
 * result surface, announces the run and prepares the provider call; a thread of the task list then
 * pulls stream items, turns them into text deltas and closes the run as completed, stopped or
 * failed. The run record, reached under the controller's state lock, is the gate: text or an
 * outcome is offered to it first, and a refusal ends that step without an event. Program exit
 * leaves the stream loop silently, with no outcome and no event.
 */
#include "app/selection_toolbar/toolbar_executor.hpp"

#include <chrono>
#include <utility>

#include "app/selection_toolbar/selection_controller.hpp"
#include "app/state/app_state.hpp"
#include "base/log.hpp"
#include "core/crypto.hpp"
#include "core/redaction.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "core/types/content_cleaning.hpp"
#include "providers/adapter.hpp"
#include "providers/chunk_stream.hpp"
#include "providers/registry.hpp"
#include "providers/request_context.hpp"

namespace tarsk::app {

namespace {

constexpr std::string_view kExecutorLog = "tarsk_lib::selection_toolbar::executor";
// How long one wait for the next stream item lasts before the task looks at
// its stop token (the program's exit) again.
constexpr std::chrono::milliseconds kWaitSlice{50};

using Clock = std::chrono::steady_clock;
using Event = SelectionToolbarRunEvent;

// What a run's stream task works with.
struct StreamJob {
  core::ChatRequest chat_request;
  std::string adapter_key;
  // Its stop token is filled in only when the stream task begins, because the token belongs to the
  // thread that runs it.
  providers::ProviderRequestContext context;
  // Secrets a failure text must not show.
  std::vector<std::string> secrets;
  std::string request_id;
  std::string selection_id;
  // Read after an item arrives and once more when the stream has ended, so a stop request takes
  // the place of whatever the item carried.
  CancelFlag cancel;
};

Event run_event(Event::Kind kind, std::string_view request_id, std::string_view selection_id) {
  Event event;
  event.kind = kind;
  event.request_id = std::string(request_id);
  event.selection_id = std::string(selection_id);
  return event;
}

// The record decides first: if it refuses the Error outcome, the interaction lock stays as it is
// and no event goes out. The text is needed twice, so it is moved into the event only after the
// record has had it.
void fail_toolbar_run(SelectionToolbarController& controller, std::string text,
                      std::string_view request_id, std::string_view selection_id) {
  {
    // The inner block releases the state lock before the event is sent.
    auto lock = controller.state.lock();
    if (!set_toolbar_run_outcome(controller.state.state(), request_id, ToolbarRunStatus::Error,
                                 text)) {
      return;
    }
  }
  controller.interaction_locked = false;
  Event event = run_event(Event::Kind::Error, request_id, selection_id);
  event.text = std::move(text);
  send_toolbar_run_event(controller.app().events, event);
  base::log::warn(kExecutorLog, "Selection toolbar generation failed request_id={}", request_id);
}

// The think markup state of one stream.
struct ThinkState {
  // True from the opening markup until its closing one; at most one block is open at a time.
  bool open = false;
  // Set with the first delta that isn't empty. It keeps the separator away from a think block that
  // begins the answer.
  bool emitted = false;
  std::optional<Clock::time_point> start;
  // Milliseconds, one entry for each closed block in stream order, which the stamping at the end
  // relies on.
  std::vector<std::uint64_t> durations;

  // Does nothing without an open block, so callers can use it on any path. Otherwise it appends
  // the closing markup to `out`, which the caller still has to deliver or store. A block opened at
  // 1000 ms and closed at 3500 ms records 2500.
  void close(std::string& out) {
    if (!open) return;
    std::uint64_t ms = 0;
    if (start) {
      ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *start).count());
    }
    durations.push_back(ms);
    start.reset();
    out += kThinkClosing;
    open = false;
  }
};

// Appends a delta and sends it; false when the run refused it.
bool deliver_delta(SelectionToolbarController& controller, const StreamJob& job,
                   std::string delta) {
  bool accepted = false;
  {
    auto lock = controller.state.lock();
    accepted = append_toolbar_delta(controller.state.state(), job.request_id, delta);
  }
  if (accepted) {
    Event event = run_event(Event::Kind::Delta, job.request_id, job.selection_id);
    event.text = std::move(delta);
    send_toolbar_run_event(controller.app().events, event);
  }
  return accepted;
}

// Setting the outcome comes first, so a run that no longer accepts completion is neither stamped
// nor announced. The event carries the whole output rather than a last delta, and its text stays
// unset when the record has no output.
void finish_toolbar_run(SelectionToolbarController& controller, const StreamJob& job,
                        const ThinkState& think) {
  std::optional<std::string> stamped;
  {
    auto lock = controller.state.lock();
    ToolbarState& s = controller.state.state();
    if (!set_toolbar_run_outcome(s, job.request_id, ToolbarRunStatus::Completed, std::nullopt)) {
      return;
    }
  }
  controller.interaction_locked = false;
  {
    auto lock = controller.state.lock();
    ToolbarState& s = controller.state.state();
    if (auto output = toolbar_run_output(s, job.request_id)) {
      stamped = core::annotate_think_durations(*output, think.durations);
      // The record is written again only if stamping changed the text, which spares answers
      // without think blocks a second store.
      if (*stamped != *output) store_toolbar_run_output(s, job.request_id, *stamped);
    }
  }
  Event event = run_event(Event::Kind::Completed, job.request_id, job.selection_id);
  event.text = std::move(stamped);
  send_toolbar_run_event(controller.app().events, event);
  base::log::info(kExecutorLog, "Selection toolbar generation completed request_id={}",
                  job.request_id);
}

// Sets no outcome and leaves the interaction lock alone, unlike completion. A block cut off in the
// middle is closed here, so the kept partial answer has balanced markup.
void finish_stopped_toolbar_run(SelectionToolbarController& controller, const StreamJob& job,
                                ThinkState& think) {
  base::log::info(kExecutorLog, "Selection toolbar generation stopped request_id={}",
                  job.request_id);
  std::string tail;
  think.close(tail);
  std::string stamped;
  {
    auto lock = controller.state.lock();
    ToolbarState& s = controller.state.state();
    auto output = toolbar_run_output(s, job.request_id);
    // Without an output in the record there is nothing to stamp, and no Stopped event is sent.
    if (!output) return;
    // The closing markup joins the output directly instead of going through a delta; the Stopped
    // event then delivers the full text.
    stamped = core::annotate_think_durations(*output + tail, think.durations);
    store_toolbar_run_output(s, job.request_id, stamped);
  }
  Event event = run_event(Event::Kind::Stopped, job.request_id, job.selection_id);
  event.text = std::move(stamped);
  send_toolbar_run_event(controller.app().events, event);
}

// Runs on the task's own thread and uses the controller by reference, so the controller must
// outlive it. Each pass waits for one item, builds at most one delta from it and delivers that
// before asking for the next.
void run_toolbar_stream(SelectionToolbarController& controller, StreamJob job,
                        std::stop_token exit) {
  // Failure texts pass through redaction here, before they reach the record, the event or the log
  // path.
  const auto fail = [&](std::string text) {
    fail_toolbar_run(controller, core::redacted_error_detail(text, job.secrets), job.request_id,
                     job.selection_id);
  };
  const providers::ProviderRegistry registry;
  const providers::ProviderAdapter* adapter = registry.get(job.adapter_key);
  if (!adapter) return fail("Provider type " + job.adapter_key + " does not support Chat");
  // Must precede the call below, which receives the context and with it the token.
  job.context.stop = exit;
  // Dropping the stream on every way out stops its transfer.
  providers::ChunkStream stream = adapter->chat_stream(job.context, job.chat_request);
  ThinkState think;
  for (;;) {
    if (exit.stop_requested()) return;
    // The short deadline bounds how long a silent provider can delay the next look at the exit
    // token.
    auto next = stream.next(Clock::now() + kWaitSlice);
    if (next.kind == providers::ChunkStream::Next::Kind::TimedOut) continue;
    // An end mark, a missing item and the error for a stream that closed without a terminal chunk
    // all count as the end of the answer. A provider that just closes its stream therefore
    // completes the run instead of failing it.
    const bool ended =
        next.kind == providers::ChunkStream::Next::Kind::End || !next.item ||
        (!*next.item && next.item->error() == providers::stream_ended_without_terminal_error());
    if (ended) break;
    // Comes before the error check, so an error arriving after a stop request is reported as a
    // stop, not as a failure.
    if (job.cancel->load()) return finish_stopped_toolbar_run(controller, job, think);
    auto& item = *next.item;
    if (!item) return fail(item.error().display());
    const core::ChatStreamChunk& chunk = *item;
    std::string delta;
    if (chunk.thinking && !chunk.thinking->empty()) {
      // Later thinking chunks extend the open block. Chunks "a" and "b" followed by content "c"
      // give opening, "a", "b", closing, "c", with one duration.
      if (!think.open) {
        if (think.emitted) delta += kThinkSeparator;
        delta += kThinkOpening;
        think.open = true;
        think.start = Clock::now();
      }
      delta += *chunk.thinking;
    }
    // Handled after thinking, so a chunk carrying both puts its reasoning inside the block and its
    // content behind it.
    if (chunk.content && !chunk.content->empty()) {
      think.close(delta);
      delta += *chunk.content;
    }
    const bool finished = chunk.done || chunk.is_final == true;
    // Closing before delivery puts the end markup into the same delta as the last text.
    if (finished) think.close(delta);
    if (!delta.empty()) {
      think.emitted = true;
      // A refused delta means the record no longer takes text for this run, so the task ends
      // without an event of its own.
      if (!deliver_delta(controller, job, std::move(delta))) return;
    }
    if (finished) return finish_toolbar_run(controller, job, think);
  }
  // The loop can also end through a closed stream, so exit and stop are checked again before the
  // run counts as completed.
  if (exit.stop_requested()) return;
  if (job.cancel->load()) return finish_stopped_toolbar_run(controller, job, think);
  std::string tail;
  think.close(tail);
  // The result can be ignored because completion asks the record again and ends by itself on a
  // refusal.
  if (!tail.empty()) (void)deliver_delta(controller, job, std::move(tail));
  finish_toolbar_run(controller, job, think);
}

// The stream task's job, or the failure text of its preparation.
std::expected<StreamJob, std::string> prepare_toolbar_call(AppState& state,
                                                           const ToolbarRunRequest& request) {
  // The first failing check decides the text shown: a disabled provider is reported before its
  // model is looked up. The key is decrypted only after provider, model and adapter have passed.
  const core::DbPool& db = state.db;
  auto settings = core::load_settings(db);
  if (!settings) return std::unexpected(settings.error().display());
  auto provider = core::get_provider(db, request.provider_id);
  if (!provider) return std::unexpected(provider.error().display());
  if (!provider->enabled) return std::unexpected("Provider " + provider->name + " is disabled");
  auto model = core::get_provider_model(db, request.provider_id, request.chat_request.model);
  if (!model) return std::unexpected(model.error().display());
  if (!model->enabled) return std::unexpected("Model " + model->name + " is disabled");
  if (model->model_type != core::ModelType::Chat) {
    return std::unexpected("Model " + model->name + " does not support Chat");
  }
  const std::string adapter_key(provider->provider_type.as_str());
  {
    const providers::ProviderRegistry registry;
    if (!registry.get(adapter_key)) {
      return std::unexpected("Provider type " + adapter_key + " does not support Chat");
    }
  }
  auto key = core::get_active_provider_key(db, request.provider_id);
  if (!key) return std::unexpected(key.error().display());
  auto secret = core::decrypt_secret(key->key_encrypted, state.master_key);
  if (!secret) return std::unexpected(secret.error().display());
  auto headers = providers::parse_custom_headers(provider->custom_headers);
  if (!headers) {
    return std::unexpected("Invalid provider custom headers: " + headers.error().message);
  }
  StreamJob job;
  job.context = providers::build_provider_request_context(*provider, *secret, key->id, *settings,
                                                          std::move(*headers));
  // Collected from the finished context, so this has to follow the line that builds it.
  job.secrets = providers::call_secret_texts(provider->provider_type, job.context);
  job.adapter_key = adapter_key;
  job.chat_request = request.chat_request;
  job.request_id = request.request_id;
  job.selection_id = request.selection_id;
  job.cancel = request.cancel_flag;
  return job;
}

}  // namespace

ToolbarRunTasks::~ToolbarRunTasks() { stop_all(); }

// Ended threads are joined here, which keeps the list from growing with each run. The flag is
// shared because the thread still needs it while its Task moves into the vector.
void ToolbarRunTasks::start(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mutex_);
  std::erase_if(tasks_, [](Task& task) {
    if (!task.ended->load()) return false;
    task.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Task task;
  task.ended = ended;
  task.thread = std::jthread([body = std::move(body), ended](std::stop_token stop) {
    body(stop);
    // The last act of the thread, so a join after seeing true waits only for the thread to leave.
    ended->store(true);
  });
  tasks_.push_back(std::move(task));
}

void ToolbarRunTasks::stop_all() {
  // The list is swapped out so that the lock isn't held during the joins.
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  // All stop requests go out before the first join, so the waits overlap: three tasks needing 50
  // ms each take about 50 ms together, not 150.
  for (auto& task : tasks) task.thread.request_stop();
  tasks.clear();  // joins
}

std::expected<ToolRunStarted, std::string> run_toolbar_tool(
    const std::shared_ptr<SelectionToolbarController>& controller, AppState& state,
    ToolbarRunRequest request) {
  const ModelTarget target{request.provider_id, request.chat_request.model};
  const std::string request_id = request.request_id;
  // The one failure returned to the caller as an error; it happens before Started, so only the
  // record is marked.
  if (auto shown = controller->present_toolbar_surface(ToolbarSurface::Result, std::nullopt);
      !shown) {
    auto lock = controller->state.lock();
    mark_toolbar_run_failed(controller->state.state(), request_id, shown.error());
    return std::unexpected(std::move(shown).error());
  }
  Event started = run_event(Event::Kind::Started, request_id, request.selection_id);
  started.tool_id = request.tool_id;
  started.mode = request.mode;
  started.user_input = request.user_input;
  started.model_target = target;
  send_toolbar_run_event(controller->app().events, started);
  base::log::info(kExecutorLog,
                  "Selection toolbar generation started selection_id={} request_id={} mode={}",
                  request.selection_id, request_id, as_str(request.mode));

  auto job = prepare_toolbar_call(state, request);
  if (!job) {
    // Started is already out, so this failure travels as an Error event and the caller still gets
    // a started run.
    fail_toolbar_run(*controller, std::move(job).error(), request_id, request.selection_id);
    return ToolRunStarted{request_id, target};
  }
  // A plain pointer is enough because the controller's task list joins this thread. A shared one
  // could make the task the last owner, which would then have to join itself.
  SelectionToolbarController* owner = controller.get();
  controller->run_tasks.start([owner, job = std::move(*job)](std::stop_token exit) mutable {
    run_toolbar_stream(*owner, std::move(job), exit);
  });
  return ToolRunStarted{request_id, target};
}

}  // namespace tarsk::app
