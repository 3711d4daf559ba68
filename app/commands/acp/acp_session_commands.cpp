#include "app/commands/acp/acp_session_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "acp-client/registry/registry_file.hpp"
#include "acp-client/registry/registry_snapshot.hpp"
#include "acp-client/runtime/prewarm.hpp"
#include "acp-client/runtime/runtime_event.hpp"
#include "app/commands/acp/acp_event_forwarder.hpp"
#include "app/commands/acp/acp_events.hpp"
#include "app/commands/acp/acp_launch_context.hpp"
#include "app/commands/acp/acp_workspace_commands.hpp"
#include "app/state/app_state.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/sync/fifo.hpp"
#include "core/repo/acp/acp_workspace_store.hpp"
#include "core/repo/agent_session_recovery.hpp"
#include "platform/task_threads.hpp"

namespace tarsk::app {

namespace {

constexpr std::string_view kCommandsTarget = "tarsk_lib::commands::acp";

void warn(std::string_view message, std::initializer_list<base::log::LogField> fields) {
  base::log::warn(kCommandsTarget, "{}", base::log::log_line(message, fields));
}

// The preparation's event forwarder: statuses and session states of the
// thread, everything else dropped, until every sender is gone.
void emit_session_status(const AppHandle& app, const std::string& thread_id,
                         acp::EventReceiver events) {
  for (;;) {
    auto event = events.recv();
    if (!event) return;
    if (const auto* state = std::get_if<acp::events::SessionStateChanged>(&*event)) {
      (void)emit_acp_event(app, kAcpSessionStateEvent,
                           acp_session_state_payload(thread_id, state->state));
    } else if (const auto* status = std::get_if<acp::events::StatusMessage>(&*event)) {
      (void)emit_acp_event(app, kAcpStatusEvent, acp_status_payload(thread_id, status->text, true));
    }
  }
}

void refresh_discovered_capabilities(AppHandle app, core::DbPool db, std::string key,
                                     std::shared_ptr<acp::AcpRuntime> runtime,
                                     acp::AgentProcess process) {
  auto found = acp::await_capability_discovery(*runtime, process);
  if (!found) {
    warn("ACP capability discovery refresh failed",
         {{"error", found.error().text}, {"thread_id", key}});
    return;
  }
  if (!*found) return;
  const auto& [bound_key, snapshot] = **found;
  if (!is_draft_session_key(bound_key)) {
    std::expected<void, std::string> stored;
    if (auto conn = db.acquire(); !conn) {
      stored = std::unexpected(conn.error().display());
    } else {
      stored = persist_thread_session(**conn, bound_key, snapshot);
    }
    if (!stored) {
      warn("discarding late ACP capability discovery",
           {{"error", stored.error()}, {"thread_id", bound_key}});
      return;
    }
  }
  if (!emit_acp_event(app, kAcpSessionStateEvent, acp_session_state_payload(bound_key, snapshot))) {
    warn("failed to emit discovered ACP capabilities",
         {{"error", "no event sink"}, {"thread_id", bound_key}});
  }
}

CommandOutput session_state_output(const acp::SessionStateSnapshot& snapshot) {
  return session_state_payload(snapshot);
}

// The thread or project row, or its command text.
template <typename Row>
std::expected<Row, CommandError> require_row(core::Result<std::optional<Row>> row,
                                             std::string_view missing) {
  if (!row) return std::unexpected(CommandError(row.error()));
  if (!*row) return std::unexpected(CommandError(std::string(missing)));
  return std::move(**row);
}

CommandResult acp_prepare_session(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string thread_id = TRY(ctx.string("threadId"));
  const auto model_id = TRY(ctx.optional_string("modelId"));
  const auto effort = TRY(ctx.optional_string("reasoningEffort"));
  core::AcpThreadRow thread;
  core::AcpProjectRow project;
  {
    auto conn = TRY(state->db.acquire());
    thread = TRY(require_row(core::get_acp_thread(*conn, thread_id), "thread not found"));
    project =
        TRY(require_row(core::get_acp_project(*conn, thread.project_id), "project not found"));
  }
  auto runtime = acp::acp_runtime();
  acp::SessionStateSnapshot snapshot;
  auto context = launch_under_current_config(
      ctx, [&](const AcpLaunchContext& current) -> std::expected<void, std::string> {
        auto launch = launch_agent_for(current, thread.agent_id, model_id, effort);
        if (!launch) return std::unexpected(std::move(launch).error());
        auto [sender, receiver] = base::sync::fifo<acp::RuntimeEvent>();
        auto events = std::make_shared<acp::EventReceiver>(std::move(receiver));
        TurnTask forwarder([app = ctx.app(), thread_id, events] {
          emit_session_status(app, thread_id, std::move(*events));
        });
        // Whichever way the run leaves, the sender goes before the forwarder
        // is joined, so that it ends.
        struct DropSender {
          acp::EventSender& sender;
          ~DropSender() { sender.reset(); }
        } drop_sender{sender};

        auto live = acp::ensure_live_session(*runtime, thread_id, *launch, project.root_path,
                                             current.limits(), current.auto_approve(),
                                             thread.acp_session_id, sender);
        sender.reset();
        if (!live) return std::unexpected(std::move(live).error().text);
        snapshot = std::move(*live);
        if (thread.mode_id) {
          auto restored = acp::restore_persisted_config_mode(*runtime, thread_id, *thread.mode_id);
          if (!restored) {
            return std::unexpected(fmt::format("failed to restore ACP mode `{}`: {}",
                                               *thread.mode_id, restored.error().text));
          }
          if (*restored) {
            snapshot = std::move(**restored);
          } else {
            warn("clearing an ACP session mode that the agent no longer advertises",
                 {{"thread_id", thread_id}, {"mode_id", *thread.mode_id}});
          }
        }
        if (auto failed = forwarder.wait())
          return std::unexpected("ACP prepare event forwarder failed: " + *failed);
        return {};
      });
  if (!context) return std::unexpected(CommandError(std::move(context).error()));
  {
    auto conn = TRY(state->db.acquire());
    if (auto stored = persist_thread_session(*conn, thread_id, snapshot); !stored) {
      return std::unexpected(CommandError(std::move(stored).error()));
    }
  }
  start_capability_refresh(ctx.app(), state->db, thread_id);
  context->lock.unlock();
  return session_state_output(snapshot);
}

CommandResult acp_prepare_draft(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string project_id = TRY(ctx.string("projectId"));
  const std::string agent_id = TRY(ctx.string("agentId"));
  const auto model_id = TRY(ctx.optional_string("modelId"));
  const auto effort = TRY(ctx.optional_string("reasoningEffort"));
  core::AcpProjectRow project;
  {
    auto conn = TRY(state->db.acquire());
    project = TRY(require_row(core::get_acp_project(*conn, project_id), "project not found"));
  }
  const std::string key = acp::draft_session_key(project_id, agent_id);
  auto runtime = acp::acp_runtime();
  acp::SessionStateSnapshot live;
  auto context = launch_under_current_config(
      ctx, [&](const AcpLaunchContext& current) -> std::expected<void, std::string> {
        auto launch = launch_agent_for(current, agent_id, model_id, effort);
        if (!launch) return std::unexpected(std::move(launch).error());
        // Nobody listens to a draft's preparation: the receiver is held unread.
        auto [sender, receiver] = base::sync::fifo<acp::RuntimeEvent>();
        auto opened =
            acp::ensure_live_session(*runtime, key, *launch, project.root_path, current.limits(),
                                     current.auto_approve(), std::nullopt, sender);
        if (!opened) return std::unexpected(std::move(opened).error().text);
        live = std::move(*opened);
        return {};
      });
  if (!context) return std::unexpected(CommandError(std::move(context).error()));
  start_capability_refresh(ctx.app(), state->db, key);
  context->lock.unlock();
  return session_state_output(live);
}

// A change made, then stored on the thread (a draft has no row). A change
// the runtime refused for a key that names neither a draft nor a thread says
// so, rather than that no session runs for it.
CommandResult store_changed_session(CommandContext& ctx, const std::string& key,
                                    acp::RuntimeResult<acp::SessionStateSnapshot> changed) {
  if (!changed) {
    if (!is_draft_session_key(key)) {
      auto state = TRY(ctx.app_state());
      auto conn = TRY(state->db.acquire());
      TRY(require_row(core::get_acp_thread(*conn, key), "thread not found"));
    }
    return std::unexpected(CommandError(changed.error().text));
  }
  if (!is_draft_session_key(key)) {
    auto state = TRY(ctx.app_state());
    auto conn = TRY(state->db.acquire());
    if (auto stored = persist_thread_session(*conn, key, *changed); !stored) {
      return std::unexpected(CommandError(std::move(stored).error()));
    }
  }
  return session_state_output(*changed);
}

CommandResult acp_set_mode(CommandContext& ctx) {
  const std::string key = TRY(ctx.string("threadId"));
  const std::string mode_id = TRY(ctx.string("modeId"));
  return store_changed_session(ctx, key, acp::set_session_mode(*acp::acp_runtime(), key, mode_id));
}

CommandResult acp_set_config_option(CommandContext& ctx) {
  const std::string key = TRY(ctx.string("threadId"));
  const std::string config_id = TRY(ctx.string("configId"));
  const Json value = TRY(ctx.value("value"));
  return store_changed_session(
      ctx, key, acp::set_session_config_option(*acp::acp_runtime(), key, config_id, value));
}

CommandResult acp_registry_source(CommandContext&) {
  auto snapshot = acp::load_registry();
  if (!snapshot) return std::unexpected(CommandError(std::move(snapshot).error()));
  return Json(std::string(
      acp::registry_source_name(snapshot->source.value_or(acp::RegistrySource::Builtin))));
}

// The first stage of a prewarm: the launches of the launchable agents and a
// pool trimmed to them, with the agents file lock still held.
struct PrewarmPreparation {
  std::vector<acp::ConfiguredAgent> launches;
  acp::AcpRuntimeLimits limits;
  bool auto_approve = false;
  std::uint64_t generation = 0;
  std::unique_lock<std::mutex> lock;
};

std::expected<PrewarmPreparation, std::string> prewarm_enabled_agents(const CommandContext& ctx,
                                                                      acp::AcpRuntime& runtime) {
  auto context = launch_context_for_agent(ctx);
  if (!context) return std::unexpected(std::move(context).error());
  PrewarmPreparation out;
  out.limits = context->limits();
  out.auto_approve = context->auto_approve();
  out.generation = context->generation;
  for (const auto& agent : acp::enabled_agent_specs(context->agents_file.agents)) {
    auto launch = acp::prewarm_launch_spec(agent, context->proxy);
    if (!launch) {
      std::vector<std::string> ids;
      for (const auto& configured : context->agents_file.agents) ids.push_back(configured.id);
      acp::apply_runtime_config(runtime, ids);
      return std::unexpected(std::move(launch).error());
    }
    out.launches.push_back(std::move(*launch));
  }
  acp::trim_prewarm_pool(runtime, out.launches, out.auto_approve, out.limits);
  out.lock = std::move(context->lock);
  return out;
}

Json prewarm_result_json(const acp::PrewarmResult& result) {
  Json out = Json::object();
  out["agentId"] = result.agent_id;
  out["ready"] = result.ready;
  out["started"] = result.started;
  out["error"] = result.error ? Json(*result.error) : Json();
  return out;
}

CommandResult acp_prewarm_enabled_agents(CommandContext& ctx) {
  auto runtime = acp::acp_runtime();
  auto prepared = prewarm_enabled_agents(ctx, *runtime);
  if (!prepared) return std::unexpected(CommandError(std::move(prepared).error()));
  const std::uint64_t generation = prepared->generation;
  // The processes start without the lock.
  prepared->lock.unlock();
  const auto results = acp::run_prewarm_batch(*runtime, prepared->launches, prepared->auto_approve,
                                              prepared->limits);
  bool unchanged = false;
  {
    std::lock_guard lock(acp::agents_file_lock());
    unchanged = acp::agent_config_generation().load() == generation;
  }
  Json out = Json::array();
  if (unchanged) {
    for (const auto& result : results) out.push_back(prewarm_result_json(result));
    return out;
  }
  auto again = prewarm_enabled_agents(ctx, *runtime);
  if (!again) return std::unexpected(CommandError(std::move(again).error()));
  for (const auto& launch : again->launches) {
    out.push_back(prewarm_result_json(
        {launch.id, false, false,
         std::string("Agent launch settings changed during prewarm; retry required")}));
  }
  return out;
}

CommandResult acp_cancel(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string key = TRY(ctx.string("threadId"));
  auto cancelled = acp::cancel_session_prompt(*acp::acp_runtime(), key);
  if (!cancelled) return std::unexpected(CommandError(cancelled.error().text));
  if (*cancelled) return Json(true);
  // No turn to stop: replies left streaming by a process that is gone end
  // with an error.
  auto conn = TRY(state->db.acquire());
  const std::uint64_t finished =
      TRY(core::finalize_streaming_messages(*conn, key, "The Agent process is no longer running"));
  return Json(finished != 0);
}

}  // namespace

bool is_draft_session_key(std::string_view key) {
  return key.size() >= 6 && key.substr(0, 6) == "draft:";
}

std::expected<void, std::string> persist_thread_session(base::sqlite::Connection& conn,
                                                        const std::string& key,
                                                        const acp::SessionStateSnapshot& state) {
  return store_thread_session_state(conn, key, state, std::nullopt);
}

void start_capability_refresh(const AppHandle& app, const core::DbPool& db,
                              const std::string& key) {
  auto runtime = acp::acp_runtime();
  auto process = acp::lookup_bound_process(*runtime, key);
  if (!process) return;
  // Nothing waits for it: it ends once the discovery has answered (or the
  // process has ended). The shell's task threads join it at exit; without
  // them (at shutdown, or a handle without any) there is no refresh.
  auto task = [app, db, key, runtime = std::move(runtime),
               process = std::move(*process)]() mutable {
    try {
      refresh_discovered_capabilities(app, std::move(db), std::move(key), std::move(runtime),
                                      std::move(process));
    } catch (const std::exception& e) {
      base::log::error(kCommandsTarget, "ACP capability discovery refresh failed: {}", e.what());
    }
  };
  if (app.threads == nullptr || !app.threads->spawn(task))
    base::log::debug(kCommandsTarget, "ACP capability refresh skipped: no task threads take work");
}

std::vector<CommandSpec> acp_session_commands() {
  return {
      thread_command("acp_prepare_session", acp_prepare_session),
      thread_command("acp_prepare_draft", acp_prepare_draft),
      thread_command("acp_set_mode", acp_set_mode),
      thread_command("acp_set_config_option", acp_set_config_option),
      task_command("acp_registry_source", acp_registry_source),
      thread_command("acp_prewarm_enabled_agents", acp_prewarm_enabled_agents),
      thread_command("acp_cancel", acp_cancel),
  };
}

}  // namespace tarsk::app
