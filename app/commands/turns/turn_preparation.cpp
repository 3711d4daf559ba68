/*
 * Turns a stored user message into a running reply task. The main function loads the conversation,
 * provider, key, settings and history, adds the system prompt, retrieved material and tools, fits
 * all of it into the model's input budget and hands a filled task to the runner. The policy
 * decides when the reply row is written and who registers the stream, and thereby how an early end
 * is handled. Before a row exists a failure only releases the stream; afterwards it is also
 * written to the row and announced. A stop by the user is not an error and returns an already
 * finished handle.
 */
#include "app/commands/turns/turn_preparation.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "app/commands/turns/auto_compression.hpp"
#include "app/commands/turns/message_streaming.hpp"
#include "app/state/app_state.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/context/chat_params.hpp"
#include "core/context/chat_text.hpp"
#include "core/context/context_manager.hpp"
#include "core/crypto.hpp"
#include "core/repo/conversation/category_artifact_repo.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/history.hpp"
#include "core/repo/conversation/history_builder.hpp"
#include "core/repo/conversation/message_versions.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "core/storage_paths.hpp"
#include "core/types/content_cleaning.hpp"
#include "providers/openai_compat/request.hpp"
#include "providers/request_context.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kTurnPreparationLogTarget = "tarsk_lib::commands::conversations";

// The separator depends on the text built so far, not on the position: {"", "a"} gives "a", while
// {"a", "", "b"} with ", " gives "a, , b".
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += separator;
    out += t;
  }
  return out;
}

}  // namespace

std::expected<TurnHandles, std::string> turn_handles(const AppHandle& app) {
  TurnHandles handles;
  handles.registry = managed<providers::ProviderRegistry>(app);
  handles.services = managed<TurnServices>(app);
  handles.runner = managed<ReplyTaskRunner>(app);
  handles.journal = managed<ReplyJournal>(app);
  // Only these two are required. The services and the journal may be null, and prepare_reply
  // checks the services before each use.
  if (!handles.registry || !handles.runner) {
    return std::unexpected(std::string("Reply services are not registered"));
  }
  return handles;
}

// Has three outcomes: the model, an empty success when it is not on record, and an error for any
// other failure. The empty case means an unknown model, with which a turn can still go on.
std::expected<std::optional<core::Model>, std::string> load_model_metadata(
    const core::DbPool& db, std::string_view provider_id, std::string_view model_id) {
  auto model = core::get_provider_model(db, provider_id, model_id);
  if (model) return std::optional<core::Model>(std::move(*model));
  if (model.error().kind() == core::CoreError::Kind::NotFound) return std::optional<core::Model>();
  return std::unexpected(fmt::format("Failed to load model metadata for {}/{}: {}", provider_id,
                                     model_id, model.error().display()));
}

// The first non-empty prompt wins: the conversation's, then its category's, then the default of
// the settings. An empty string counts as not set at each level.
std::expected<std::optional<std::string>, std::string> resolve_system_prompt(
    const core::DbPool& db, const core::Conversation& conversation,
    const core::AppSettings& settings) {
  if (conversation.system_prompt && !conversation.system_prompt->empty()) {
    return conversation.system_prompt;
  }
  if (conversation.category_id) {
    auto conn = db.acquire();
    // A failed connection is turned into a failed list, so both cases end in the one error message
    // below.
    auto categories =
        conn ? core::list_categories(**conn)
             : core::Result<std::vector<core::ConversationCategory>>(std::unexpected(conn.error()));
    if (!categories) {
      return std::unexpected("Failed to load conversation categories: " +
                             categories.error().display());
    }
    for (const auto& category : *categories) {
      if (category.id != *conversation.category_id) continue;
      if (category.system_prompt && !category.system_prompt->empty()) {
        return category.system_prompt;
      }
      // The category was found but has no prompt of its own. Leaving the loop lets the default
      // apply, as it does when no category matches.
      break;
    }
  }
  if (settings.default_system_prompt && !settings.default_system_prompt->empty()) {
    return settings.default_system_prompt;
  }
  return std::optional<std::string>();
}

// A model without metadata is assumed to support tools; a known one has to list the capability.
bool can_call_tools(const std::optional<core::Model>& model) {
  return !model || std::find(model->capabilities.begin(), model->capabilities.end(),
                             core::ModelCapability::FunctionCalling) != model->capabilities.end();
}

// Failures here do not fail the turn: whatever cannot be collected is left out, and the reply goes
// ahead with the rest.
TurnTools collect_turn_tools(const ToolServers* servers,
                             const std::optional<std::vector<std::string>>& ids,
                             const std::optional<core::Model>& model) {
  TurnTools out;
  if (!ids || ids->empty()) return out;
  if (!can_call_tools(model)) {
    std::vector<std::string> quoted;
    for (const auto& id : *ids) quoted.push_back("\"" + id + "\"");
    base::log::info(kTurnPreparationLogTarget,
                    "[mcp] Skipping tool injection: model does not support FunctionCalling "
                    "(mcp_ids=[{}])",
                    join_texts(quoted, ", "));
    return out;
  }
  // Kept even when the server service is missing or no tool is listed. Only the returns above
  // leave the ids empty.
  out.server_ids = *ids;
  if (servers == nullptr) return out;
  std::vector<core::ChatTool> tools;
  for (const auto& id : *ids) {
    auto listed = servers->list_server_tools(id);
    // One server that cannot list its tools does not take away those of the others.
    if (!listed) continue;
    for (const auto& d : *listed) {
      core::ChatTool tool;
      tool.type = "function";
      tool.function.name = d.name;
      tool.function.description = d.description;
      if (d.input_schema_json) {
        // A schema that does not parse leaves the tool without parameters; the tool itself is
        // still offered.
        if (auto schema = base::json::parse(*d.input_schema_json)) {
          tool.function.parameters = base::json::JsonBox(std::move(*schema));
        }
      }
      tools.push_back(std::move(tool));
    }
  }
  // An absent list, not an empty one, stands for no tools. Code that adds a tool later has to
  // create the list first, as prepare_reply does for the memory tool.
  if (!tools.empty()) out.tools = std::move(tools);
  return out;
}

// Measures the tools as one JSON array in the OpenAI form, whatever provider is used, so the
// result is an estimate. Names, descriptions, schemas, brackets and commas all count; two tools
// are measured as "[{...},{...}]".
std::uint64_t estimate_tool_tokens(const std::optional<std::vector<core::ChatTool>>& tools) {
  if (!tools || tools->empty()) return 0;
  std::string text = "[";
  for (std::size_t i = 0; i < tools->size(); ++i) {
    if (i > 0) text += ",";
    text += base::json::compact(providers::serialize_openai_tool((*tools)[i]));
  }
  text += "]";
  return core::estimate_tokens(text);
}

// The limit that results from conversation, settings and overrides comes first, then the model's
// own maximum. The result is empty when neither is known, for example for an unknown model with no
// limit configured.
std::optional<std::uint32_t> resolve_output_reserve(const core::Conversation& conversation,
                                                    const std::optional<core::Model>& model,
                                                    const core::AppSettings& settings) {
  const auto overrides = model ? model->param_overrides : std::nullopt;
  const auto max_output = model ? model->max_output_tokens : std::nullopt;
  const auto params = core::clamp_output_tokens(
      conversation.temperature, conversation.top_p, conversation.max_tokens, max_output, settings,
      overrides, overrides ? overrides->force_max_tokens : std::nullopt);
  return params.max_tokens ? params.max_tokens : max_output;
}

// ---- failed set-up steps

std::string report_setup_failure(const std::optional<StreamFailureContext>& context,
                                 ActiveStreamRegistration& stream, std::string message) {
  // No context means no reply row was written, so there is nothing to mark and no event to send;
  // the caller gets the message back.
  if (!context) {
    stream.release();
    return message;
  }
  const ReplyIdentity& id = context->id;
  std::string text = message;
  std::string_view kind = "stream_setup_error";
  // A second failure while storing must not hide the first. If the set-up fails with "A" and the
  // store with "B", the text becomes "A; B" and the kind changes to message_persistence_error.
  if (auto stored =
          persist_terminal_error(*context->db, id.conversation_id, id.message_id, message);
      !stored) {
    text = message + "; " + stored.error();
    kind = "message_persistence_error";
  }
  const StreamFailure failure = make_stream_failure(id, text, kind);
  const ChatStreamTerminal terminal = ChatStreamTerminal::make(
      id.conversation_id, id.message_id, id.stream_id, ChatStreamOutcome::error, text);
  // The events depend on whether this call released the stream. If it had already been released
  // elsewhere, a second ending must not be announced.
  if (stream.release()) {
    emit_chat_stream_error(context->app, failure);
    emit_chat_stream_terminal(context->app, terminal);
  }
  return text;
}

// ---- the pipeline

namespace {

using Prepared = std::expected<ReplyStreamHandle, std::string>;

// One preparation in progress: the values later steps and the early ends
// share.
struct Turn {
  // A reference to prepare_reply's own parameter, so a Turn must not outlive that call. Releasing
  // the stream through it acts on the same registration the pipeline uses.
  ReplyPreparation& in;
  const TurnPolicy& policy;
  core::Conversation conversation;
  // Starts as the given prefix and grows by the retrieval blocks. A row written before retrieval
  // therefore holds the prefix only, while the task later receives the full text.
  std::string reply_content;
  std::optional<StreamFailureContext> row;  // once the reply row exists

  // Built anew on each call, because the conversation is loaded and its provider and model are
  // replaced after the Turn is created.
  ReplyIdentity identity() const {
    return {conversation.id, in.reply_id, in.stream_id, conversation.model_id,
            conversation.provider_id};
  }
  // Serves both the stored row and the task, so the two agree on the time. With by_task a question
  // created at 1000 gets a reply at 1001, which sorts after it.
  std::int64_t row_created_at() const {
    if (policy.reply_row == ReplyRowTiming::by_task) return in.user.created_at + 1;
    return core::new_version_created_at(in.created_at, in.user.created_at);
  }
  // The caller passes true when the stopped reply is stored as the final result, and false for a
  // row that a later step still continues.
  CancelledReply reply_row(bool count) const {
    CancelledReply reply;
    reply.conversation_id = conversation.id;
    reply.message_id = in.reply_id;
    reply.parent_message_id = in.user.id;
    reply.provider_id = conversation.provider_id;
    reply.model_id = conversation.model_id;
    reply.content = reply_content;
    reply.created_at = row_created_at();
    reply.version_index = in.version_index;
    // A new message has no versions to deactivate; a replacement takes the
    // active mark from the others, a companion stays beside them.
    reply.deactivate_siblings = policy.reply_row != ReplyRowTiming::by_task && !in.companion;
    reply.is_active = !in.companion;
    reply.increment_count = count;
    return reply;
  }

  // Releases the stream; only when that released it, the events.
  void announce_end(const std::optional<StreamFailure>& failure, ChatStreamOutcome outcome) {
    const auto terminal = ChatStreamTerminal::make(
        conversation.id, in.reply_id, in.stream_id, outcome,
        failure ? std::optional<std::string>(failure->message) : std::nullopt);
    if (in.stream.release()) {
      if (failure) emit_chat_stream_error(in.app, *failure);
      emit_chat_stream_terminal(in.app, terminal);
    }
  }
  // Follows the same rule as the events: a stop that could not be stored counts as failed, not as
  // cancelled.
  static ReplyCompletion completion_of(const std::optional<StreamFailure>& failure) {
    if (failure) return {ReplyCompletionKind::failed, failure->message};
    return {ReplyCompletionKind::cancelled, {}};
  }

  // Stopped during retrieval.
  Prepared stopped_during_retrieval() {
    std::optional<StreamFailure> failure;
    // Only with before_retrieval is there a row to update at this point. The other two timings
    // have written nothing yet, so the stopped reply is inserted whole.
    if (policy.reply_row == ReplyRowTiming::before_retrieval) {
      // The placeholder exists: it ends as a stopped reply.
      if (auto stored =
              persist_terminal_error(in.state->db, conversation.id, in.reply_id, "Cancelled");
          !stored) {
        base::log::error(kTurnPreparationLogTarget,
                         "Failed to persist cancelled target stream message_id={} error={}",
                         in.reply_id, stored.error());
        failure = make_stream_failure(identity(), stored.error(), "message_persistence_error");
      }
      finish_conversation_run_and_notify(in.app, in.run);
    } else {
      // The stopped reply is stored and counted now.
      if (auto stored = persist_cancelled_assistant_message(in.state->db, reply_row(true));
          !stored) {
        failure = make_stream_failure(identity(), stored.error(), "message_persistence_error");
      }
      finish_conversation_run_and_notify(in.app, in.run);
    }
    // The failure, if there is one, decides both the outcome of the events and the completion in
    // the handle, so listeners and the caller see the same result.
    announce_end(failure, failure ? ChatStreamOutcome::error : ChatStreamOutcome::cancelled);
    return finished_reply_handle(in.stream_id, in.reply_id, completion_of(failure));
  }

  // Stopped while the context was being compressed.
  Prepared stopped_during_compression() {
    // With by_task there is still no row at this stage, so the stopped reply has to be inserted
    // just as after a stop during retrieval.
    if (policy.reply_row == ReplyRowTiming::by_task) return stopped_during_retrieval();
    // The reply row stays as written.
    finish_conversation_run_and_notify(in.app, in.run);
    announce_end(std::nullopt, ChatStreamOutcome::cancelled);
    return finished_reply_handle(in.stream_id, in.reply_id, completion_of(std::nullopt));
  }

  // The one exit for errors after retrieval. Whether the failure is also stored and announced
  // depends on row, which stays empty with by_task.
  Prepared setup_failed(std::string text) {
    return std::unexpected(report_setup_failure(row, in.stream, std::move(text)));
  }

  // The returned value only signals success; its handle is empty and the callers drop it.
  Prepared write_reply_row() {
    if (auto stored = persist_cancelled_assistant_message(in.state->db, reply_row(false));
        !stored) {
      // Nothing was stored, so there is no reply to report on; the stream is released without
      // events.
      in.stream.release();
      return std::unexpected(stored.error());
    }
    // Set only after the store succeeded, so that a later set-up failure never tries to mark a row
    // that is not there.
    row = StreamFailureContext{in.app, &in.state->db, identity()};
    return {};
  }
};

}  // namespace

// Takes the preparation by value and so owns its stream and run registrations until they move into
// the task. The order of the steps matters: plain loads come first, then the stream registration,
// then whatever may need a row or a cancellation.
Prepared prepare_reply(ReplyPreparation in, const TurnPolicy& policy) {
  const core::DbPool& db = in.state->db;
  // For failures before a reply row exists. Once one may exist, turn.setup_failed has to be used,
  // or the row would be left without its error.
  const auto fail = [&](std::string text) -> Prepared {
    in.stream.release();
    return std::unexpected(std::move(text));
  };
  // Settled before anything else, since the row, the events, the retrieval request and the task
  // all carry this id.
  if (in.reply_id.empty()) in.reply_id = core::new_uuid();
  Turn turn{in, policy, {}, in.content_prefix.value_or(""), std::nullopt};
  core::Conversation& conversation = turn.conversation;
  std::vector<core::Message> rows;
  {
    auto conn = db.acquire();
    if (!conn) return fail(conn.error().display());
    auto loaded = core::get_conversation(**conn, in.user.conversation_id);
    if (!loaded) return fail(loaded.error().display());
    conversation = std::move(*loaded);
  }
  // True with a message_count of 0 or 1 and false from 2 on. It is handed to the task as
  // generate_title.
  const bool first_exchange = in.title_on_first_exchange && conversation.message_count < 2;
  // Changes only the copy loaded for this turn. It has to come before the lookups below, because
  // provider, key, model metadata and history all depend on these two ids.
  if (in.provider_id) conversation.provider_id = *in.provider_id;
  if (in.model_id) conversation.model_id = *in.model_id;
  auto provider = core::get_provider(db, conversation.provider_id);
  if (!provider) return fail(provider.error().display());
  auto key = core::get_active_provider_key(db, provider->id);
  if (!key) return fail(key.error().display());
  auto secret = core::decrypt_secret(key->key_encrypted, in.state->master_key);
  if (!secret) return fail(secret.error().display());
  auto settings = core::load_settings(db);
  if (!settings) return fail("Failed to load app settings: " + settings.error().display());
  auto model = load_model_metadata(db, provider->id, conversation.model_id);
  if (!model) return fail(model.error());
  const auto overrides = *model ? (*model)->param_overrides : std::nullopt;
  // A missing override means the model accepts the system role.
  const bool no_system_role = overrides && overrides->no_system_role.value_or(false);
  {
    // The history is read before any reply row is written, so the new reply is not part of its own
    // context.
    auto conn = db.acquire();
    if (!conn) return fail(conn.error().display());
    auto listed = core::list_history_messages(**conn, conversation.id, in.mode,
                                              conversation.provider_id, conversation.model_id);
    if (!listed) return fail(listed.error().display());
    rows = std::move(*listed);
  }
  auto root = core::documents_root();
  if (!root) return fail(root.error().display());

  // True when this function registers the stream itself. It only selects the log wording and has
  // no effect on the request.
  const bool target_log = !policy.command_registers_stream;
  std::vector<core::ChatMessage> prefix;
  auto prompt = resolve_system_prompt(db, conversation, *settings);
  if (!prompt) return fail(prompt.error());
  if (*prompt) {
    if (target_log) {
      base::log::info(kTurnPreparationLogTarget,
                      "{} model={} provider={} effective_system_prompt='{}'", policy.log_prefix,
                      conversation.model_id, conversation.provider_id, prompt_preview(**prompt));
    } else {
      base::log::info(kTurnPreparationLogTarget, "{} model={} effective_system_prompt='{}'",
                      policy.log_prefix, conversation.model_id, prompt_preview(**prompt));
    }
    prefix.push_back(core::text_message("system", **prompt));
  } else if (target_log) {
    base::log::info(kTurnPreparationLogTarget, "{} model={} provider={} NO system prompt",
                    policy.log_prefix, conversation.model_id, conversation.provider_id);
  } else {
    base::log::info(kTurnPreparationLogTarget, "{} model={} NO system prompt", policy.log_prefix,
                    conversation.model_id);
  }

  // Either pointer may be null. The turn then runs without memory and without retrieved material,
  // and memory keeps its empty default.
  TurnRetrieval* retrieval = in.handles.services ? in.handles.services->retrieval.get() : nullptr;
  MemoryContext memory;
  if (retrieval != nullptr) {
    auto prepared = retrieval->prepare_memory_context(
        in.knowledge_base_ids.value_or(std::vector<std::string>{}),
        in.memory_namespace_ids.value_or(std::vector<std::string>{}), can_call_tools(*model));
    if (!prepared) return fail(prepared.error());
    memory = std::move(*prepared);
  }
  // Everything in prefix stands before the history, in this order: system prompt, memory block,
  // reference materials.
  if (memory.l1_block) prefix.push_back(core::text_message("system", *memory.l1_block));

  if (!policy.command_registers_stream) {
    // The flag is created before the registration because both must share it; retrieval,
    // compression and the task receive the same flag later, so one stop reaches whichever step is
    // running.
    in.cancel = new_cancel_flag();
    auto registered = register_active_stream(in.state, conversation.id, in.stream_id, in.cancel,
                                             in.stream_beside);
    // Nothing was registered, so there is nothing to release and the error goes straight back.
    if (!registered) return std::unexpected(registered.error());
    in.stream = std::move(*registered);
  }
  // Written this early, the reply already exists while retrieval runs, and a stop during that time
  // has a row to end.
  if (policy.reply_row == ReplyRowTiming::before_retrieval) {
    if (auto written = turn.write_reply_row(); !written) return written;
  }

  if (retrieval != nullptr) {
    TurnRetrievalInput request;
    request.conversation_id = conversation.id;
    request.message_id = in.reply_id;
    request.stream_id = in.stream_id;
    request.knowledge_base_ids = memory.knowledge_base_ids;
    request.memory_namespace_ids = memory.memory_namespace_ids;
    // The search block is stripped so that the query consists of the user's own words.
    request.query = core::strip_search_block(in.user.content);
    request.diagnostics = memory.diagnostics;
    request.cancel = in.cancel;
    request.time_limit = in.handles.services->retrieval_time_limit;
    auto retrieved = collect_rag_context(in.app, *retrieval, request);
    // Added before the cancellation check, so that a stopped reply inserted there keeps the
    // sources found up to that moment.
    turn.reply_content += build_retrieval_context_blocks(retrieved.context.sources);
    if (retrieved.cancelled) return turn.stopped_during_retrieval();
    if (!retrieved.context.context_blocks.empty()) {
      prefix.push_back(
          core::text_message("system", std::string(kReferenceMaterialsIntro) + "\n\n" +
                                           join_texts(retrieved.context.context_blocks, "\n\n")));
    }
  }
  // Written only now, the row already contains the retrieval blocks. From here on set-up failures
  // are recorded on it.
  if (policy.reply_row == ReplyRowTiming::after_retrieval) {
    if (auto written = turn.write_reply_row(); !written) return written;
  }

  // The same id goes to the history start, the history builder and the compression, so that all
  // three agree on where the context ends.
  const std::optional<std::string> stop_id =
      policy.stop_at_user_message ? std::optional<std::string>(in.user.id) : std::nullopt;
  const core::ContextStrategy strategy =
      conversation.context_strategy_override.value_or(settings->default_context_strategy);
  std::optional<core::ConversationSummaryRow> summary;
  {
    auto conn = db.acquire();
    if (!conn) return turn.setup_failed(conn.error().display());
    auto loaded = core::load_turn_summary(**conn, conversation.id, in.mode);
    if (!loaded) return turn.setup_failed(loaded.error());
    summary = std::move(*loaded);
  }
  const core::HistoryStart start = core::select_history_start(rows, strategy, summary, stop_id);
  // A stored summary counts only if the chosen start relies on it and the strategy is
  // smart_summary. Otherwise the compression is not told of any current summary.
  const bool summary_used =
      summary && start.summary_applies && strategy == core::ContextStrategy::smart_summary;
  core::DocumentOptions documents;
  documents.reading_enabled = settings->document_attachment_reading_enabled;
  documents.context_window = *model ? (*model)->context_window : std::nullopt;
  auto history = core::build_history_messages(*root, rows, start.index, rows.size(), documents,
                                              in.user.id, stop_id);
  if (!history) return turn.setup_failed(history.error().display());

  TurnTools tools = collect_turn_tools(
      in.handles.services ? in.handles.services->tools.get() : nullptr, in.mcp_server_ids, *model);
  // Added before the token estimate below, so its definition counts against the budget. It also
  // works for a turn with no tool servers, where the list must be created first.
  if (memory.memory_tool) {
    if (!tools.tools) tools.tools.emplace();
    tools.tools->push_back(memory.memory_tool->definition);
  }
  const auto output_reserve = resolve_output_reserve(conversation, *model, *settings);
  const std::uint64_t tool_tokens = estimate_tool_tokens(tools.tools);
  // An unknown model passes no context window here; the output reserve and the tools are still
  // handed over.
  const auto budget = compute_input_budget(*model ? (*model)->context_window : std::nullopt,
                                           output_reserve, tool_tokens);

  // Settings, provider, key, conversation and documents root are copied, since several of them are
  // needed again for the task below. Only the history is moved, as nothing reads it afterwards.
  AutoCompressInput fit;
  fit.system_messages = prefix;
  fit.history = std::move(*history);
  fit.stored_messages = rows;
  fit.history_start = start.index;
  if (summary_used) fit.current_summary = summary->summary_text;
  fit.current_user_message_id = in.user.id;
  fit.stop_message_id = stop_id;
  fit.strategy = strategy;
  fit.input_budget = budget;
  fit.mode = in.mode;
  fit.conversation = conversation;
  fit.settings = *settings;
  fit.documents_root = *root;
  fit.documents = documents;
  fit.target.provider = *provider;
  fit.target.model_id = conversation.model_id;
  fit.target.key_id = key->id;
  fit.target.api_key = *secret;
  fit.target.use_max_completion_tokens =
      overrides ? overrides->use_max_completion_tokens : std::nullopt;
  fit.cancel = in.cancel;
  auto plan =
      auto_compress_context(db, in.state->master_key, *in.handles.registry, in.app, std::move(fit));
  // Three results are possible: a stop, a failure, or a plan, which may itself still exceed the
  // budget and is checked next.
  if (!plan) {
    if (plan.error().cancelled) return turn.stopped_during_compression();
    return turn.setup_failed(plan.error().text);
  }
  if (plan->budget_exceeded) {
    std::string text = fmt::format(
        "Context still exceeds the {} input budget after applying {}: required {} tokens",
        policy.budget_subject, context_strategy_debug_name(strategy), plan->tokens_after);
    // The other timings return the failure as an error. With before_retrieval the reply is already
    // a visible row, so the error is put there, the run is finished and the caller gets a finished
    // handle.
    if (policy.reply_row != ReplyRowTiming::before_retrieval) return turn.setup_failed(text);
    // A model target reports the failure on its reply and ends that reply.
    std::string reported = report_setup_failure(turn.row, in.stream, std::move(text));
    finish_conversation_run_and_notify(in.app, in.run);
    return finished_reply_handle(in.stream_id, in.reply_id,
                                 {ReplyCompletionKind::failed, std::move(reported)});
  }
  if (plan->omitted_count > 0) {
    base::log::warn(kTurnPreparationLogTarget,
                    "Provider context excludes earlier messages conversation_id={} strategy={} "
                    "raw_tokens={} sent_tokens={} excluded_message_count={} exclusion_reason={}",
                    conversation.id, context_strategy_debug_name(strategy), plan->tokens_before,
                    plan->tokens_after, plan->omitted_count, plan->reason.value_or("none"));
  }
  std::vector<core::ChatMessage> messages = std::move(plan->messages);
  // Counted before the roles are rewritten. With system, system, user the count is 2; after the
  // rewriting below, no leading system message would be left to count.
  const std::uint64_t fixed = leading_system_count(messages);
  // The instructions are kept and sent as user messages, in the same places, to a model that takes
  // no system role.
  if (no_system_role) {
    for (auto& m : messages) {
      if (m.role == "system") m.role = "user";
    }
  }
  if (target_log) {
    base::log::info(kTurnPreparationLogTarget,
                    "{} spawning stream: model={} total_messages={} has_system_prompt={}",
                    policy.log_prefix, conversation.model_id, messages.size(),
                    !messages.empty() && messages.front().role == "system");
  }

  StreamTaskInput task;
  task.app = in.app;
  task.state = in.state;
  task.registry = in.handles.registry;
  task.services = in.handles.services;
  task.journal = in.handles.journal;
  task.settings = *settings;
  task.provider = *provider;
  task.model_metadata = *model;
  task.request_context =
      providers::build_provider_request_context(*provider, *secret, key->id, *settings);
  task.conversation_id = conversation.id;
  task.message_id = in.reply_id;
  task.stream_id = in.stream_id;
  task.model_id = conversation.model_id;
  task.parent_message_id = in.user.id;
  task.user_text = in.user.content;
  // Carries the given prefix together with the retrieval blocks, so the task continues from the
  // text that precedes the model's answer.
  task.content_prefix = turn.reply_content;
  task.created_at = turn.row_created_at();
  task.version_index = in.version_index;
  // Both other timings have written the row by now; only with by_task does the task have to create
  // it.
  task.skip_placeholder = policy.reply_row != ReplyRowTiming::by_task;
  task.placeholder_inactive = in.companion;
  task.generate_title = first_exchange;
  task.messages = std::move(messages);
  task.context_budget = budget;
  task.fixed_message_count = fixed;
  task.context_strategy = strategy;
  task.enabled_mcp_server_ids = tools.server_ids;
  task.tools = tools.tools;
  // Bound only when the memory tool was offered above, so the definition in the tools and its
  // binding go together.
  if (memory.memory_tool) task.memory_binding = memory;
  task.thinking_budget = in.thinking_budget;
  task.thinking_level = in.thinking_level;
  if (overrides) {
    task.reasoning_profile = overrides->reasoning_profile;
    task.thinking_param_style = overrides->thinking_param_style;
    task.use_max_completion_tokens = overrides->use_max_completion_tokens;
  }
  // Moved only here because conversation refers to the value inside turn, and the ids and the
  // creation time above are still read from it.
  task.conversation = std::move(conversation);
  task.cancel = in.cancel;
  // From here the task owns both registrations and is responsible for ending them; the helpers of
  // turn must not be called any more.
  task.stream_registration = std::move(in.stream);
  task.run_registration = std::move(in.run);
  return spawn_stream_task(*in.handles.runner, std::move(task));
}

}  // namespace tarsk::app
