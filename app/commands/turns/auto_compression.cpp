/*
 * Fits a turn's history to the model's budget on a worker thread while the calling thread watches
 * the cancel flag. The worker applies the message limit and fits once; if a smart_summary
 * conversation is still too large, it summarises the older stored messages and fits the rest again
 * with the new summary. Worker and caller share one outcome slot guarded by a mutex, and the
 * caller joins the worker before returning on either path. That join matters because the worker
 * uses the caller's input and services by reference.
 */
#include "app/commands/turns/auto_compression.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/log.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "tarsk_app::compression";
constexpr std::uint32_t kDefaultKeepLastN = 3;
constexpr auto kCancelPoll = 100ms;

using Outcome = std::expected<core::ContextPlan, AutoCompressError>;

Outcome fail(std::string text) {
  return std::unexpected(AutoCompressError{false, std::move(text)});
}

// Under raw_strict nothing is dropped here, so a history that is too long is left for the fitting
// step to judge.
core::MessageLimitResult limit(const AutoCompressInput& in,
                               std::vector<core::ChatMessage> history) {
  if (in.strategy == core::ContextStrategy::raw_strict) return {std::move(history), 0};
  return core::apply_message_limit(std::move(history), in.conversation.context_message_limit,
                                   in.settings.default_context_count);
}

// What the message-count limit left out counts as left out of the plan.
core::ContextPlan record_message_limit_exclusion(core::ContextPlan plan, std::uint64_t dropped) {
  plan.omitted_count += dropped;
  if (dropped != 0 && !plan.reason) plan.reason = "message_limit";
  return plan;
}

Outcome fit_and_compress(const CompressionServices& services, const AppHandle& app,
                         const AutoCompressInput& in) {
  auto kept = limit(in, in.history.messages);
  auto plan = core::apply_context_strategy(in.system_messages, kept.messages, in.current_summary,
                                           in.strategy, in.input_budget);
  if (!plan) return fail(plan.error().display());
  // Summarising is the exception: other strategies, a history that fits and an empty history all
  // end with the first plan.
  if (in.strategy != core::ContextStrategy::smart_summary || !plan->budget_exceeded ||
      kept.messages.empty()) {
    return record_message_limit_exclusion(std::move(*plan), kept.dropped);
  }

  // The conversation's own setting wins over the application's default, and 3 applies when neither
  // is set.
  const std::uint32_t keep = in.conversation.compression_keep_last_n.value_or(
      in.settings.default_compression_keep_last_n.value_or(kDefaultKeepLastN));
  std::size_t start = in.history_start;
  // Messages dropped by the limit must stay out of the summary too. `positions` maps a history
  // message to its index in the stored list, so with 2 dropped, positions[2] is where the
  // summarised part starts. The check above the lookup keeps that index in range.
  if (kept.dropped > 0) {
    if (kept.dropped >= in.history.positions.size()) {
      return fail("Message-limit provenance is inconsistent with provider history");
    }
    start = in.history.positions[kept.dropped];
  }
  const auto boundary_id =
      core::find_compression_boundary(in.stored_messages, start, keep, in.current_user_message_id);
  if (!boundary_id) return fail(std::string(kKeepLastNLeavesNothing));
  std::size_t boundary = 0;
  // The boundary comes back as an id, but the staying part needs an index, hence the search.
  while (boundary < in.stored_messages.size() && in.stored_messages[boundary].id != *boundary_id) {
    ++boundary;
  }
  if (boundary == in.stored_messages.size())
    return fail("Compression boundary message disappeared");

  const auto& stored = in.stored_messages;
  // The stored list is split at the boundary: this build stops by its id, and the next one starts
  // at the index after it, so the boundary message is not among those that stay.
  auto summarised = core::build_history_messages(in.documents_root, stored, start, stored.size(),
                                                 in.documents, std::nullopt, *boundary_id);
  if (!summarised) return fail(summarised.error().display());
  auto staying =
      core::build_history_messages(in.documents_root, stored, boundary + 1, stored.size(),
                                   in.documents, in.current_user_message_id, in.stop_message_id);
  if (!staying) return fail(staying.error().display());
  // Checked before any model is called, so an empty range costs no request.
  if (summarised->messages.empty()) return fail(std::string(kKeepLastNLeavesNothing));

  CompressionRequest request;
  request.settings = in.settings;
  request.conversation_id = in.conversation.id;
  request.messages = std::move(summarised->messages);
  request.earlier_summary = in.current_summary;
  request.boundary_message_id = *boundary_id;
  request.target = in.target;
  std::string summary_text;
  // Only this branch stores the summary, and the event goes out after the store has succeeded. The
  // other branch just generates text, for use in this plan alone.
  if (in.mode == core::MultiModelContinuationMode::selected) {
    auto saved = compress_conversation(services, request);
    if (!saved) return fail(std::move(saved).error());
    emit_conversation_compressed(app, in.conversation.id, *saved);
    summary_text = saved->summary.summary_text;
  } else {
    auto generated = resolve_compression_model(services, request);
    if (!generated) return fail(std::move(generated).error());
    summary_text = std::move(generated->summary_text);
  }

  // The limit runs again because the staying messages are a new, shorter list.
  auto kept_again = limit(in, std::move(staying->messages));
  auto refit = core::apply_context_strategy(in.system_messages, kept_again.messages, summary_text,
                                            in.strategy, in.input_budget);
  if (!refit) return fail(refit.error().display());
  return record_message_limit_exclusion(std::move(*refit), kept_again.dropped);
}

}  // namespace

std::expected<core::ContextPlan, AutoCompressError> auto_compress_context(
    const core::DbPool& db, const core::MasterKey& master_key,
    const providers::ProviderRegistry& registry, const AppHandle& app, AutoCompressInput input) {
  const auto cancelled = [&] { return input.cancel && input.cancel->load(); };
  // A turn cancelled beforehand starts no thread.
  if (cancelled()) return std::unexpected(AutoCompressError{true, {}});

  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable done_cv;
  std::optional<Outcome> outcome;
  std::thread worker([&] {
    Outcome result = [&]() -> Outcome {
      // An exception leaving a thread function would end the whole program, so it is turned into
      // an ordinary error here.
      try {
        const CompressionServices services{db, master_key, registry, stop.get_token()};
        return fit_and_compress(services, app, input);
      } catch (const std::exception& e) {
        base::log::error(kLogTarget, "automatic compression failed: {}", e.what());
        return fail(e.what());
      }
    }();
    std::lock_guard lock(mutex);
    outcome = std::move(result);
    done_cv.notify_all();
  });

  bool was_cancelled = false;
  {
    std::unique_lock lock(mutex);
    // The outcome is tested before the flag, so a result that is already there wins over a later
    // cancel. Early or spurious wakeups do no harm, as both are tested again on each round.
    while (!outcome) {
      if (cancelled()) {
        was_cancelled = true;
        break;
      }
      done_cv.wait_for(lock, kCancelPoll);
    }
  }
  // A cancelled step abandons the model call in flight; the worker then ends
  // promptly and is joined, so nothing outlives this call.
  if (was_cancelled) stop.request_stop();
  // The lock has been released by now; holding it would deadlock, because the worker needs it to
  // store its outcome.
  worker.join();
  if (was_cancelled) return std::unexpected(AutoCompressError{true, {}});
  // Without a cancel the loop ends only once an outcome is set, so the slot is filled here.
  return std::move(*outcome);
}

}  // namespace tarsk::app
