/*
 * Settles a finished agent run by turning its raw ending into stored state and one result. The
 * function works straight through its steps; a storage failure becomes a text in one shared list
 * instead of an early return, so the later steps still run. That list feeds the error text put
 * into the message, the message's status and the returned outcome. Each database step takes its
 * own connection, so what an earlier step wrote stays when a later one fails.
 */
#include "app/commands/agent/agent_lifecycle.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/result.hpp"
#include "core/entity/messages.hpp"
#include "core/repo/agent/agent_session_repo.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/types/content_cleaning.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kLifecycleTarget = "tarsk_lib::commands::agent_lifecycle";

using core::MessageRow;

// The comparison is made unsigned, before the cast; casting a value above INT64_MAX first would
// turn a huge count into a negative one.
std::int64_t clamp_to_i64(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                       : static_cast<std::int64_t>(value);
}

// Changes the named columns of the message row found by id.
template <typename F>
core::Result<void> update_message_columns(const core::DbPool& db, std::string_view id, F&& change) {
  auto conn = TRY(db.acquire());
  auto row = TRY(core::entity::find_by_id<MessageRow>(*conn, std::string(id)));
  // A missing row is reported as an error here, so a deleted message shows up as a failed step.
  if (!row) return std::unexpected(core::CoreError::not_found(fmt::format("Message {}", id)));
  auto active = core::entity::Active<MessageRow>::unchanged(std::move(*row));
  change(active);
  TRY(core::entity::update(*conn, active));
  return {};
}

}  // namespace

AgentRunEnd finalize_agent_run(AgentRunFinalization run, const core::DbPool& db) {
  std::vector<std::string> failures;
  auto fail = [&](std::string_view prefix, const core::CoreError& error) {
    failures.push_back(std::string(prefix) + error.display());
  };

  // 1. How the run ended.
  std::optional<std::string> run_error;
  AgentRunEnd end;
  // An empty error text counts as no error, so a run with "" and no cancel request ends as
  // complete.
  const bool has_error = run.error && !run.error->empty();
  // A real error is tested before the cancel request: "boom" with cancel_requested set is still an
  // error. On a cancel run_error stays empty, so the cancellation alone adds no error text to the
  // message.
  if (has_error && *run.error != kAgentCancelledText) {
    end.outcome = StreamOutcome::error;
    run_error = *run.error;
  } else if (run.cancel_requested || (has_error && *run.error == kAgentCancelledText)) {
    end.outcome = StreamOutcome::cancelled;
  } else {
    end.outcome = StreamOutcome::complete;
  }

  // 2. The engine history.
  std::optional<std::string> context_json;
  // context_json stays empty when the history is kept, absent or cannot be serialised, and the
  // stored context then remains as it was.
  if (run.engine_messages && !run.keep_stored_context) {
    auto text =
        serialize_agent_context(*run.engine_messages, run.prompt_ids ? &*run.prompt_ids : nullptr);
    if (text) {
      context_json = std::move(*text);
    } else {
      failures.push_back(std::move(text).error());
    }
  }

  // 3. The session.
  {
    std::int64_t added_tokens = 0;
    if (run.usage) {
      // Each count as a 32-bit value, as the stored total is one.
      added_tokens = core::saturating_token_total(
          core::saturating_token_total(0, clamp_to_i64(run.usage->input_tokens)),
          clamp_to_i64(run.usage->output_tokens));
    }
    // The lambda gives TRY something to return from: an error ends up in stored instead of leaving
    // the whole function before the admission is released.
    auto stored = [&]() -> core::Result<void> {
      auto conn = TRY(db.acquire());
      TRY(core::finish_agent_session_run(*conn, run.session_id, context_json, added_tokens,
                                         run.cost_usd));
      return {};
    }();
    if (!stored) fail("Failed to save Agent session: ", stored.error());
  }

  if (run.assistant_message_id) {
    const std::string& message_id = *run.assistant_message_id;

    // 4. The message's tokens.
    if (run.usage) {
      // The message takes the counts without the 32-bit limit of the session total, so 5000000000
      // output tokens are stored in full here.
      auto stored = update_message_columns(db, message_id, [&](auto& active) {
        active
            .set(&MessageRow::prompt_tokens,
                 std::optional<std::int64_t>(clamp_to_i64(run.usage->input_tokens)))
            .set(&MessageRow::completion_tokens,
                 std::optional<std::int64_t>(clamp_to_i64(run.usage->output_tokens)));
      });
      if (!stored) fail("Failed to save Agent usage: ", stored.error());
    }

    // 5. The message's content.
    auto message_error = core::join_error_texts(run_error, failures);
    std::optional<std::string> content;
    if (run.final_content) {
      content = message_error ? core::append_stream_error_marker(*run.final_content, *message_error)
                              : *run.final_content;
    } else if (message_error) {
      // The stored text is read only when there is an error to append. If the read fails, content
      // stays empty and nothing is written, so the old text is not replaced by a bare marker.
      auto current = [&]() -> core::Result<core::Message> {
        auto conn = TRY(db.acquire());
        return core::get_message(*conn, message_id);
      }();
      if (current) {
        content = core::append_stream_error_marker(current->content, *message_error);
      } else {
        fail("Failed to read Agent message: ", current.error());
      }
    }
    if (content) {
      auto stored = [&]() -> core::Result<void> {
        auto conn = TRY(db.acquire());
        TRY(core::update_message_record(*conn, message_id, *content));
        return {};
      }();
      if (!stored) fail("Failed to save Agent message: ", stored.error());
    }

    // 6. The message's status.
    std::string status = !failures.empty() || end.outcome == StreamOutcome::error ? "error"
                         : end.outcome == StreamOutcome::cancelled                ? "partial"
                                                                                  : "complete";
    auto stored = update_message_columns(
        db, message_id, [&](auto& active) { active.set(&MessageRow::status, status); });
    // After a successful update the message is read back, and a failed read counts as a failed
    // status step.
    if (stored) {
      stored = [&]() -> core::Result<void> {
        auto conn = TRY(db.acquire());
        TRY(core::get_message(*conn, message_id));
        return {};
      }();
    }
    if (!stored) fail("Failed to save Agent message status: ", stored.error());
  }

  // 7. The result.
  if (!failures.empty()) {
    end.outcome = StreamOutcome::error;
    end.error = core::join_error_texts(run_error, failures);
    base::log::error(
        kLifecycleTarget, "{}",
        base::log::log_line("Agent final persistence failed",
                            {{"run_id", run.admission.run_id()}, {"error", *end.error}}));
  } else {
    end.error = run_error;
  }

  // 8. The conversation may take its next run.
  run.admission.finish();
  return end;
}

}  // namespace tarsk::app
