/*
 * Does the separate steps that come before an agent run's first model call: storing the user turn,
 * choosing sources, recording a retrieval time-out, joining prompt texts and preparing skills.
 * Storing the turn is the only part with several dependent writes, which go attachments, message,
 * count, then title; a failure up to the count undoes the earlier writes and is returned as text.
 * The other functions keep no state and work on their arguments alone.
 */
#include "app/commands/agent/agent_run_preparation.hpp"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <thread>

#include "app/commands/turns/message_streaming.hpp"
#include "app/commands/turns/titles.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/types/content_cleaning.hpp"

namespace tarsk::app {

namespace {

std::string join_or_none(const std::vector<std::string>& texts) {
  // The word stands in for an empty list, so the rollback part of an error text is never blank;
  // {"a", "b"} gives "a, b".
  if (texts.empty()) return "none";
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

}  // namespace

std::expected<AgentUserTurn, std::string> prepare_agent_user_turn(const AppHandle& app,
                                                                  const core::DbPool& db,
                                                                  const AgentUserTurnInput& input) {
  // Returns before any write, so regenerating a reply neither adds a message nor raises the count
  // or changes the title.
  if (input.regenerate_target) {
    return AgentUserTurn{input.regenerate_target->attachments, *input.regenerate_target};
  }
  // Comes first because the message row is created with the stored attachments, not with the input
  // ones.
  auto stored = persist_message_attachments(db, input.conversation_id, input.attachments);
  if (!stored) return std::unexpected(std::move(stored).error());

  // The connection lives only inside the lambda, so it is given back before the rollback below
  // goes to the pool. The count and title steps follow the same pattern.
  auto created = [&]() -> core::Result<core::Message> {
    auto conn = TRY(db.acquire());
    return core::create_message(*conn, input.conversation_id, core::MessageRole::user, input.prompt,
                                *stored, std::nullopt, 0);
  }();
  if (!created) {
    const auto released = release_message_attachment_files(db, *stored);
    return std::unexpected(
        fmt::format("Agent message creation failed: {}; attachment rollback "
                    "errors: {}",
                    created.error().display(), join_or_none(released)));
  }
  auto counted = [&]() -> core::Result<void> {
    auto conn = TRY(db.acquire());
    TRY(core::increment_message_count(*conn, input.conversation_id));
    return {};
  }();
  if (!counted) {
    // The message row exists by now, so the rollback removes the message as a whole instead of
    // releasing only its attachment files.
    const auto rollback = remove_persisted_message(db, *created);
    return std::unexpected(send_failure_text(created->id, "agent message-count update failed",
                                             counted.error().display(), rollback));
  }
  if (input.title_eligible && input.auto_generate_title) {
    const std::string title = core::sanitize_generated_title(input.prompt);
    auto titled = [&]() -> core::Result<void> {
      auto conn = TRY(db.acquire());
      return core::update_conversation_title(*conn, input.conversation_id, title);
    }();
    // The event goes out only after the title is stored. A failure here leaves the turn standing,
    // since message and count are already complete.
    if (titled) {
      emit_conversation_title_updated(app, input.conversation_id, title);
    } else {
      base::log::error(kAgentLogTarget, "[agent] Failed to set fallback title: {}",
                       titled.error().display());
    }
  }
  // Braced initializers are evaluated left to right, so the attachments are copied before the
  // message is moved from. Swapping the two fields of AgentUserTurn would break this.
  return AgentUserTurn{created->attachments, std::move(*created)};
}

std::optional<std::string> blocking_memory_code(
    const std::vector<RetrievalDiagnostic>& diagnostics) {
  for (const auto& diagnostic : diagnostics) {
    // Codes are compared exactly, including case, and list order decides when several of them
    // block.
    if (diagnostic.code == "MEMORY_NAMESPACE_MISSING" ||
        diagnostic.code == "MEMORY_MIGRATION_REVIEW_REQUIRED" ||
        diagnostic.code == "MEMORY_NEEDS_ENGINE") {
      return diagnostic.code;
    }
  }
  return std::nullopt;
}

std::vector<std::string> request_or_conversation_ids(
    const std::optional<std::vector<std::string>>& requested,
    const std::vector<std::string>& conversation_ids) {
  return requested ? *requested : conversation_ids;
}

RetrievalContext retrieval_timeout_context(const std::vector<std::string>& knowledge_base_ids,
                                           const std::vector<std::string>& memory_namespace_ids) {
  const std::string message = fmt::format("检索超时，已超过 {} 秒", kAgentRetrievalTimeoutSecs);
  RetrievalContext context;
  for (const auto& id : knowledge_base_ids) context.errors.push_back({"knowledge", id, message});
  for (const auto& id : memory_namespace_ids) context.errors.push_back({"memory", id, message});
  return context;
}

std::optional<std::string> join_prompt_sections(const std::optional<std::string>& leading,
                                                const std::vector<std::string>& texts) {
  std::string out;
  const auto add = [&out](std::string_view text) {
    const std::string_view trimmed = base::unicode::trim_white_space(text);
    if (trimmed.empty()) return;
    // Tests the text built so far, not the position, so dropped pieces leave no stray separator:
    // "", "a", " ", "b" gives "a", a blank line, "b".
    if (!out.empty()) out += "\n\n";
    out += trimmed;
  };
  if (leading) add(*leading);
  for (const auto& text : texts) add(text);
  if (out.empty()) return std::nullopt;
  return out;
}

std::expected<cadrel::PreparedSkills, std::string> spawn_skill_preparation(
    SkillPreparationInput input) {
  using Outcome = std::expected<cadrel::PreparedSkills, std::string>;
  std::promise<Outcome> promise;
  auto future = promise.get_future();
  // The lambda is mutable because it moves from its captured input and sets the captured promise.
  // Each path through it sets the promise once, and the catch blocks matter because an exception
  // leaving a thread function ends the process.
  std::jthread worker([input = std::move(input), promise = std::move(promise)]() mutable {
    try {
      if (!input.profile) {
        promise.set_value(cadrel::PreparedSkills{});
        return;
      }
      Outcome prepared =
          cadrel::prepare_session_skills(input.profile->string(), std::move(input.disabled),
                                         input.skill_flag, input.working_folder, input.session_id);
      // Only the prompt and the runtime are cleared; the list of skills found stays available to
      // the caller.
      if (prepared && !input.skill_flag) {
        prepared->prompt.reset();
        prepared->runtime.reset();
      }
      promise.set_value(std::move(prepared));
    } catch (const std::exception& e) {
      promise.set_value(std::unexpected(std::string("Failed to prepare skills: ") + e.what()));
    } catch (...) {
      promise.set_value(std::unexpected(std::string("Failed to prepare skills: unknown error")));
    }
  });
  // Blocks the calling thread until the worker has set a result; the jthread then joins as it goes
  // out of scope.
  return future.get();
}

}  // namespace tarsk::app
