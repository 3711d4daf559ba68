/*
 * Runs one assistant reply from its placeholder row to its stored end. A runner task gets the
 * moved input and a promise, and a single Reply object holds what the steps share: the list sent
 * to the model, the visible text and the failure. Model calls alternate with tool steps until a
 * call asks for no tool, something fails, the user cancels or the iteration limit is passed. The
 * ending then stores media, row and count, resolves the promise and emits the closing events, in
 * that order. The free functions at the end execute tools and store replies that end without a
 * stream.
 */
#include "app/commands/turns/reply_stream_task.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "app/commands/turns/stream_consumption.hpp"
#include "app/commands/turns/titles.hpp"
#include "app/state/background_task_slot.hpp"
#include "base/json/parse.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/context/chat_params.hpp"
#include "core/context/context_manager.hpp"
#include "core/entity/messages.hpp"
#include "core/inline_media_stream.hpp"
#include "core/mcp_client/tool_call.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/conversation/tool_execution_repo.hpp"
#include "core/repo/media/inline_media_migration.hpp"
#include "core/repo/media/inline_media_persistence.hpp"
#include "core/storage_paths.hpp"
#include "core/types/content_cleaning.hpp"
#include "providers/request_context.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;
using core::MessageRow;
constexpr std::string_view kReplyStreamTaskLogTarget = "tarsk_lib::commands::conversations";

// A null flag counts as not cancelled, so a reply may run without one.
bool reply_cancel_set(const CancelFlag& flag) { return flag && flag->load(); }

// Gives the name that error details show for a provider type: "xai" becomes "XAI". A key outside
// the table comes back as the same view, so the result must not outlive the key's text.
std::string_view provider_type_name(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"openai", "OpenAI"},
      {"openai_responses", "OpenAIResponses"},
      {"deepseek", "DeepSeek"},
      {"xai", "XAI"},
      {"glm", "GLM"},
      {"siliconflow", "SiliconFlow"},
      {"anthropic", "Anthropic"},
      {"gemini", "Gemini"},
      {"jina", "Jina"},
      {"cohere", "Cohere"},
      {"voyage", "Voyage"},
      {"bedrock", "Bedrock"},
      {"custom", "Custom"}};
  for (const auto& [k, name] : kNames) {
    if (k == key) return name;
  }
  return key;
}

// Sets the fields that the rows built here have in common. The row starts as complete and active;
// callers with a partial or hidden row must overwrite `status` and `is_active` themselves.
// `attachments` holds JSON text, so "none" is "[]" and not an empty string.
MessageRow base_row(std::string id, std::string conversation_id, std::string role,
                    std::string content, std::int64_t created_at) {
  MessageRow row;
  row.id = std::move(id);
  row.conversation_id = std::move(conversation_id);
  row.role = std::move(role);
  row.content = std::move(content);
  row.attachments = "[]";
  row.created_at = created_at;
  row.status = "complete";
  row.is_active = 1;
  return row;
}

// Inserts on a connection of its own, outside the transactions used elsewhere here. Failures go
// back to the caller: the placeholder logs them, while the rows of a tool step do without them so
// that the reply can go on.
core::Result<void> insert_row(const core::DbPool& db, const MessageRow& row) {
  auto conn = TRY(db.acquire());
  auto active = core::entity::Active<MessageRow>::unchanged(row);
  active.set_all();
  TRY(core::entity::insert(*conn, active));
  return {};
}

// Builds the stored form of the calls, with inline image data masked in each text. `arguments`
// stays a string that holds JSON, as the model sent it, and is not parsed into an object. The
// calls handed back to the model in run_tool_step are the unmasked originals.
Json tool_calls_to_json(const std::vector<core::ToolCall>& calls) {
  Json out = Json::array();
  for (const auto& call : calls) {
    Json function = Json::object();
    function["name"] = core::redact_inline_image_data(call.function.name);
    function["arguments"] = core::redact_inline_image_data(call.function.arguments);
    Json j = Json::object();
    j["id"] = core::redact_inline_image_data(call.id);
    j["type"] = core::redact_inline_image_data(call.type);
    j["function"] = std::move(function);
    out.push_back(std::move(j));
  }
  return out;
}

// A model may send empty or malformed arguments. Whatever does not parse to a JSON object, such as
// "" or "[1,2]", becomes {}, so the tool is still called and can answer about the missing
// arguments itself.
Json arguments_object(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// How long, and with what longest wait between tries, the failed end of a
// reply that could not be stored is tried again.
constexpr std::chrono::minutes kFailedEndRetryTime{10};
constexpr std::chrono::seconds kFailedEndRetryWait{30};

// The state of one reply while its task runs.
struct Reply {
  Reply(StreamTaskInput input, std::promise<ReplyCompletion> done)
      : in(std::move(input)), completion(std::move(done)) {}

  StreamTaskInput in;
  // Must be set exactly once: a second set_value throws, and a promise destroyed unset leaves the
  // waiting side with a broken_promise error. finalise and early_end each set it, and run reaches
  // only one of them.
  std::promise<ReplyCompletion> completion;
  ReplyIdentity id;
  // Replaced in run by the user's setting, held in 1..100.
  std::uint32_t iteration_limit = 100;
  std::uint32_t iteration = 0;
  // What the next model call receives. It starts as a copy of the turn's messages, grows by each
  // tool step and is replaced by the context strategy's result before each call.
  std::vector<core::ChatMessage> working;
  // The visible text produced by this task: model text and tool blocks of the iterations so far.
  // `in.content_prefix` is not part of it and has to be added wherever the whole row text is
  // needed.
  std::string content;
  std::optional<core::TokenUsage> usage;
  std::optional<double> tokens_per_second;
  std::optional<std::uint64_t> first_token_latency_ms;
  // Images collected over the iterations. finalise stores them with the text, or drops them when
  // the reply failed or was cancelled.
  std::vector<core::StagedInlineImage> staged;
  std::optional<StreamFailure> failure;
  std::optional<std::string> tool_calls_json;
  core::ChatParams params;
  // What no failure text may show: the key's texts and the header values.
  std::vector<std::string> secrets;
  // Requested when the program stops.
  std::stop_token stop;

  const core::DbPool& db() const { return in.state->db; }

  void emit_content(const std::string& piece) {
    core::ChatStreamChunk chunk;
    chunk.content = piece;
    emit_chat_stream_chunk(in.app, chunk_event(id, std::move(chunk)));
  }

  // Empty when there is no tool service or no enabled server offers the tool; the tool block then
  // names its server "unknown".
  std::optional<core::McpServer> find_server(std::string_view tool) const {
    if (!in.services || !in.services->tools) return std::nullopt;
    return in.services->tools->find_tool_server(tool, in.enabled_mcp_server_ids);
  }

  // Creates the row that the later steps update by its id. A failed insert is only logged and the
  // reply still streams; update_reply_row then finds no row, and finalise treats the end as not
  // stored.
  void insert_placeholder() {
    MessageRow row = base_row(in.message_id, in.conversation_id, "assistant", in.content_prefix,
                              in.created_at.value_or(base::time::now_unix_seconds()));
    row.provider_id = in.provider.id;
    row.model_id = in.model_id;
    row.parent_message_id = in.parent_message_id;
    row.version_index = in.version_index;
    row.is_active = in.placeholder_inactive ? 0 : 1;
    row.status = "partial";
    if (auto inserted = insert_row(db(), row); !inserted) {
      base::log::error(kReplyStreamTaskLogTarget,
                       "Failed to create placeholder assistant message: {}",
                       inserted.error().display());
    }
  }

  // What the reply has streamed so far, kept in its partial row: the text
  // of the earlier iterations and tool steps, then this iteration's. False
  // when another writer holds the database: the reply goes on and the text
  // is stored at a later piece.
  bool store_snapshot(std::string_view stored) {
    // Only a busy database gives false. A missing connection or a failed write counts as dealt
    // with: a lost snapshot costs little, because each one carries the whole text so far and
    // finalise writes the end anyway.
    auto conn = db().acquire();
    if (!conn) return true;
    std::string text = in.content_prefix;
    text += content;
    text += stored;
    auto written = core::store_partial_reply_content(**conn, in.message_id, text);
    if (!written) {
      base::log::warn(kReplyStreamTaskLogTarget, "Failed to store the streamed reply so far: {}",
                      written.error().display());
      return true;
    }
    return *written != core::PartialReplyStore::busy;
  }

  // The tool-call step of one iteration.
  void run_tool_step(const std::string& iteration_content,
                     const std::vector<core::ToolCall>& calls) {
    // Meant for the hidden step row below. iterate clears it once a call asks for no tools, and
    // finalise on failure or cancel, so the reply's own row ends without it.
    tool_calls_json = base::json::compact(tool_calls_to_json(calls));
    core::ChatMessage assistant;
    assistant.role = "assistant";
    // The model gets its earlier answer back with the thinking split from the text, while the step
    // row keeps the iteration's text whole.
    assistant.content = core::strip_think_blocks(iteration_content);
    assistant.reasoning_content = core::extract_think_text(iteration_content);
    assistant.tool_calls = calls;
    working.push_back(std::move(assistant));

    // The rows of a tool step are kept apart from the reply versions by version_index -1 and
    // is_active 0. This row hangs on the reply's own parent, and the tool results below hang on
    // this row.
    MessageRow step = base_row(core::new_uuid(), in.conversation_id, "assistant", iteration_content,
                               base::time::now_unix_seconds());
    step.provider_id = in.provider.id;
    step.model_id = in.model_id;
    step.parent_message_id = in.parent_message_id;
    step.version_index = -1;
    step.is_active = 0;
    step.tool_calls_json = tool_calls_json;
    (void)insert_row(db(), step);

    for (const auto& call : calls) {
      // Leaving here can leave calls without an answer in `working`. That list is not sent to the
      // model, because iterate checks the flag again before its next call.
      if (reply_cancel_set(in.cancel)) break;
      const auto server = find_server(call.function.name);
      Json header = Json::object();
      header["name"] = core::redact_inline_image_data(server ? server->name : "unknown");
      header["tool"] = core::redact_inline_image_data(call.function.name);
      header["id"] = core::redact_inline_image_data(call.id);
      header["arguments"] = core::redact_inline_image_data(call.function.arguments);
      // A tool call appears in the reply as a fenced block: a ":::mcp" line with the header as
      // compact JSON, the result, then ":::". JSON escapes line breaks inside strings, so the
      // header stays on one line even when the arguments span several. The opening is emitted
      // before the tool runs, so a reader sees the call while it is still working.
      const std::string opening = "\n\n:::mcp " + base::json::compact(header) + "\n";
      content += opening;
      emit_content(opening);

      // The execution record is optional: if it cannot be created, the id stays empty, the outcome
      // is not recorded and the tool runs all the same. Each connection lives only inside its
      // `if`, so none is held by this step while a slow tool runs.
      std::optional<std::string> execution_id;
      if (auto conn = db().acquire()) {
        auto created = core::create_tool_execution(
            **conn, in.conversation_id, in.message_id, server ? server->id : std::string(),
            call.function.name, call.function.arguments, std::nullopt);
        if (created) execution_id = created->id;
      }
      const auto [result, is_error] = execute_call(call);
      if (execution_id) {
        if (auto conn = db().acquire()) {
          (void)core::update_tool_execution(
              **conn, *execution_id, is_error ? "failed" : "success", result,
              is_error ? std::optional<std::string_view>(result) : std::nullopt);
        }
      }
      // Only the visible text is masked here; the execution record, the tool row and the model's
      // answer take `result` as it came from execute_call.
      const std::string closing = core::redact_inline_image_data(result) + "\n:::\n\n";
      content += closing;
      emit_content(closing);

      MessageRow tool = base_row(core::new_uuid(), in.conversation_id, "tool", result,
                                 base::time::now_unix_seconds());
      tool.parent_message_id = step.id;
      tool.version_index = -1;
      tool.is_active = 0;
      tool.tool_call_id = core::redact_inline_image_data(call.id);
      (void)insert_row(db(), tool);

      core::ChatMessage answer;
      answer.role = "tool";
      answer.content = result;
      // Has to be the unmasked id, equal to the one in the assistant message's `tool_calls`,
      // because providers match an answer to its call by it.
      answer.tool_call_id = call.id;
      working.push_back(std::move(answer));
    }
  }

  // Without turn services an empty set stands in, so the call ends in an error text the model can
  // read instead of a null dereference.
  std::pair<std::string, bool> execute_call(const core::ToolCall& call) {
    static const TurnServices kNone;
    auto result = execute_tool_call(in.services ? *in.services : kNone, in.enabled_mcp_server_ids,
                                    in.memory_binding, in.cancel, call);
    return {std::move(result.text), result.is_error};
  }

  // True when the loop goes on with a tool-call step.
  void iterate(const providers::ProviderAdapter& adapter) {
    for (;;) {
      ++iteration;
      // With a limit of 3, iterations 1 to 3 call the model. If the third still asks for tools,
      // they are run and the reply then fails here at iteration 4.
      if (iteration > iteration_limit) {
        base::log::warn(kReplyStreamTaskLogTarget, "Tool call loop exceeded max iterations ({})",
                        iteration_limit);
        failure = make_stream_failure(
            id, fmt::format("MCP tool loop exceeded {} iterations", iteration_limit),
            "tool_loop_exceeded");
        return;
      }
      // Returns without setting a failure; finalise reads the flag itself and stores the reply as
      // cancelled.
      if (reply_cancel_set(in.cancel)) {
        base::log::info(kReplyStreamTaskLogTarget,
                        "[spawn_stream_task] Cancelled by user before iteration {}", iteration);
        return;
      }
      // The strategy gets the leading fixed messages apart from the rest. It runs before each call
      // because tool results keep growing the list. std::min keeps the split in range: a count of
      // 5 with 3 messages gives 3 fixed and an empty rest, where first(5) on a span of 3 would be
      // undefined behaviour.
      const std::size_t fixed = std::min<std::size_t>(in.fixed_message_count, working.size());
      auto plan = core::apply_context_strategy(std::span(working).first(fixed),
                                               std::span(working).subspan(fixed), std::nullopt,
                                               in.context_strategy, in.context_budget);
      if (!plan) {
        failure = make_stream_failure(id, plan.error().display(), "context_budget_exceeded");
        return;
      }
      if (plan->budget_exceeded) {
        failure = make_stream_failure(
            id,
            fmt::format("Context exceeds the model input budget during tool iteration {}: "
                        "required {} tokens",
                        iteration, plan->tokens_after),
            "context_budget_exceeded");
        return;
      }
      // The spans above point into `working`, so it may be replaced only after the plan has been
      // built. Messages left out here are gone for the later iterations too.
      working = std::move(plan->messages);
      if (plan->omitted_count > 0) {
        base::log::warn(kReplyStreamTaskLogTarget,
                        "Tool iteration context excludes earlier messages conversation_id={} "
                        "iteration={} strategy={} excluded_message_count={}",
                        in.conversation_id, iteration, static_cast<int>(in.context_strategy),
                        plan->omitted_count);
      }

      core::ChatRequest request;
      request.model = in.model_id;
      request.messages = working;
      request.temperature = params.temperature;
      request.top_p = params.top_p;
      request.max_tokens = params.max_tokens;
      request.stream = true;
      request.tools = in.tools;
      request.thinking_budget = in.thinking_budget;
      request.thinking_level = in.thinking_level;
      request.reasoning_profile = in.reasoning_profile;
      request.thinking_param_style = in.thinking_param_style;
      request.use_max_completion_tokens = in.use_max_completion_tokens;
      if (in.model_metadata && in.model_metadata->param_overrides &&
          in.model_metadata->param_overrides->extra_body) {
        request.extra_body = in.model_metadata->param_overrides->extra_body;
      }
      providers::ChunkStream stream = adapter.chat_stream(in.request_context, std::move(request));

      ConsumeStreamInput consume;
      consume.app = in.app;
      consume.state = in.state;
      consume.id = id;
      consume.cancel = in.cancel;
      const auto& s = in.settings;
      // A setting that is not above 0 leaves the timeout at the default of ConsumeStreamInput. The
      // idle timeout follows the same rule.
      if (s.chat_stream_first_packet_timeout_secs > 0) {
        consume.first_packet_timeout =
            std::chrono::seconds(s.chat_stream_first_packet_timeout_secs);
      }
      if (s.chat_stream_idle_timeout_secs > 0) {
        consume.idle_timeout = std::chrono::seconds(s.chat_stream_idle_timeout_secs);
      }
      // Thinking counts as switched off at a budget of exactly 0 or a level of "none" or "off".
      // Leaving both unset does not count, so reasoning from models that think by default is kept.
      consume.strip_reasoning =
          (in.thinking_budget && *in.thinking_budget == 0) ||
          (in.thinking_level && (*in.thinking_level == "none" || *in.thinking_level == "off"));
      consume.secrets = secrets;
      consume.staging_dir = in.staging_dir;
      consume.snapshot = [this](std::string_view stored) { return store_snapshot(stored); };
      // The bound holds for the reply as a whole, so each call gets what is left of it: a 10 MiB
      // prefix and 20 MiB of earlier text and tool blocks leave 34 of the 64 MiB. The comparison
      // matters because the subtraction is unsigned: past the bound it would wrap round to a huge
      // allowance instead of 0.
      const std::size_t used = in.content_prefix.size() + content.size();
      consume.max_text_bytes = used < kMaxReplyTextBytes ? kMaxReplyTextBytes - used : 0;
      ConsumedStream consumed = consume_stream(stream, consume);

      const std::string iteration_content = consumed.content;
      // The text and figures are taken over before the failure is looked at, so a stream that
      // breaks halfway keeps what it had delivered.
      content += consumed.content;
      for (auto& image : consumed.staged_images) staged.push_back(std::move(image));
      // Usage is overwritten, not summed: after three calls the row holds the token counts of the
      // last call that reported any. Tokens per second works the same way, while the first-token
      // latency keeps the earliest value, the wait the user saw.
      if (consumed.usage) usage = consumed.usage;
      if (!first_token_latency_ms && consumed.first_token_latency_ms) {
        first_token_latency_ms = consumed.first_token_latency_ms;
      }
      if (consumed.tokens_per_second) tokens_per_second = consumed.tokens_per_second;
      if (consumed.failure) {
        failure = std::move(consumed.failure);
        return;
      }
      if (consumed.tool_calls && !consumed.tool_calls->empty()) {
        run_tool_step(iteration_content, *consumed.tool_calls);
        continue;
      }
      tool_calls_json.reset();
      return;
    }
  }

  // Ends each reply that got as far as iterate. The row is written before the promise is resolved
  // and the events go out, so whoever reacts to either reads the final state. The retry of a
  // failed store can take ten minutes and therefore comes last.
  void finalise() {
    // Read once, so that a cancel arriving during the steps below cannot make the stored status
    // and the reported outcome disagree. A failure takes precedence over a cancel.
    const bool cancelled = reply_cancel_set(in.cancel);
    const bool failed = failure.has_value();
    std::string status = failed ? "error" : (cancelled ? "partial" : "complete");
    // A long reply is moved, not copied, on its way to the store: only the
    // excerpt a title reads is kept apart.
    std::string reply_content = std::move(content);
    // A moved-from string has an unspecified value; this makes it empty again.
    content = std::string();
    // With no text from this task, the error and the request details become the reply. Otherwise
    // the text is kept and the error follows it after the stream-error marker. The prefix plays no
    // part in this choice, as it is added further down.
    if (failed) {
      reply_content =
          reply_content.empty()
              ? error_details_text(failure->message, in.provider, in.request_context, in.model_id)
              : core::append_stream_error_marker(reply_content, failure->message);
    }
    std::string title_excerpt;
    // Taken before the prefix goes in front, so the title reads only what this task produced, at
    // most 2000 code points of it.
    if (in.generate_title) title_excerpt = base::unicode::first_code_points(reply_content, 2000);
    if (failed || cancelled) tool_calls_json.reset();
    std::string final_content = std::move(reply_content);
    if (!in.content_prefix.empty()) final_content.insert(0, in.content_prefix);
    // The images of an unfinished reply are not stored, so media still pending in its text is
    // marked as failed instead of waiting for images that will not come.
    if (failed || cancelled) {
      staged.clear();
      final_content = core::mark_failed_pending_media(final_content);
    }

    std::optional<std::string> media_error;
    std::vector<std::string> persistence_errors;
    {
      auto root = core::documents_root();
      // The final text reaches the row through this step, even for a reply without images:
      // update_reply_row sets the status and figures but not the content.
      core::Result<core::Message> stored = std::unexpected(core::CoreError::io("no connection"));
      if (!root) {
        stored = std::unexpected(root.error());
      } else if (auto conn = db().acquire(); !conn) {
        stored = std::unexpected(conn.error());
      } else if (!staged.empty()) {
        stored =
            core::persist_staged_inline_media(**conn, *root, in.message_id, final_content, staged);
      } else {
        stored =
            core::persist_inline_media_for_message(**conn, *root, in.message_id, final_content);
      }
      if (!stored) {
        base::log::error(kReplyStreamTaskLogTarget,
                         "Failed to materialize assistant inline media; original message content "
                         "was preserved message_id={} error={}",
                         in.message_id, stored.error().display());
        // The next start's scan tries the move again.
        if (auto conn = db().acquire()) (void)core::drop_inline_media_scan_mark(**conn);
        // A reply that streamed well still ends as an error when its media could not be stored.
        status = "error";
        media_error = stored.error().display();
      }
    }
    staged.clear();

    if (auto updated = update_reply_row(status); !updated) {
      base::log::error(kReplyStreamTaskLogTarget, "Failed to update assistant message: {}",
                       updated.error());
      persistence_errors.push_back("Failed to persist assistant message: " + updated.error());
    }
    // Taken before the count is tried, because a failed count adds to the same list. `row_stored`
    // thus speaks of the row alone, and only a row that could not be written is tried again later.
    const bool row_stored = persistence_errors.empty();
    bool count_stored = false;
    {
      auto conn = db().acquire();
      core::Result<std::int64_t> counted = std::unexpected(core::CoreError::io("no connection"));
      if (conn) {
        counted = core::increment_message_count(**conn, in.conversation_id);
      } else {
        counted = std::unexpected(conn.error());
      }
      if (!counted) {
        base::log::error(kReplyStreamTaskLogTarget, "Failed to increment message count: {}",
                         counted.error().display());
        persistence_errors.push_back("Failed to persist assistant message count: " +
                                     counted.error().display());
      } else {
        count_stored = true;
      }
    }
    std::string persistence_error;
    for (const auto& e : persistence_errors)
      persistence_error += (persistence_error.empty() ? "" : "; ") + e;
    // A reply whose end could not be stored (a full disk) still says
    // "partial": it is stored as failed with the storage error once there is
    // room again (see store_failed_end_later), or at the next start.
    std::optional<std::string> unstored_end;
    if (!row_stored) {
      // This copy is what the later retry writes, so it must be made before `final_content` is
      // emptied. The journal also notes whether the count went through, so that a repair does not
      // count the message twice.
      unstored_end = core::append_stream_error_marker(final_content, persistence_error);
      if (in.journal) {
        in.journal->keep_failed(in.message_id,
                                count_stored ? ReplyCount::counted : ReplyCount::uncounted,
                                persistence_error);
      }
    } else if (in.journal) {
      in.journal->remove(in.message_id);
    }
    final_content = std::string();

    // One failure is reported, by precedence: row or count not stored, then media, then the
    // stream's own error. When storing fails, its text thus replaces the stream's in the events.
    std::optional<StreamFailure> final_failure;
    if (!persistence_errors.empty()) {
      final_failure = make_stream_failure(id, persistence_error, "message_persistence_error");
    } else if (media_error) {
      final_failure = make_stream_failure(id, "Failed to store generated image: " + *media_error,
                                          "media_persistence_error");
    } else if (failed) {
      final_failure = failure;
    }
    const ChatStreamOutcome outcome =
        final_failure ? ChatStreamOutcome::error
                      : (cancelled ? ChatStreamOutcome::cancelled : ChatStreamOutcome::complete);
    const ChatStreamTerminal terminal = ChatStreamTerminal::make(
        in.conversation_id, in.message_id, in.stream_id, outcome,
        final_failure ? std::optional<std::string>(final_failure->message) : std::nullopt);

    // The stream is unregistered before the promise and the events wake anyone, so that code
    // starting the next reply in response does not meet this one still registered.
    in.stream_registration.release();
    if (final_failure) {
      completion.set_value({ReplyCompletionKind::failed, final_failure->message});
    } else {
      completion.set_value(
          {cancelled ? ReplyCompletionKind::cancelled : ReplyCompletionKind::completed, {}});
    }
    // A cancelled reply gets neither an error event nor a closing chunk; the terminal event below
    // is its only sign of the end.
    if (final_failure) {
      emit_chat_stream_error(in.app, *final_failure);
    } else if (!cancelled) {
      core::ChatStreamChunk closing;
      closing.done = true;
      closing.is_final = true;
      closing.usage = usage;
      emit_chat_stream_chunk(in.app, chunk_event(id, std::move(closing)));
    }
    emit_chat_stream_terminal(in.app, terminal);
    finish_conversation_run_and_notify(in.app, in.run_registration);

    // Comes after the terminal event, so that making a title does not hold back the end of the
    // reply.
    if (in.generate_title && in.settings.auto_generate_title && in.registry) {
      TitleInput title;
      title.user_text = in.user_text;
      title.assistant_text = std::move(title_excerpt);
      title.model_id = in.model_id;
      title.provider = in.provider;
      title.context = in.request_context;
      title.settings = in.settings;
      run_automatic_title(db(), in.state->master_key, *in.registry, in.app, in.conversation_id,
                          title);
    }
    if (unstored_end) store_failed_end_later(*unstored_end, count_stored);
  }

  // Stores the failed end of a reply whose row could not be written: the
  // status "error" and `content` (the reply with the storage error after the
  // stream-error marker), and its count unless `counted`; tried again with
  // waits growing to kFailedEndRetryWait for kFailedEndRetryTime, or until the
  // program stops (the journal then leaves it to the next start).
  void store_failed_end_later(const std::string& content, bool counted) {
    // The steady clock keeps the ten minutes right when the system time is changed.
    const auto give_up = std::chrono::steady_clock::now() + kFailedEndRetryTime;
    std::chrono::seconds wait{1};
    while (std::chrono::steady_clock::now() < give_up) {
      // The wait comes before the first try, since a store has only just failed. The waits run 1,
      // 2, 4, 8 and 16 seconds, then 30 each time, because doubling 16 gives 32 and the cap
      // applies.
      if (wait_for_stop(stop, wait)) return;
      if (store_failed_end(content, counted)) {
        // Removed only once the end is stored. When the time runs out or the program stops, the
        // entry stays and the next start can finish the job.
        if (in.journal) in.journal->remove(in.message_id);
        return;
      }
      wait = std::min(wait * 2, kFailedEndRetryWait);
    }
  }

  // Writes the error text and the count in one transaction. If the count fails, the text is rolled
  // back as well, so the next try starts afresh and neither half is applied twice. A count that is
  // already stored is skipped. A failed commit also gives false and leads to another try.
  bool store_failed_end(const std::string& content, bool counted) {
    auto conn = db().acquire();
    if (!conn) return false;
    auto tx = base::sqlite::Transaction::begin_immediate(**conn);
    if (!tx) return false;
    const bool stored =
        core::store_message_error(**conn, in.message_id, content).has_value() &&
        (counted || core::increment_message_count(**conn, in.conversation_id).has_value());
    if (!stored) {
      (void)tx->rollback();
      return false;
    }
    return tx->commit().has_value();
  }

  // Writes the reply's status and figures to its existing row. A row that is gone, for example
  // because the message was deleted meanwhile, is an error and is not inserted again.
  std::expected<void, std::string> update_reply_row(const std::string& status) {
    auto conn = db().acquire();
    if (!conn) return std::unexpected(conn.error().display());
    auto row = core::entity::find_by_id<MessageRow>(**conn, in.message_id);
    if (!row) return std::unexpected(core::CoreError(row.error()).display());
    if (!*row) {
      return std::unexpected(
          core::CoreError::not_found(fmt::format("Message {}", in.message_id)).display());
    }
    auto active = core::entity::Active<MessageRow>::unchanged(std::move(**row));
    // Without reported usage these stay empty, so the row says "unknown" and not 0 tokens.
    std::optional<std::int64_t> completion_tokens, prompt_tokens;
    if (usage) {
      completion_tokens = usage->completion_tokens;
      prompt_tokens = usage->prompt_tokens;
    }
    // `token_count` repeats the completion tokens. `thinking` is cleared because the reasoning
    // stays inside the content as think blocks, which run_tool_step takes apart when it needs
    // them.
    active.set(&MessageRow::token_count, completion_tokens)
        .set(&MessageRow::prompt_tokens, prompt_tokens)
        .set(&MessageRow::completion_tokens, completion_tokens)
        .set(&MessageRow::thinking, std::optional<std::string>())
        .set(&MessageRow::tool_calls_json, tool_calls_json)
        .set(&MessageRow::status, status)
        .set(&MessageRow::tokens_per_second, tokens_per_second)
        .set(&MessageRow::first_token_latency_ms,
             first_token_latency_ms
                 ? std::optional<std::int64_t>(static_cast<std::int64_t>(*first_token_latency_ms))
                 : std::nullopt);
    auto updated = core::entity::update(**conn, active);
    if (!updated) return std::unexpected(core::CoreError(updated.error()).display());
    return {};
  }

  // The short ending for a provider type without an adapter: no model is called, and the error
  // text becomes the message's content. persist_terminal_error adds to the conversation's count
  // itself. If storing fails, its error is appended after "; " and the kind changes, so the event
  // tells of both.
  void early_end(std::string_view key) {
    std::string message = fmt::format("Unsupported provider type: {}", key);
    std::string kind = "provider_error";
    if (auto stored = persist_terminal_error(db(), in.conversation_id, in.message_id, message);
        !stored) {
      message += "; " + stored.error();
      kind = "message_persistence_error";
    }
    if (in.journal) in.journal->remove(in.message_id);
    const StreamFailure failed = make_stream_failure(id, message, kind);
    const auto terminal = ChatStreamTerminal::make(in.conversation_id, in.message_id, in.stream_id,
                                                   ChatStreamOutcome::error, message);
    in.stream_registration.release();
    completion.set_value({ReplyCompletionKind::failed, message});
    emit_chat_stream_error(in.app, failed);
    emit_chat_stream_terminal(in.app, terminal);
  }

  void run() {
    // Has to come first: the chunks and failures built in the later steps carry this identity.
    id =
        ReplyIdentity{in.conversation_id, in.message_id, in.stream_id, in.model_id, in.provider.id};
    params = core::clamp_output_tokens(
        in.conversation.temperature, in.conversation.top_p, in.conversation.max_tokens,
        in.model_metadata ? in.model_metadata->max_output_tokens : std::nullopt, in.settings,
        in.model_metadata ? in.model_metadata->param_overrides : std::nullopt,
        in.model_metadata && in.model_metadata->param_overrides
            ? in.model_metadata->param_overrides->force_max_tokens
            : std::nullopt);
    // A setting of 0 becomes 1, so that at least one model call is made, and 500 becomes 100.
    iteration_limit = std::clamp<std::uint32_t>(in.settings.mcp_tool_loop_max_iterations, 1, 100);
    secrets = providers::call_secret_texts(in.provider.provider_type, in.request_context);
    working = in.messages;
    // With skip_placeholder the row must already exist under `in.message_id`, since finalise only
    // updates it.
    if (!in.skip_placeholder) insert_placeholder();
    // The entry marks a reply that has not ended yet. It starts as uncounted because the
    // conversation's count is raised only at the end.
    if (in.journal) in.journal->add(in.message_id, ReplyCount::uncounted);

    const std::string key(in.provider.provider_type.as_str());
    // A missing registry is handled like an unknown provider type.
    const providers::ProviderAdapter* adapter = in.registry ? in.registry->get(key) : nullptr;
    if (adapter == nullptr) {
      early_end(key);
      return;
    }
    iterate(*adapter);
    finalise();
  }
};

}  // namespace

// Runs one tool call and returns failures as text with the error flag set. The model reads that
// text as the tool's answer and can react to it, so a failed tool does not end the reply.
ToolCallResult execute_tool_call(const TurnServices& services,
                                 const std::vector<std::string>& server_ids,
                                 const std::optional<MemoryContext>& memory,
                                 const CancelFlag& cancel, const core::ToolCall& call) {
  const std::string& name = call.function.name;
  // Tested before the server lookup, so a server's tool with this same name is not reached.
  if (name == kMemoryToolName) {
    if (!memory || !services.retrieval)
      return {"Error: Memory tool is not bound for this turn", true};
    auto answer =
        services.retrieval->execute_memory_tool(arguments_object(call.function.arguments), *memory);
    if (!answer) return {answer.error(), true};
    return {std::move(*answer), false};
  }
  const auto server =
      services.tools ? services.tools->find_tool_server(name, server_ids) : std::nullopt;
  if (!server) {
    return {fmt::format("Error: Tool '{}' not found on any enabled MCP server", name), true};
  }
  const Json arguments = arguments_object(call.function.arguments);
  const auto limit = tool_call_time_limit(*server);
  if (reply_cancel_set(cancel)) return {"Error: Tool execution cancelled", true};

  // The call gives up at its deadline, or once the watcher, which reads the
  // cancel flag every 100 ms, asks it to stop.
  std::stop_source stop;
  // Two stop signals are at work: `done` ends this watcher, `stop` ends the tool call. The lambda
  // refers to `stop` and `cancel`, so it must finish before they go. Being declared after `stop`,
  // the jthread is destroyed first, and its destructor stops and joins it even if the call throws.
  std::jthread watcher([&stop, &cancel](std::stop_token done) {
    while (!done.stop_requested()) {
      if (reply_cancel_set(cancel)) {
        stop.request_stop();
        return;
      }
      std::this_thread::sleep_for(kCancelPollInterval);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ToolCallOutcome outcome =
      services.tools->call_mcp_tool(*server, name, arguments, deadline, stop.get_token());
  // The watcher may be asleep, so the join can add up to one poll interval to each call.
  watcher.request_stop();
  watcher.join();
  // Output that arrived in spite of a cancel is kept. A failure or timeout after a cancel is
  // reported as cancelled, because breaking off the call may be what caused it.
  if (reply_cancel_set(cancel) && outcome.kind != ToolCallOutcome::Kind::Output) {
    return {"Error: Tool execution cancelled", true};
  }
  switch (outcome.kind) {
    case ToolCallOutcome::Kind::Output:
      // Shortened once here, so that the stored rows, the visible block and the model all start
      // from the same text.
      return {core::mcp::truncate_mcp_tool_output(std::move(outcome.text)), outcome.is_error};
    case ToolCallOutcome::Kind::Failed:
      return {"Error executing tool: " + outcome.text, true};
    case ToolCallOutcome::Kind::TimedOut:
      return {fmt::format("Error: Tool execution timed out after {}s", limit.count()), true};
    case ToolCallOutcome::Kind::Cancelled:
      break;
  }
  return {"Error: Tool execution cancelled", true};
}

// Describes the request next to the error, with base URL and path taken from the request context.
// A missing URL shows as "(not set)", and a provider named "Work" of type "xai" ends the text with
// "Provider: Work (XAI)".
std::string error_details_text(std::string_view message, const core::ProviderConfig& provider,
                               const providers::ProviderRequestContext& context,
                               std::string_view model_id) {
  return fmt::format("{}\n\nBase URL: {}\nAPI Path: {}\nModel: {}\nProvider: {} ({})", message,
                     context.base_url.value_or("(not set)"), context.api_path.value_or("(default)"),
                     model_id, provider.name, provider_type_name(provider.provider_type.as_str()));
}

// Runs the whole reply on the calling thread. The stop callback holds its own copy of the cancel
// flag because `input` is moved away below; if stop was requested already, it fires at once and
// the reply starts out cancelled. The inner block destroys the Reply before the memory is given
// back.
void run_reply_stream_task(StreamTaskInput input, std::promise<ReplyCompletion> completion,
                           std::stop_token stop) {
  // A runner that goes away asks the reply to stop, as the user would.
  std::stop_callback on_stop(stop, [cancel = input.cancel] {
    if (cancel) cancel->store(true);
  });
  {
    Reply reply(std::move(input), std::move(completion));
    reply.stop = stop;
    reply.run();
  }
  // What a long reply held goes back to the system once it is stored.
  base::release_free_memory();
}

// Starts the reply and returns at once. The handle copies the ids and takes the future before
// `input` and `promise` are moved. A promise can only be moved, so the pair sits behind a
// shared_ptr, which keeps the lambda copyable. The lambda may run only once, because it moves the
// pair's contents out.
ReplyStreamHandle spawn_stream_task(ReplyTaskRunner& runner, StreamTaskInput input) {
  std::promise<ReplyCompletion> promise;
  ReplyStreamHandle handle{input.stream_id, input.message_id, promise.get_future()};
  auto shared = std::make_shared<std::pair<StreamTaskInput, std::promise<ReplyCompletion>>>(
      std::move(input), std::move(promise));
  runner.spawn([shared](std::stop_token stop) {
    run_reply_stream_task(std::move(shared->first), std::move(shared->second), std::move(stop));
  });
  return handle;
}

// Wraps a reply that has already ended in the handle that callers of spawn_stream_task expect. The
// future is ready at once, and its value outlives the local promise.
ReplyStreamHandle finished_reply_handle(std::string stream_id, std::string message_id,
                                        ReplyCompletion completion) {
  std::promise<ReplyCompletion> promise;
  ReplyStreamHandle handle{std::move(stream_id), std::move(message_id), promise.get_future()};
  promise.set_value(std::move(completion));
  return handle;
}

// Turns an existing assistant message into a failed one. The checks on conversation and role come
// before the write, so a wrong id cannot overwrite a user's message or one from another
// conversation. The count is raised last; an error from it means the text is already stored.
std::expected<void, std::string> persist_terminal_error(const core::DbPool& db,
                                                        std::string_view conversation_id,
                                                        std::string_view message_id,
                                                        std::string_view content) {
  auto conn = db.acquire();
  if (!conn) {
    return std::unexpected("Failed to load terminal assistant message: " + conn.error().display());
  }
  auto message = core::get_message(**conn, message_id);
  if (!message) {
    return std::unexpected("Failed to load terminal assistant message: " +
                           message.error().display());
  }
  if (message->conversation_id != conversation_id ||
      message->role != core::MessageRole::assistant) {
    return std::unexpected(
        std::string("Terminal message is not an assistant message in this conversation"));
  }
  if (auto written = core::store_message_error(**conn, message_id, content); !written) {
    return std::unexpected("Failed to persist terminal assistant error: " +
                           written.error().display());
  }
  if (auto counted = core::increment_message_count(**conn, conversation_id); !counted) {
    return std::unexpected("Failed to persist assistant message count: " +
                           counted.error().display());
  }
  return {};
}

// Stores a cancelled reply as a new row, so its id must not be in use yet. Switching off the
// sibling versions, the insert and the count share one transaction: if any of them fails, the
// version that was active before stays active.
std::expected<void, std::string> persist_cancelled_assistant_message(const core::DbPool& db,
                                                                     const CancelledReply& reply) {
  auto conn = db.acquire();
  if (!conn) {
    return std::unexpected("Failed to begin cancelled stream persistence: " +
                           conn.error().display());
  }
  auto tx = base::sqlite::Transaction::begin_immediate(**conn);
  if (!tx) {
    return std::unexpected("Failed to begin cancelled stream persistence: " +
                           core::CoreError(tx.error()).display());
  }
  // Takes the error text ready-made, so the rollback cannot disturb the message it reports.
  const auto fail = [&](std::string text) -> std::expected<void, std::string> {
    (void)tx->rollback();
    return std::unexpected(std::move(text));
  };
  // Has to run before the insert: the new row has the same parent and would otherwise be switched
  // off with its siblings.
  if (reply.deactivate_siblings) {
    if (auto done =
            core::deactivate_reply_versions(**conn, reply.conversation_id, reply.parent_message_id);
        !done) {
      return fail("Failed to deactivate assistant versions: " + done.error().display());
    }
  }
  MessageRow row = base_row(reply.message_id, reply.conversation_id, "assistant", reply.content,
                            reply.created_at);
  row.provider_id = reply.provider_id;
  row.model_id = reply.model_id;
  row.parent_message_id = reply.parent_message_id;
  row.version_index = reply.version_index;
  row.is_active = reply.is_active ? 1 : 0;
  row.status = "partial";
  auto active = core::entity::Active<MessageRow>::unchanged(row);
  active.set_all();
  if (auto inserted = core::entity::insert(**conn, active); !inserted) {
    return fail("Failed to persist cancelled assistant message: " +
                core::CoreError(inserted.error()).display());
  }
  // Optional, so that a caller whose reply should not change the conversation's count can leave it
  // alone.
  if (reply.increment_count) {
    if (auto counted = core::increment_message_count(**conn, reply.conversation_id); !counted) {
      return fail("Failed to persist assistant message count: " + counted.error().display());
    }
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected("Failed to commit cancelled stream persistence: " +
                           core::CoreError(committed.error()).display());
  }
  return {};
}

}  // namespace tarsk::app
