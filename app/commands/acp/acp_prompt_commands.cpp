#include "app/commands/acp/acp_prompt_commands.hpp"

#include <nlohmann/json.hpp>

#include "acp-client/runtime/acp_runtime.hpp"
#include "app/commands/acp/acp_event_forwarder.hpp"
#include "app/commands/acp/acp_launch_context.hpp"
#include "app/commands/acp/acp_prompt_content.hpp"
#include "app/commands/acp/acp_prompt_submission.hpp"
#include "app/commands/acp/acp_turn_worker.hpp"
#include "app/commands/acp/acp_workspace_commands.hpp"
#include "app/commands/turns/message_streaming.hpp"
#include "app/state/app_state.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"
#include "core/repo/acp/acp_prompt_turn.hpp"
#include "core/repo/acp/acp_workspace_store.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kPromptTarget = "tarsk_lib::commands::acp";

CommandError prompt_error(std::string text) { return CommandError(std::move(text)); }

CommandResult acp_prompt(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string thread_id = TRY(ctx.string("threadId"));
  const std::string prompt = TRY(ctx.string("prompt"));
  const auto attachments = TRY(ctx.read_optional("attachments", read_attachment_inputs))
                               .value_or(std::vector<core::AttachmentInput>{});
  const auto model_id = TRY(ctx.optional_string("modelId"));
  const auto reasoning_effort = TRY(ctx.optional_string("reasoningEffort"));

  // 1-3. Checks and look-ups; nothing is stored yet.
  if (base::unicode::trim_white_space(prompt).empty() && attachments.empty()) {
    return std::unexpected(prompt_error("prompt must contain text or attachments"));
  }
  std::optional<core::AcpThreadRow> thread;
  std::optional<core::AcpProjectRow> project;
  {
    // No pooled connection is held while the agent starts.
    auto conn = TRY(state->db.acquire());
    thread = TRY(core::get_acp_thread(*conn, thread_id));
    if (!thread) return std::unexpected(prompt_error("thread not found"));
    project = TRY(core::get_acp_project(*conn, thread->project_id));
    if (!project) return std::unexpected(prompt_error("project not found"));
  }

  // 4-8. The agent to launch and a live session, under a configuration
  // still current afterwards (the agents file lock is held from then on);
  // what the session reports on its own channel goes nowhere.
  const std::filesystem::path cwd = project->root_path;
  const auto runtime = acp::acp_runtime();
  std::optional<acp::ConfiguredAgent> launch;
  acp::SessionStateSnapshot session;
  auto context = launch_under_current_config(
      ctx, [&](const AcpLaunchContext& current) -> std::expected<void, std::string> {
        auto chosen = launch_agent_for(current, thread->agent_id, model_id, reasoning_effort);
        if (!chosen) return std::unexpected(std::move(chosen).error());
        auto [setup_tx, setup_rx] = base::sync::fifo<acp::RuntimeEvent>();
        auto live =
            acp::ensure_live_session(*runtime, thread_id, *chosen, cwd, current.limits(),
                                     current.auto_approve(), thread->acp_session_id, setup_tx);
        if (!live) return std::unexpected(std::move(live).error().text);
        launch = std::move(*chosen);
        session = std::move(*live);
        return {};
      });
  if (!context) return std::unexpected(prompt_error(context.error()));
  const acp::AcpRuntimeLimits limits = context->limits();
  const bool auto_approve = context->auto_approve();

  auto conn = TRY(state->db.acquire());
  // 9-10. Images only for an agent that takes them; the session recorded.
  if (first_image_attachment(attachments) &&
      !session.agent_capabilities.prompt_capabilities.image) {
    return std::unexpected(prompt_error("ACP agent does not advertise image prompt capability"));
  }
  if (auto stored = store_thread_session_state(*conn, thread_id, session, std::nullopt); !stored) {
    return std::unexpected(prompt_error(stored.error()));
  }

  // The turn's worker first: a turn is handed over only once a task thread
  // that the shell joins at exit holds its end (at shutdown it is refused).
  auto worker = TurnWorkerSlot::start(ctx.app());
  if (!worker) return std::unexpected(prompt_error(worker.error()));

  // 11. The turn's rows.
  auto turn = core::begin_prompt_turn(*conn, thread_id, prompt, attachments);
  if (!turn) return std::unexpected(prompt_error(turn.error().display()));
  const std::string user_id = turn->user.id;
  const std::string assistant_id = turn->assistant.id;
  const auto undo = [&](const std::string& failure) {
    return prompt_error(
        core::rollback_prompt_turn(*conn, thread_id, user_id, assistant_id, failure));
  };

  // 12-13. The prompt resources.
  std::vector<PromptResource> resources;
  if (attachments.size() != turn->user.attachments.size()) {
    return std::unexpected(undo("Persisted attachment count mismatch: expected " +
                                std::to_string(attachments.size()) + ", got " +
                                std::to_string(turn->user.attachments.size())));
  }
  {
    auto root = core::documents_root();
    if (!root) return std::unexpected(undo(root.error().display()));
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      auto resource = attachment_file_uri(attachments[i], turn->user.attachments[i], *root);
      if (!resource) return std::unexpected(undo(resource.error()));
      resources.push_back(std::move(*resource));
    }
  }

  // 14. The forwarder on the turn's channel.
  const auto started = std::chrono::steady_clock::now();
  auto transcript = std::make_shared<TurnTranscript>();
  auto tool_calls = std::make_shared<ToolCallTable>();
  auto [turn_tx, turn_rx] = base::sync::fifo<acp::RuntimeEvent>();
  TurnTask forwarder = spawn_forwarder({ctx.app(), thread_id, assistant_id, std::move(turn_rx),
                                        transcript, tool_calls, state->db, runtime});

  // 15. The hand-over.
  std::expected<TurnTicket, std::string> ticket = std::unexpected(std::string());
  {
    PromptSubmission submission{
        runtime,
        thread_id,
        std::move(*launch),
        cwd,
        limits,
        auto_approve,
        prompt,
        std::move(resources),
        session.session_id.empty() ? std::nullopt : std::optional(session.session_id),
        std::move(turn_tx),
        /*after_lookup_for_testing=*/{}};
    ticket = submit_prompt(submission);
  }  // the command's own sender goes with the submission

  if (!ticket) {
    // 19-22. The forwarder shows what the failed start sent, then the undo.
    if (auto failure = forwarder.wait()) {
      base::log::warn(kPromptTarget, "{}",
                      base::log::log_line("ACP event forwarder failed after scheduling rejection",
                                          {{"join_error", *failure}, {"thread_id", thread_id}}));
    }
    auto undone = undo(ticket.error());
    context = std::unexpected(std::string());  // the lock goes last
    return std::unexpected(std::move(undone));
  }

  // 16-18. The lock released, the turn worker started, the two records.
  context = std::unexpected(std::string());
  worker->run({ctx.app(), std::move(forwarder), thread_id, transcript, started, tool_calls,
               state->db, assistant_id, std::move(*ticket)});
  Json out = Json::object();
  out["userMessage"] = core::acp_message_view_json(turn->user);
  out["assistantMessage"] = core::acp_message_view_json(turn->assistant);
  return out;
}

}  // namespace

std::vector<CommandSpec> acp_prompt_commands() {
  return {thread_command("acp_prompt", acp_prompt)};
}

}  // namespace tarsk::app
