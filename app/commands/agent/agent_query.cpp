#include "app/commands/agent/agent_query.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/agent/agent_context.hpp"
#include "app/commands/agent/agent_events.hpp"
#include "app/commands/agent/agent_lifecycle.hpp"
#include "app/commands/agent/agent_run_preparation.hpp"
#include "app/commands/agent/agent_run_task.hpp"
#include "app/commands/agent/agent_run_tools.hpp"
#include "app/commands/agent/agent_runs.hpp"
#include "app/commands/turns/conversation_runs.hpp"
#include "app/commands/turns/message_streaming.hpp"
#include "app/commands/turns/reply_stream_task.hpp"
#include "base/json/read.hpp"
#include "base/log.hpp"
#include "base/redact.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "cadrel-kit/agent/agent_tools.hpp"
#include "cadrel-kit/tools/skill_tool.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/media_refs.hpp"
#include "core/repo/agent/agent_session_repo.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/document_text.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/conversation/message_versions.hpp"
#include "core/repo/mcp/mcp_server_repo.hpp"
#include "core/repo/provider/provider_listing.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "core/repo/skill_states.hpp"
#include "core/storage_paths.hpp"
#include "core/types/attachment_checks.hpp"

namespace tarsk::app {

namespace {

using Json = nlohmann::ordered_json;

// Emits agent-status without a stage when released while armed.
class AgentStageGuard {
 public:
  AgentStageGuard(AppHandle app, std::string conversation_id, std::string run_id)
      : app_(app), conversation_id_(std::move(conversation_id)), run_id_(std::move(run_id)) {}
  AgentStageGuard(const AgentStageGuard&) = delete;
  AgentStageGuard& operator=(const AgentStageGuard&) = delete;
  ~AgentStageGuard() { release(); }
  void disarm() { armed_ = false; }
  void release() {
    if (!armed_) return;
    armed_ = false;
    AgentStatusPayload payload =
        agent_status_message_payload(conversation_id_, run_id_, std::string());
    emit_agent_status(app_, payload);
  }

 private:
  AppHandle app_;
  std::string conversation_id_;
  std::string run_id_;
  bool armed_ = true;
};

struct QueryRequest {
  std::string conversation_id;
  std::string prompt;  // the text of the turn
  std::string provider_id;
  std::string model_id;
  std::vector<core::AttachmentInput> attachments;
  std::vector<std::string> mcp_server_ids;
  std::optional<std::vector<std::string>> knowledge_base_ids;
  std::optional<std::vector<std::string>> memory_namespace_ids;
  std::optional<core::Message> regenerate_target;
  bool activate = true;
  std::string run_id;
  std::string stream_id;
};

// Everything the run owns while it is prepared; the command keeps it until
// the run task takes what it needs.
struct RunHandover {
  AppHandle app;
  AppStatePtr state;
  std::shared_ptr<const providers::ProviderRegistry> registry;
  std::shared_ptr<TurnServices> services;
  std::shared_ptr<ReplyTaskRunner> runner;
  std::shared_ptr<ReplyJournal> journal;
  std::shared_ptr<AgentRunExtensions> extensions;
  core::AgentSession session;
  std::stop_source cancel;
  AgentStageGuard* stage_guard = nullptr;
  std::optional<ConversationRunAdmission> admission;
  std::optional<std::string> assistant_message_id;
  AgentRunGuard run_guard;
};

template <typename T>
std::expected<T, std::string> display(core::Result<T> result) {
  if (!result) return std::unexpected(result.error().display());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// ---- the assistant message

std::expected<std::string, std::string> create_agent_assistant_placeholder(
    const RunHandover& h, std::string_view conversation_id, std::string_view user_message_id,
    std::string_view run_id) {
  const auto& db = h.state->db;
  auto created = [&]() -> core::Result<core::Message> {
    auto conn = TRY(db.acquire());
    return core::create_message(*conn, conversation_id, core::MessageRole::assistant, "", {},
                                user_message_id, 0);
  }();
  if (!created) return std::unexpected(created.error().display());
  auto counted = [&]() -> core::Result<void> {
    auto conn = TRY(db.acquire());
    TRY(core::increment_message_count(*conn, conversation_id));
    return {};
  }();
  if (!counted) {
    std::vector<std::string> rollback;
    auto conn = db.acquire();
    core::Result<void> removed = conn ? core::delete_message_record(**conn, created->id)
                                      : core::Result<void>(std::unexpected(conn.error()));
    if (!removed) rollback.push_back(removed.error().display());
    return std::unexpected(send_failure_text(created->id,
                                             "agent assistant message-count update failed",
                                             counted.error().display(), rollback));
  }
  emit_agent_message_id(h.app, conversation_id, created->id, std::string(run_id));
  return created->id;
}

std::expected<std::string, std::string> create_regenerated_assistant_version(
    const RunHandover& h, std::string_view conversation_id, std::string_view user_message_id,
    std::string_view provider_id, std::string_view model_id, bool activate,
    std::string_view run_id) {
  std::int64_t question_created_at = 0;
  auto versions = [&]() -> core::Result<std::vector<core::Message>> {
    auto conn = TRY(h.state->db.acquire());
    if (auto question = core::get_message(*conn, user_message_id))
      question_created_at = question->created_at;
    return core::list_assistant_versions(*conn, conversation_id, user_message_id);
  }();
  if (!versions) return std::unexpected(versions.error().display());
  CancelledReply reply;
  reply.conversation_id = std::string(conversation_id);
  reply.message_id = core::new_uuid();
  reply.parent_message_id = std::string(user_message_id);
  reply.provider_id = std::string(provider_id);
  reply.model_id = std::string(model_id);
  reply.created_at = core::new_version_created_at(
      versions->empty() ? std::nullopt : std::optional(versions->front().created_at),
      question_created_at);
  reply.version_index = static_cast<std::int32_t>(versions->size());
  reply.deactivate_siblings = activate;
  reply.increment_count = false;
  reply.is_active = activate;
  if (auto stored = persist_cancelled_assistant_message(h.state->db, reply); !stored) {
    return std::unexpected(stored.error());
  }
  emit_agent_message_id(h.app, conversation_id, reply.message_id, std::string(run_id));
  return reply.message_id;
}

// ---- preparation and launch

std::expected<void, std::string> run_agent_query(RunHandover& h, const QueryRequest& r) {
  const auto& db = h.state->db;
  const std::string& conversation_id = r.conversation_id;
  const std::string& run_id = r.run_id;

  // Preparation.
  const std::string provider_id = TRY(display(core::ensure_builtin_provider(db, r.provider_id)));
  const core::Conversation conversation = TRY(display([&]() -> core::Result<core::Conversation> {
    auto conn = TRY(db.acquire());
    return core::get_conversation(*conn, conversation_id);
  }()));
  AgentMcpTools mcp = TRY(h.extensions && h.extensions->build_mcp_tools
                              ? h.extensions->build_mcp_tools(h.app, db, r.mcp_server_ids)
                              : read_mcp_servers_without_tools(h.app, db, r.mcp_server_ids));
  const auto labels = std::make_shared<const ToolDisplayNames>(mcp.labels);
  const bool title_eligible = !r.regenerate_target && conversation.message_count < 2;
  auto settings_loaded = core::load_settings(db);
  if (!settings_loaded) {
    return std::unexpected("Failed to load application settings: " +
                           settings_loaded.error().display());
  }
  const core::AppSettings settings = std::move(*settings_loaded);
  LoadedAgentContext context = TRY(load_agent_context(h.session.sdk_context_json));
  if (r.regenerate_target) {
    const auto active = TRY(display([&]() -> core::Result<std::vector<core::Message>> {
      auto conn = TRY(db.acquire());
      return core::list_active_messages(*conn, conversation_id);
    }()));
    context = TRY(cut_context_for_regenerate(
        std::move(context), list_active_user_message_ids(active), r.regenerate_target->id));
  }
  const AgentUserTurn turn =
      TRY(prepare_agent_user_turn(h.app, db,
                                  {conversation_id, r.prompt, r.attachments, r.regenerate_target,
                                   title_eligible, settings.auto_generate_title}));
  const core::ProviderConfig provider = TRY(display(core::get_provider(db, provider_id)));
  const core::ProviderKey key = TRY(display(core::get_active_provider_key(db, provider_id)));
  const std::string api_key =
      TRY(display(core::decrypt_secret(key.key_encrypted, h.state->master_key)));
  std::optional<core::Model> model;
  if (auto found = core::get_provider_model(db, provider_id, r.model_id)) model = std::move(*found);
  const bool tools_supported =
      !model || std::find(model->capabilities.begin(), model->capabilities.end(),
                          core::ModelCapability::FunctionCalling) != model->capabilities.end();
  const auto knowledge_ids =
      request_or_conversation_ids(r.knowledge_base_ids, conversation.enabled_knowledge_base_ids);
  const auto memory_ids = request_or_conversation_ids(r.memory_namespace_ids,
                                                      conversation.enabled_memory_namespace_ids);
  const core::MemoryContext memory = TRY(
      display(core::prepare_memory_context(db, knowledge_ids, memory_ids, true, tools_supported)));

  // 1. The assistant message.
  const std::string assistant_id = TRY(
      r.regenerate_target
          ? create_regenerated_assistant_version(h, conversation_id, turn.user_message.id,
                                                 provider_id, r.model_id, r.activate, run_id)
          : create_agent_assistant_placeholder(h, conversation_id, turn.user_message.id, run_id));
  h.assistant_message_id = assistant_id;
  if (h.journal) h.journal->add(assistant_id, ReplyCount::counted);

  // 2. Memory gate.
  if (auto code = blocking_memory_code(memory.diagnostics)) return std::unexpected(*code);

  // 3. Retrieval, its event, the blocks in the message, its errors.
  RetrievalContext retrieval;
  if (!memory.knowledge_base_ids.empty() || !memory.memory_namespace_ids.empty()) {
    CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
    std::stop_callback watch(h.cancel.get_token(), [flag] { flag->store(true); });
    TurnRetrievalInput input;
    input.conversation_id = conversation_id;
    input.message_id = assistant_id;
    input.stream_id = r.stream_id;
    input.knowledge_base_ids = memory.knowledge_base_ids;
    input.memory_namespace_ids = memory.memory_namespace_ids;
    input.query = r.prompt;
    input.diagnostics = memory.diagnostics;
    input.cancel = flag;
    input.time_limit = h.services->retrieval_time_limit;
    input.timeout_context =
        retrieval_timeout_context(memory.knowledge_base_ids, memory.memory_namespace_ids);
    TurnRetrievalResult result = collect_rag_context(h.app, *h.services->retrieval, input);
    if (result.cancelled) return std::unexpected(std::string(kAgentCancelledText));
    retrieval = std::move(result.context);
  } else {
    emit_rag_context_retrieved(
        h.app, {conversation_id, assistant_id, r.stream_id, retrieval, memory.diagnostics});
  }
  const std::string blocks = build_retrieval_context_blocks(retrieval.sources);
  if (!blocks.empty()) {
    if (auto conn = db.acquire()) (void)core::update_message_record(**conn, assistant_id, blocks);
  }
  if (!retrieval.errors.empty()) return std::unexpected(retrieval.errors.front().message);
  const std::optional<std::string> context_prompt =
      join_prompt_sections(memory.l1_block, retrieval.context_blocks);

  // 4. The text sent to the engine.
  const auto root = TRY(display(core::documents_root()));
  const std::string engine_prompt = core::extract_document_attachment_text(
      root, r.prompt, turn.attachments,
      core::DocumentOptions{.reading_enabled = settings.document_attachment_reading_enabled,
                            .context_window = std::nullopt,
                            .parser = {}});

  // 5. The model client.
  AgentModelClient client =
      TRY(build_agent_model_client({provider, key.id, api_key, model, settings}));

  // 6-10. Skills.
  emit_agent_stage(h.app, conversation_id, run_id, AgentRunStage::preparing_skills);
  const bool skill_flag = cadrel::allowed_tools_include_skill(settings.agent_allowed_tools_enabled,
                                                              settings.agent_allowed_tools);
  std::set<std::string> disabled = TRY(display(core::load_skill_states(db)));
  cadrel::PreparedSkills skills = TRY(spawn_skill_preparation(
      {core::user_profile_dir(), std::move(disabled), h.session.id, h.session.cwd, skill_flag}));
  if (h.cancel.stop_requested()) return std::unexpected(std::string(kAgentCancelledText));

  // 11-12. The permission callback over the run-shared message id.
  auto cell = std::make_shared<AssistantMessageIdCell>(assistant_id);
  std::shared_ptr<const cadrel::SkillRuntime> runtime;
  if (skills.runtime) runtime = std::make_shared<const cadrel::SkillRuntime>(*skills.runtime);
  const AgentCallbackContext callbacks{h.app,
                                       conversation_id,
                                       h.session.cwd,
                                       h.session.permission_mode,
                                       cell,
                                       db,
                                       h.cancel.get_token(),
                                       labels,
                                       runtime,
                                       r.run_id};
  cadrel::PermissionCallback permission;
  if (h.extensions && h.extensions->permission_callback) {
    permission = h.extensions->permission_callback(callbacks);
  }

  // 13. The conversation as it is now.
  const core::Conversation current = TRY(display([&]() -> core::Result<core::Conversation> {
    auto conn = TRY(db.acquire());
    return core::get_conversation(*conn, conversation_id);
  }()));

  // 14-16. Tools.
  std::vector<std::shared_ptr<cadrel::Tool>> run_tools = mcp.tools;
  if (skill_flag) {
    auto registry = std::make_shared<cadrel::SkillRegistry>();
    registry->skills = skills.skills;
    registry->disabled = skills.disabled;
    run_tools.push_back(std::make_shared<cadrel::SkillTool>(std::move(registry)));
  }
  bool has_memory_tool = false;
  if (memory.memory_tool && h.extensions && h.extensions->build_memory_tool) {
    if (auto tool = h.extensions->build_memory_tool(*memory.memory_tool, db)) {
      run_tools.push_back(std::move(tool));
      has_memory_tool = true;
    }
  }
  cadrel::AskFn ask;
  if (h.extensions && h.extensions->ask_user_callback)
    ask = h.extensions->ask_user_callback(callbacks);
  auto allowed = build_allowed_tools(settings.agent_allowed_tools_enabled,
                                     settings.agent_allowed_tools, mcp.names);
  if (allowed && has_memory_tool &&
      std::find(allowed->begin(), allowed->end(), kMemoryToolName) == allowed->end()) {
    allowed->emplace_back(kMemoryToolName);
  }

  // 17. Options and agent.
  cadrel::AgentOptions options;
  options.model = r.model_id;
  options.client = client.client;
  options.tools = std::make_shared<cadrel::ToolMap>(cadrel::assemble_agent_tools(
      {std::move(run_tools), std::move(ask), std::move(allowed), agent_disabled_tools()}));
  options.cwd = h.session.cwd.value_or("");
  options.system_prompt = current.system_prompt;
  options.prompt_appendix = context_prompt;
  options.prompt_tail = skills.prompt;
  options.shell = settings.agent_bash_path;
  options.permission_callback = std::move(permission);
  auto agent = std::make_unique<cadrel::Agent>(std::move(options));
  agent->set_history(context.engine_messages);

  // 18-19.
  PromptIds prompt_ids = context.prompt_ids;
  prompt_ids.push_back(turn.user_message.id);
  base::log::info(kAgentLogTarget, "[agent] Agent created for conversation {}, model {}",
                  conversation_id, r.model_id);

  // 20-21.
  if (h.cancel.stop_requested()) return std::unexpected(std::string(kAgentCancelledText));
  if (auto marked = [&]() -> core::Result<void> {
        auto conn = TRY(db.acquire());
        return core::mark_agent_session_running(*conn, h.session.id);
      }();
      !marked) {
    return std::unexpected(marked.error().display());
  }

  // 22. Launch.
  AgentRunTaskInput task;
  task.agent = std::move(agent);
  task.run_guard = std::move(h.run_guard);
  task.admission = std::move(*h.admission);
  h.admission.reset();
  task.app = h.app;
  task.conversation_id = conversation_id;
  task.run_id = run_id;
  task.stream_id = r.stream_id;
  task.cancel = h.cancel;
  task.activate = r.activate;
  task.title_eligible = title_eligible;
  task.engine_prompt = engine_prompt;
  task.turn_text = r.prompt;
  task.assistant_message_id = assistant_id;
  task.retrieval_blocks = blocks;
  task.user_message_id = turn.user_message.id;
  task.assistant_cell = cell;
  task.session_id = h.session.id;
  task.session_cwd = h.session.cwd;
  task.prompt_ids = std::move(prompt_ids);
  task.tool_labels = labels;
  task.state = h.state;
  task.registry = h.registry;
  task.settings = settings;
  task.provider = provider;
  task.model_id = r.model_id;
  task.request_context = std::move(client.context);
  task.journal = h.journal;
  h.stage_guard->disarm();
  h.runner->spawn([task = std::make_shared<AgentRunTaskInput>(std::move(task))](
                      std::stop_token stop) mutable { agent_run_task(std::move(*task), stop); });
  return {};
}

std::string trimmed(std::string_view text) {
  return std::string(base::unicode::trim_white_space(text));
}

CommandResult agent_query(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  std::shared_ptr<const providers::ProviderRegistry> registry =
      TRY(ctx.state<providers::ProviderRegistry>("registry"));
  auto services = TRY(ctx.state<TurnServices>("services"));
  auto runner = TRY(ctx.state<ReplyTaskRunner>("runner"));
  QueryRequest r;
  r.conversation_id = TRY(ctx.string("conversationId"));
  r.prompt = TRY(ctx.string("prompt"));
  r.provider_id = TRY(ctx.string("providerId"));
  r.model_id = TRY(ctx.string("modelId"));
  r.attachments = TRY(ctx.read_optional("attachments", read_attachment_inputs))
                      .value_or(std::vector<core::AttachmentInput>{});
  r.mcp_server_ids = TRY(ctx.string_list("enabledMcpServerIds"));
  r.knowledge_base_ids = TRY(ctx.optional_string_list("enabledKnowledgeBaseIds"));
  r.memory_namespace_ids = TRY(ctx.optional_string_list("enabledMemoryNamespaceIds"));
  const auto stream_arg = TRY(ctx.optional_string("streamId"));
  const auto run_arg = TRY(ctx.optional_string("runId"));
  const auto regenerate_id = TRY(ctx.optional_string("regenerateUserMessageId"));
  const auto activate = TRY(ctx.optional_boolean("activate"));
  const auto& db = state->db;
  // A conversation that is not there has no agent session to switch to.
  TRY(core::require_conversation(db, r.conversation_id));

  // 1-2.
  if (regenerate_id) {
    auto target = [&]() -> core::Result<core::Message> {
      auto conn = TRY(db.acquire());
      return core::get_message(*conn, *regenerate_id);
    }();
    if (!target) return std::unexpected(CommandError(target.error()));
    if (target->conversation_id != r.conversation_id || target->role != core::MessageRole::user ||
        !target->is_active) {
      return std::unexpected(CommandError("Cannot regenerate message " + *regenerate_id));
    }
    r.prompt = target->content;
    r.regenerate_target = std::move(*target);
    r.activate = activate.value_or(true);
  }
  if (core::find_data_image_uri(r.prompt)) {
    return std::unexpected(CommandError(std::string(kAgentInlineImagePromptText)));
  }
  // 3-5.
  r.run_id = run_arg ? trimmed(*run_arg) : std::string();
  if (r.run_id.empty()) r.run_id = core::new_uuid();
  auto admission = begin_conversation_run(state, r.conversation_id, r.run_id, stream_arg,
                                          ConversationRunMode::agent);
  if (!admission) return std::unexpected(CommandError(admission.error()));
  // The run is listed and announced from here on, as a chat reply is; its
  // removal is announced however the run ends.
  announce_conversation_run(ctx.app(), *state, *admission);
  RunHandover h;
  h.app = ctx.app();
  h.state = state;
  h.registry = registry;
  h.services = services;
  h.runner = runner;
  h.journal = managed<ReplyJournal>(ctx.app());
  h.extensions = managed<AgentRunExtensions>(ctx.app());
  h.admission = std::move(*admission);
  r.stream_id = stream_arg ? trimmed(*stream_arg) : std::string();
  if (r.stream_id.empty()) r.stream_id = r.run_id;
  // 6-7.
  register_agent_run(*state, r.conversation_id, r.run_id, h.cancel);
  h.run_guard = AgentRunGuard(ctx.app(), state->active_agent_runs, r.conversation_id, r.run_id);
  auto session = [&]() -> core::Result<std::optional<core::AgentSession>> {
    auto conn = TRY(db.acquire());
    return core::find_agent_session(*conn, r.conversation_id);
  }();
  if (!session) return std::unexpected(CommandError(session.error()));
  if (!*session) return std::unexpected(CommandError(std::string(kAgentSessionMissingText)));
  h.session = std::move(**session);
  // 8-9.
  emit_agent_stage(ctx.app(), r.conversation_id, r.run_id, AgentRunStage::preparing_resources);
  AgentStageGuard stage_guard(ctx.app(), r.conversation_id, r.run_id);
  h.stage_guard = &stage_guard;
  auto ran = run_agent_query(h, r);
  if (ran) return Json();

  // 11. A run that failed to start.
  h.run_guard.release();
  const std::string error = ran.error();
  const std::string masked = core::mask_inline_image_data(error);
  const bool cancelled = h.cancel.stop_requested();
  if (h.journal && h.assistant_message_id) h.journal->remove(*h.assistant_message_id);
  AgentRunFinalization fin;
  fin.admission = std::move(*h.admission);
  h.admission.reset();
  fin.assistant_message_id = h.assistant_message_id;
  fin.error = masked;
  fin.session_id = h.session.id;
  fin.cancel_requested = cancelled;
  fin.keep_stored_context = !r.activate;
  const AgentRunEnd end = finalize_agent_run(std::move(fin), db);
  if (h.assistant_message_id) {
    if (end.error) {
      emit_agent_error(ctx.app(), {r.conversation_id, r.run_id, *h.assistant_message_id,
                                   core::mask_inline_image_data(*end.error)});
    }
    emit_chat_stream_terminal(
        ctx.app(), ChatStreamTerminal::make(r.conversation_id, *h.assistant_message_id, r.stream_id,
                                            end.outcome, end.error));
  }
  stage_guard.release();
  return std::unexpected(CommandError(end.error.value_or(error)));
}

}  // namespace

std::expected<AgentMcpTools, std::string> read_mcp_servers_without_tools(
    const AppHandle&, const core::DbPool& db, const std::vector<std::string>&) {
  if (auto servers = core::list_mcp_server_records(db); !servers) {
    return std::unexpected("Failed to load MCP servers for Agent: " + servers.error().display());
  }
  return AgentMcpTools{};
}

std::vector<CommandSpec> agent_query_commands() {
  return {task_command("agent_query", agent_query)};
}

}  // namespace tarsk::app
