#pragma once

// The pieces of an agent run's preparation that stand on their own: the
// user turn (stored message, count, provisional title), the choice of
// knowledge and memory sources, the time-out record of a retrieval, the
// joined extra system text, and the session's skills prepared off the
// command's thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/turns/chat_stream_events.hpp"
#include "app/dispatch/app_handle.hpp"
#include "cadrel-kit/skills/registry.hpp"
#include "core/db.hpp"
#include "core/types/attachment.hpp"
#include "core/types/conversation/message.hpp"
#include "core/types/settings/app_settings.hpp"

namespace tarsk::app {

inline constexpr std::string_view kAgentLogTarget = "tarsk_lib::commands::agent";
// The fixed limit of an agent run's retrieval, in seconds.
inline constexpr int kAgentRetrievalTimeoutSecs = 60;

struct AgentUserTurnInput {
  std::string conversation_id;
  std::string prompt;
  std::vector<core::AttachmentInput> attachments;
  // Present when the run regenerates the reply to this stored user message.
  std::optional<core::Message> regenerate_target;
  // No regenerate target and fewer than 2 messages before the turn.
  bool title_eligible = false;
  bool auto_generate_title = false;
};

struct AgentUserTurn {
  std::vector<core::Attachment> attachments;
  core::Message user_message;
};

// A regenerated turn copies the target and stores nothing. A new turn stores
// the attachments, the user message and the count (each failure undoing what
// came before it), then, when eligible and the setting is on, the sanitized
// prompt as provisional title (a failed title is only logged).
std::expected<AgentUserTurn, std::string> prepare_agent_user_turn(const AppHandle& app,
                                                                  const core::DbPool& db,
                                                                  const AgentUserTurnInput& input);

// The code of the first memory diagnostic that stops a run
// ("MEMORY_NAMESPACE_MISSING", "MEMORY_MIGRATION_REVIEW_REQUIRED",
// "MEMORY_NEEDS_ENGINE"), or none.
std::optional<std::string> blocking_memory_code(
    const std::vector<RetrievalDiagnostic>& diagnostics);

// The request's list when given (even empty), else the conversation's.
std::vector<std::string> request_or_conversation_ids(
    const std::optional<std::vector<std::string>>& requested,
    const std::vector<std::string>& conversation_ids);

// One error per knowledge base, then one per memory namespace, each
// "检索超时，已超过 60 秒".
RetrievalContext retrieval_timeout_context(const std::vector<std::string>& knowledge_base_ids,
                                           const std::vector<std::string>& memory_namespace_ids);

// The leading text and the texts, each trimmed of Unicode white space,
// empty ones dropped, joined with a blank line; none when nothing is left.
std::optional<std::string> join_prompt_sections(const std::optional<std::string>& leading,
                                                const std::vector<std::string>& texts);

struct SkillPreparationInput {
  // The user's profile folder; none: no skill is found.
  std::optional<std::filesystem::path> profile;
  // Skill names the user switched off.
  std::set<std::string> disabled;
  std::string session_id;
  std::optional<std::string> working_folder;
  // Whether the run may offer the Skill tool; without it the preparation
  // gives neither a skills prompt nor a runtime.
  bool skill_flag = true;
};

// The skills of the run, prepared on a thread of its own and awaited: the
// preparation's own error text, or "Failed to prepare skills: {error}" when
// the thread's work failed outright.
std::expected<cadrel::PreparedSkills, std::string> spawn_skill_preparation(
    SkillPreparationInput input);

}  // namespace tarsk::app
