/*
 * Decides whether a tool call of an agent run may go ahead. The callback hands the call to
 * decide_permission, which returns at the first rule that settles it, or else puts a question to
 * the interface and blocks the calling thread until the wait ends. The callback then ties an
 * allowed call to the run's working folder. While a question is open, three scoped objects hold
 * its registry entry, its tool_executions row and the run's pendingPermission, and their
 * destructors tidy up however the function is left. Remembered approvals live in the shared state
 * under the conversation id, so later runs of that conversation find them.
 */
#include "app/commands/agent/agent_permission.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/agent/agent_answers.hpp"
#include "app/commands/turns/conversation_runs.hpp"
#include "base/http/local_network.hpp"
#include "base/json/value.hpp"
#include "base/unicode.hpp"
#include "core/repo/agent/agent_session_repo.hpp"
#include "core/repo/conversation/tool_execution_repo.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {

namespace {

using Json = nlohmann::ordered_json;
using agent::PermissionMode;
using agent::ToolRiskClass;
using cadrel::PermissionDecision;

// Used in two units by tool_input_preview: bytes to decide whether to cut, code points for how
// much to keep.
constexpr std::size_t kPreviewLimit = 500;

PermissionMode current_mode(const AgentPermissionContext& context) {
  auto lease = context.state->db.acquire();
  if (!lease) return context.run_mode;
  auto session = core::find_agent_session(**lease, context.conversation_id);
  if (!session || !*session) return context.run_mode;
  return agent::parse_permission_mode((*session)->permission_mode);
}

// The classes for which "allow_always" is kept. The approval is stored by tool name alone, without
// the input, so for a tool that runs commands it would cover whatever command came next.
bool rememberable(ToolRiskClass risk) {
  return risk == ToolRiskClass::ReadOnly || risk == ToolRiskClass::Write;
}

// An MCP tool is shown to the user as "execute" but has a class of its own, which is why
// accept-edits mode lets it run while Bash is still asked for.
bool must_ask(PermissionMode mode, ToolRiskClass risk) {
  switch (mode) {
    case PermissionMode::Default:
      return risk != ToolRiskClass::ReadOnly;
    case PermissionMode::AcceptEdits:
      return risk == ToolRiskClass::Execute;
    case PermissionMode::FullAccess:
      return false;
  }
  // Reached only by a mode value that no case above names; such a call is asked for.
  return true;
}

// An approval; `local_network` lets the call reach this machine's services.
PermissionDecision allowed(bool local_network) {
  PermissionDecision decision = PermissionDecision::allow();
  decision.local_network = local_network;
  return decision;
}

// A WebFetch of this machine or of a private network (checked again by the
// tool at every connection): such a call is asked for in every mode that
// asks anything, since accepting edits grants no access to local services.
bool fetches_local_network(std::string_view tool_name, const Json& input) {
  // The tool name is compared in lower case, so "WebFetch" and "webfetch" match alike. An input
  // without a string "url" counts as not local.
  if (base::unicode::unicode_lower(tool_name) != "webfetch" || !input.is_object()) return false;
  auto url = input.find("url");
  return url != input.end() && url->is_string() &&
         base::http::url_reaches_local_network(url->get<std::string>());
}

std::optional<std::string> assistant_message_id(const AgentPermissionContext& context) {
  return context.assistant_message_id ? context.assistant_message_id->get() : std::nullopt;
}

// The call's tool_executions row: "denied" unless a decision was written,
// so a wait that unwinds leaves no row at "pending".
class ApprovalRow {
 public:
  // Without an id, because the row could not be created, the object does nothing and the question
  // is asked all the same.
  ApprovalRow(const core::DbPool& db, std::optional<std::string> id)
      : db_(db), id_(std::move(id)) {}
  ApprovalRow(const ApprovalRow&) = delete;
  ApprovalRow& operator=(const ApprovalRow&) = delete;
  ~ApprovalRow() {
    if (!written_) write("denied");
  }
  void write(std::string_view status) {
    // Set before the database is tried, so the destructor never follows an "approved" with
    // "denied", even when no lease was to be had for the first write.
    written_ = true;
    if (!id_) return;
    if (auto lease = db_.acquire()) {
      (void)core::update_tool_execution_approval(**lease, *id_, status);
    }
  }

 private:
  // Refers to the pool inside the shared state, so the row must not outlive the context that holds
  // that state.
  const core::DbPool& db_;
  std::optional<std::string> id_;
  bool written_ = false;
};

std::optional<std::string> create_row(const AgentPermissionContext& context,
                                      std::string_view display_name, const Json& input) {
  // An input that cannot be written as strict JSON gives an empty preview and does not stop the
  // question.
  auto compact = base::json::compact_strict(input);
  const std::string preview = compact ? tool_input_preview(*compact) : std::string();
  auto lease = context.state->db.acquire();
  if (!lease) return std::nullopt;
  // Kept in a local because the call below receives only a view of the string.
  const auto message_id = assistant_message_id(context);
  auto row = core::create_tool_execution(
      **lease, context.conversation_id,
      message_id ? std::optional<std::string_view>(*message_id) : std::nullopt, kAgentToolServerId,
      display_name, preview, "pending");
  if (!row) return std::nullopt;
  return row->id;
}

// The permission question a run waits on, shown in the run's entry
// (pendingPermission) for as long as it waits, however the wait ends.
class PendingOnRun {
 public:
  PendingOnRun(const AgentPermissionContext& context, const Json& request) : context_(context) {
    show(base::json::JsonBox(request));
  }
  // A default JsonBox is null, which clears the entry.
  ~PendingOnRun() { show(base::json::JsonBox()); }
  PendingOnRun(const PendingOnRun&) = delete;
  PendingOnRun& operator=(const PendingOnRun&) = delete;

 private:
  void show(base::json::JsonBox value) {
    auto changed = change_conversation_run(*context_.state, context_.conversation_id,
                                           context_.run_id, [&](ActiveRunEntry& entry) {
                                             // Returning false reports that nothing changed, so an
                                             // equal value sends no update to the interface.
                                             if (entry.pending_permission == value) return false;
                                             entry.pending_permission = std::move(value);
                                             return true;
                                           });
    if (changed) emit_conversation_run_updated(context_.app, context_.conversation_id, changed);
  }

  const AgentPermissionContext& context_;
};

}  // namespace

// Cutting by code points keeps a multi-byte character from being split: 600 characters of three
// bytes each (1800 bytes) come out as the first 500, which is 1500 bytes, plus the ellipsis.
std::string tool_input_preview(std::string_view compact_json) {
  if (compact_json.size() <= kPreviewLimit) return std::string(compact_json);
  return std::string(base::unicode::first_code_points(compact_json, kPreviewLimit)) + "…";
}

namespace {

PermissionDecision decide_permission(const AgentPermissionContext& context,
                                     const std::string& tool_name, const Json& input,
                                     std::stop_token abandon, bool& linked_write_allowed);

}  // namespace

PermissionDecision agent_permission_callback(const AgentPermissionContext& context,
                                             const std::string& tool_name, const Json& input,
                                             std::stop_token abandon) {
  // Stays false unless the user answers for this very call, so a call allowed by mode or by a
  // remembered approval gets no leave to write a file with other hard links.
  bool linked_write_allowed = false;
  PermissionDecision decision =
      decide_permission(context, tool_name, input, abandon, linked_write_allowed);
  // A confined call opens only what lies inside the folder the run started
  // in, whatever a link on the way or the folder's own name becomes after
  // this check.
  if (decision.kind != PermissionDecision::Kind::Deny && !context.working_directory.empty() &&
      current_mode(context) != PermissionMode::FullAccess) {
    // Refused even after the user has said yes: without the held folder there is nothing to
    // confine the call to.
    if (!context.confinement)
      return PermissionDecision::deny("Cannot resolve working directory '" +
                                      context.working_directory + "'");
    if (linked_write_allowed) {
      // A copy, because the confinement is shared by the calls of the run; setting the flag on the
      // shared one would extend this single answer to the others.
      auto allowed_here = std::make_shared<cadrel::PathConfinement>(*context.confinement);
      allowed_here->linked_write_allowed = true;
      decision.confinement = std::move(allowed_here);
    } else {
      decision.confinement = context.confinement;
    }
  }
  return decision;
}

namespace {

PermissionDecision decide_permission(const AgentPermissionContext& context,
                                     const std::string& tool_name, const Json& input,
                                     std::stop_token abandon, bool& linked_write_allowed) {
  if (context.cancel.stop_requested()) return PermissionDecision::deny("Agent cancelled");

  const PermissionMode mode = current_mode(context);
  // Both parts are needed: full access lifts the path limits, and without a working folder there
  // is nothing to measure a path against.
  const bool restricted = mode != PermissionMode::FullAccess && !context.working_directory.empty();
  // A skill runtime brings the scope check in even when paths are not restricted; the check is
  // told so through `restricted`.
  if (restricted || context.skill_runtime) {
    auto scope = agent::check_tool_permission_scope(tool_name, input, context.working_directory,
                                                    context.skill_runtime.get(), restricted,
                                                    context.confinement.get());
    if (!scope) return PermissionDecision::deny(std::move(scope).error());
  }

  const ToolRiskClass risk = agent::classify_tool_risk(tool_name);
  const std::string display_name = context.tool_display_names
                                       ? tool_display_name(*context.tool_display_names, tool_name)
                                       : tool_name;
  // A file with other hard links is the same file as names elsewhere:
  // writing it is asked for each time (the tool checks again on the file it
  // opens).
  const bool linked =
      restricted && agent::names_linked_file(tool_name, input, context.working_directory);
  // A linked file skips the look-up, so that a remembered Write still leads to a question for it.
  if (rememberable(risk) && !linked) {
    const bool remembered = context.state->agent_tool_approvals.with([&](auto& map) {
      auto found = map.find(context.conversation_id);
      return found != map.end() && found->second.contains(tool_name);
    });
    // Local access comes with a remembered approval. A plain read is not asked for, so WebFetch
    // typically gets remembered through a question about a local address.
    if (remembered) return allowed(true);
  }
  const bool full_access = mode == PermissionMode::FullAccess;
  const bool local_fetch = !full_access && fetches_local_network(tool_name, input);
  // Outside full access, local_network is false here. A fetch whose address looked public is thus
  // allowed without leave to reach local services.
  if (!local_fetch && !linked && !must_ask(mode, risk)) return allowed(full_access);

  // Registered before the row and the event, so an answer sent as soon as
  // the request is shown finds it; removed again however the wait ends.
  PendingAnswer<PendingAgentPermission> pending(
      context.state, context.state->pending_agent_permissions, new_permission_request_id());
  // Declared after `pending` and before `shown`. Destruction runs in reverse, so the run's entry
  // is cleared first, then the row is settled, and the registration goes last.
  ApprovalRow row(context.state->db, create_row(context, display_name, input));

  AgentPermissionRequest request{context.conversation_id,
                                 assistant_message_id(context).value_or(""),
                                 pending.id(),
                                 display_name,
                                 input,
                                 std::string(agent::risk_label(risk)),
                                 std::nullopt};
  if (!context.working_directory.empty()) request.working_directory = context.working_directory;
  const PendingOnRun shown(context, agent_permission_request_json(request));
  emit_agent_permission_request(context.app, "agent-permission-request", request);

  // Blocks this thread. `cancel` ends the whole run, while `abandon` ends only this call, and they
  // lead to different refusals.
  const AnswerWait outcome = pending.wait(context.cancel, abandon);
  PermissionDecision decision = PermissionDecision::allow();
  switch (outcome.kind) {
    case AnswerWait::Kind::Cancelled:
      decision = PermissionDecision::deny("Agent cancelled");
      break;
    case AnswerWait::Kind::Abandoned:
      // The engine has answered the call already; this text goes nowhere.
      decision = PermissionDecision::deny("Tool aborted");
      break;
    case AnswerWait::Kind::Closed:
      decision = PermissionDecision::deny("Permission request cancelled");
      break;
    case AnswerWait::Kind::Answered:
      if (outcome.answer == "deny") {
        decision = PermissionDecision::deny("User denied permission");
      } else if (outcome.answer == "allow_once") {
        decision = allowed(true);
        // Passes the user's consent up to the callback, which puts it on the confinement. For a
        // file without other hard links it stays false.
        linked_write_allowed = linked;
      } else if (outcome.answer == "allow_always") {
        // Checked before anything is stored. For other classes the answer refuses this call too
        // and is not taken as "allow_once".
        if (rememberable(risk)) {
          context.state->agent_tool_approvals.with(
              [&](auto& map) { map[context.conversation_id].insert(tool_name); });
          decision = allowed(true);
          linked_write_allowed = linked;
        } else {
          decision =
              PermissionDecision::deny("Persistent allow is not permitted for execute tools");
        }
      } else {
        // Any other text is refused, so a misspelt answer cannot let a call through.
        decision = PermissionDecision::deny(fmt::format("Unknown decision: {}", outcome.answer));
      }
      break;
  }
  // Settles the row before the destructors run; the "denied" in ~ApprovalRow is left for the case
  // that an exception skips this line.
  row.write(decision.kind == PermissionDecision::Kind::Deny ? "denied" : "approved");
  return decision;
}

}  // namespace

cadrel::PermissionCallback make_agent_permission_callback(
    std::shared_ptr<const AgentPermissionContext> context) {
  // The callback owns a share of the context, which therefore lives as long as any copy of the
  // callback does.
  return [context = std::move(context)](const std::string& tool_name, const Json& input,
                                        std::stop_token abandon) {
    return agent_permission_callback(*context, tool_name, input, std::move(abandon));
  };
}

Json agent_permission_request_json(const AgentPermissionRequest& request) {
  // An ordered object keeps its keys in the order they are added, so moving these lines changes
  // the text that is sent.
  Json payload = Json::object();
  payload["conversationId"] = request.conversation_id;
  payload["assistantMessageId"] = request.assistant_message_id;
  payload["toolUseId"] = request.tool_use_id;
  payload["toolName"] = request.tool_name;
  payload["input"] = request.input.get();
  payload["riskLevel"] = request.risk_level;
  if (request.working_directory) payload["workingDirectory"] = *request.working_directory;
  return payload;
}

void emit_agent_permission_request(const AppHandle& app, std::string_view event,
                                   const AgentPermissionRequest& request) {
  // Without an event sink nothing is sent, yet the caller still goes on to wait.
  if (app.events) app.events->emit(event, agent_permission_request_json(request));
}

}  // namespace tarsk::app
