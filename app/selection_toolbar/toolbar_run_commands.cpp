/*
 * Starts toolbar tool runs for three commands: a new execution, a follow-up and a regeneration.
 * Each command reads its arguments, raises the controller's interaction flag, checks the request,
 * installs a run under the state lock and hands it to the executor once the lock is released.
 * Settings and models are resolved between two holds of that lock, so what was checked under the
 * first is checked again under the second. A refusal after the flag went up must lower it; a
 * successful start leaves it up. The rest reads the command options and builds the message list
 * from the conversation.
 */
#include "app/selection_toolbar/toolbar_run_commands.hpp"

#include <functional>
#include <utility>

#include "app/selection_toolbar/selection_controller.hpp"
#include "app/selection_toolbar/toolbar_executor.hpp"
#include "app/selection_toolbar/toolbar_model.hpp"
#include "app/selection_toolbar/toolbar_prompt.hpp"
#include "app/state/app_state.hpp"
#include "base/json/read.hpp"
#include "base/unicode.hpp"
#include "core/error.hpp"
#include "core/repo/settings_store.hpp"
#include "core/types/settings/selection_toolbar_validation.hpp"

namespace tarsk::app {

namespace {

using Controller = SelectionToolbarController;
namespace json = base::json;

constexpr std::string_view kToolUnavailable =
    "The requested selection toolbar AI tool is unavailable";
constexpr std::string_view kSelectionInactive = "Selection is no longer active";
constexpr std::string_view kStillRunning = "Selection toolbar generation is still running";
constexpr std::string_view kNoConversation = "There is no active selection toolbar conversation";
constexpr std::string_view kConversationChanged = "The selection toolbar conversation changed";
constexpr std::string_view kNothingToFollowUp =
    "There is no completed selection toolbar answer to follow up";
constexpr std::string_view kNothingToRegenerate =
    "There is no selection toolbar answer to regenerate";
constexpr std::string_view kOnlyLatest =
    "Only the latest selection toolbar answer can be regenerated";

using Checked = std::expected<void, std::string>;

// Blank text becomes none, so callers need to test only for presence.
std::optional<std::string> trimmed_or_none(std::string_view text) {
  const std::string_view trimmed = base::unicode::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

json::ReadResult<std::optional<std::string>> optional_text_member(const Json& object,
                                                                  std::string_view key) {
  const auto found = object.find(key);
  // A missing key is no error and reads as none; a present value of the wrong type is left to the
  // reader to refuse.
  if (found == object.end()) return std::nullopt;
  return json::read_optional_string(*found);
}

// The settings loaded, validated and switched on.
std::expected<core::AppSettings, std::string> enabled_settings(const AppState& state) {
  auto settings = core::load_settings(state.db);
  if (!settings) return std::unexpected(settings.error().display());
  // Validation comes before the switch, so invalid settings are reported as such even when the
  // toolbar is off.
  if (auto valid = core::validate_selection_toolbar_settings(settings->selection_toolbar); !valid) {
    return std::unexpected(valid.error().message());
  }
  if (!settings->selection_toolbar.enabled) {
    return std::unexpected(std::string("Selection toolbar is disabled"));
  }
  return std::move(*settings);
}

// Returns a copy of the tool's AI configuration, so the result does not depend on the life of
// `tools`.
std::expected<core::SelectionToolbarAiConfig, std::string> find_toolbar_ai_tool(
    const std::vector<core::SelectionToolbarTool>& tools, std::string_view tool_id) {
  for (const auto& tool : tools) {
    if (core::toolbar_tool_id(tool) != tool_id) continue;
    const auto* ai = tool.ai();
    // The first tool with the id decides: a disabled or non-AI match ends the search, and a later
    // tool with the same id is not tried. Both cases give the same message as an unknown id.
    if (!tool.enabled() || !ai) break;
    return *ai;
  }
  return std::unexpected(std::string(kToolUnavailable));
}

// A closed session and one that moved on to another selection are refused alike.
Checked ensure_selection_active(const ToolbarState& state, std::string_view selection_id) {
  if (!state.session || state.session->selection_id != selection_id) {
    return std::unexpected(std::string(kSelectionInactive));
  }
  return {};
}

// Completed, stopped and failed runs all count as idle; only started and streaming ones block.
Checked ensure_toolbar_run_idle(const ToolbarState& state) {
  if (state.run && (state.run->status == ToolbarRunStatus::Started ||
                    state.run->status == ToolbarRunStatus::Streaming)) {
    return std::unexpected(std::string(kStillRunning));
  }
  return {};
}

// The pointer leads into `state.conversation`, so it may be used only while the lock is held and
// the conversation is not replaced.
std::expected<ToolbarConversation*, std::string> active_toolbar_conversation(
    ToolbarState& state, std::string_view selection_id) {
  if (!state.conversation || state.conversation->selection_id != selection_id) {
    return std::unexpected(std::string(kNoConversation));
  }
  return &*state.conversation;
}

// The three checks of a follow-up or regeneration, in their order.
std::expected<ToolbarConversation*, std::string> checked_conversation(
    ToolbarState& state, std::string_view selection_id) {
  // The order picks the message: when the selection is gone and a run is still going, the caller
  // hears about the selection.
  if (auto ok = ensure_selection_active(state, selection_id); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = ensure_toolbar_run_idle(state); !ok) return std::unexpected(ok.error());
  return active_toolbar_conversation(state, selection_id);
}

// Copies of the conversation's fields, so that settings and model can be resolved without holding
// the state lock. The conversation may change in the meantime, which is why
// `continue_conversation` checks it again.
struct ConversationSnapshot {
  core::ChatRequest base_request;
  std::string provider_id;
  std::string tool_id;
};

// Builds the request for the executor and installs the matching run as the current one. The caller
// holds the state lock and has set `state.conversation`, which is read here without a test.
// `limit` does two jobs: it caps the history entries sent and becomes the slot the answer is
// archived in. Regenerating the last of three answers passes 2, so entries 0 and 1 are sent and
// entry 2 is overwritten.
ToolbarRunRequest start_toolbar_run(ToolbarState& state, ToolbarRunMode mode,
                                    std::optional<std::string> user_input,
                                    std::optional<std::size_t> limit) {
  const ToolbarConversation& conversation = *state.conversation;
  ToolbarRunRequest request;
  request.chat_request = conversation.base_request;
  // The base request keeps an empty message list; the messages are rebuilt for each run from the
  // first content and the history.
  request.chat_request.messages = toolbar_run_messages(conversation, user_input, limit);
  request.provider_id = conversation.provider_id;
  request.request_id = core::new_uuid();
  request.selection_id = conversation.selection_id;
  request.tool_id = conversation.tool_id;
  // Copied here because the run below takes the original by move.
  request.user_input = user_input;
  request.cancel_flag = new_cancel_flag();
  request.mode = mode;

  ToolbarRun run;
  run.history_slot = limit;
  run.request_id = request.request_id;
  run.selection_id = request.selection_id;
  run.tool_id = request.tool_id;
  run.user_input = std::move(user_input);
  run.model_target = ModelTarget{request.provider_id, request.chat_request.model};
  run.mode = mode;
  run.status = ToolbarRunStatus::Started;
  // The run and the request share one flag, so cancelling through `state.run` reaches whoever
  // holds the request.
  run.cancel = request.cancel_flag;
  // From here on the previous run is no longer current, and calls with its request id are refused.
  state.run = std::move(run);
  return request;
}

Json started_json(const ToolRunStarted& started) {
  Json out = Json::object();
  out["request_id"] = started.request_id;
  out["model_target"] = Json{{"provider_id", started.model_target.provider_id},
                             {"model_id", started.model_target.model_id}};
  return out;
}

// Runs the installed request; its failure lowers the interaction flag.
CommandResult hand_to_executor(const std::shared_ptr<Controller>& controller, AppState& state,
                               ToolbarRunRequest request) {
  auto started = run_toolbar_tool(controller, state, std::move(request));
  if (!started) {
    controller->interaction_locked = false;
    return std::unexpected(CommandError(std::move(started).error()));
  }
  return started_json(*started);
}

// The new base request of a follow-up or regeneration given a model
// target; none when the conversation keeps its own.
std::expected<std::optional<ToolbarModelChoice>, std::string> resolve_follow_up_request(
    const std::optional<ModelTarget>& target, const ConversationSnapshot& snapshot, bool screenshot,
    const AppState& state) {
  // Without a target the settings are not loaded, and the conversation goes on with its stored
  // request and provider.
  if (!target) return std::nullopt;
  auto settings = enabled_settings(state);
  if (!settings) return std::unexpected(std::move(settings).error());
  // The tool comes from the conversation and not from the caller, since a follow-up carries no
  // tool id.
  auto tool = find_toolbar_ai_tool(settings->selection_toolbar.tools, snapshot.tool_id);
  if (!tool) return std::unexpected(std::move(tool).error());
  auto choice = resolve_toolbar_model(target, *tool, *settings, screenshot, state.db);
  if (!choice) return std::unexpected(std::move(choice).error());
  // Choosing the provider and model already in use counts as no change, so the stored base request
  // is kept whole.
  if (choice->provider_id == snapshot.provider_id &&
      choice->request.model == snapshot.base_request.model) {
    return std::nullopt;
  }
  return std::optional(std::move(*choice));
}

// The screenshot flag and the conversation snapshot of a follow-up or
// regeneration.
std::expected<std::pair<bool, ConversationSnapshot>, std::string> follow_up_snapshot(
    Controller& controller, std::string_view selection_id) {
  // Held until the return value is built, because `input` and `conversation` are pointers that
  // need the state to stay as it is while their contents are read and copied.
  auto lock = controller.state.lock();
  ToolbarState& s = controller.state.state();
  auto input = require_session_input(s, selection_id);
  if (!input) return std::unexpected(std::move(input).error());
  const bool screenshot = std::holds_alternative<ScreenshotInput>(**input);
  auto conversation = checked_conversation(s, selection_id);
  if (!conversation) return std::unexpected(std::move(conversation).error());
  return std::pair{screenshot,
                   ConversationSnapshot{(*conversation)->base_request, (*conversation)->provider_id,
                                        (*conversation)->tool_id}};
}

CommandResult execute_tool_command(CommandContext& ctx) {
  auto controller = TRY(ctx.state<Controller>("controller"));
  auto state = TRY(ctx.app_state());
  const std::string selection_id = TRY(ctx.string("selectionId"));
  const std::string tool_id = TRY(ctx.string("toolId"));
  const ToolRunOptions options =
      TRY(ctx.read_optional("options", read_tool_run_options)).value_or(ToolRunOptions{});
  // Raised only after the arguments are read: a failing TRY returns at once and would not lower
  // it. From here on each refusal has to go through `refuse`.
  controller->interaction_locked = true;
  auto refuse = [&](std::string text) -> CommandResult {
    controller->interaction_locked = false;
    return std::unexpected(CommandError(std::move(text)));
  };

  // Loaded before the state lock is taken, so slow storage does not hold up other users of the
  // toolbar state.
  auto settings = enabled_settings(*state);
  if (!settings) return refuse(std::move(settings).error());
  auto tool = find_toolbar_ai_tool(settings->selection_toolbar.tools, tool_id);
  if (!tool) return refuse(std::move(tool).error());
  std::optional<ToolbarInput> input;
  {
    auto lock = controller->state.lock();
    auto found = require_session_input(controller->state.state(), selection_id);
    if (!found) return refuse(std::move(found).error());
    // Copied because the pointer found must not be used after the lock is released, while the
    // input is needed for the prompt and the content below.
    input = **found;
  }
  auto selection = resolve_selection_text(*input, options.source_text);
  if (!selection) return refuse(std::move(selection).error());
  const PromptLanguages languages = resolve_prompt_languages(
      ToolRunLanguages{options.source_language, options.target_language}, *settings);
  // Uses the resolved selection, which for a screenshot is the fixed phrase; the picture itself is
  // added by `build_toolbar_user_content`.
  std::string prompt = fill_toolbar_prompt(tool->prompt, *selection, languages);
  const bool screenshot = std::holds_alternative<ScreenshotInput>(*input);
  auto choice =
      resolve_toolbar_model(options.model_target, *tool, *settings, screenshot, state->db);
  if (!choice) return refuse(std::move(choice).error());
  core::ChatContent first_content = build_toolbar_user_content(*input, std::move(prompt));
  // Blank input becomes none and adds no message. Other input follows the prompt as a second user
  // message, so such a run starts with two.
  std::optional<std::string> user_input =
      options.user_input ? trimmed_or_none(*options.user_input) : std::nullopt;

  ToolbarRunRequest request;
  {
    auto lock = controller->state.lock();
    ToolbarState& s = controller->state.state();
    // The lock was free while the model was resolved, so the selection may have changed since the
    // input was copied.
    if (auto ok = ensure_selection_active(s, selection_id); !ok) return refuse(ok.error());
    // A new tool does not wait for a running answer as a follow-up does; it cancels it. This has
    // to happen before `start_toolbar_run` replaces `state.run`, after which the old flag can no
    // longer be reached from here.
    if (s.run) s.run->cancel->store(true);
    // Must be in place before `start_toolbar_run`, which reads it. The empty history drops the
    // answers of the previous conversation.
    s.conversation = ToolbarConversation{std::move(choice->request),
                                         std::move(choice->provider_id),
                                         std::move(first_content),
                                         selection_id,
                                         tool_id,
                                         {}};
    // No limit also means no history slot, so the finished answer is appended as the first entry.
    request = start_toolbar_run(s, ToolbarRunMode::NewTool, std::move(user_input), std::nullopt);
  }
  return hand_to_executor(controller, *state, std::move(request));
}

// The run a follow-up or a regeneration starts.
struct RunPlan {
  ToolbarRunMode mode;
  std::optional<std::string> user_input;
  // How many history entries to send, and the slot the new answer overwrites; none sends them all
  // and appends.
  std::optional<std::size_t> limit;
};
// Its own check under the final hold of the state lock, once the
// conversation passed the shared ones: the run to start, or the refusal.
using ConversationStep =
    std::function<std::expected<RunPlan, std::string>(const ToolbarConversation&)>;

// The shared course of a follow-up and a regeneration after the interaction
// flag went up: the snapshot, the model target's request, then under the
// lock the checks again, the tool id compared, the base request replaced and
// `step`'s run started.
CommandResult continue_conversation(const std::shared_ptr<Controller>& controller, AppState& state,
                                    const std::string& selection_id,
                                    const std::optional<ModelTarget>& target,
                                    const ConversationStep& step) {
  auto refuse = [&](std::string message) -> CommandResult {
    controller->interaction_locked = false;
    return std::unexpected(CommandError(std::move(message)));
  };
  auto snapshot = follow_up_snapshot(*controller, selection_id);
  if (!snapshot) return refuse(std::move(snapshot).error());
  // Runs without the state lock, since it may load settings and resolve a model.
  auto replaced = resolve_follow_up_request(target, snapshot->second, snapshot->first, state);
  if (!replaced) return refuse(std::move(replaced).error());

  ToolbarRunRequest request;
  {
    auto lock = controller->state.lock();
    ToolbarState& s = controller->state.state();
    // The same checks as in the snapshot, because the session may have ended or another command
    // may have started a run while the lock was free.
    auto conversation = checked_conversation(s, selection_id);
    if (!conversation) return refuse(std::move(conversation).error());
    ToolbarConversation& c = **conversation;
    // A new tool on the same selection replaces the conversation but keeps the selection id, so
    // only the tool id shows the change. The request resolved above belongs to the snapshot's tool
    // and must not be put into another tool's conversation.
    if (c.tool_id != snapshot->second.tool_id) return refuse(std::string(kConversationChanged));
    // Runs before the base request is replaced, so a refused plan leaves the conversation
    // untouched.
    auto plan = step(c);
    if (!plan) return refuse(std::move(plan).error());
    // The outer value was tested above; this asks whether a new model was chosen at all. The
    // change stays in the conversation, so later turns without a target use the new model too.
    if (*replaced) {
      c.base_request = std::move((*replaced)->request);
      c.provider_id = std::move((*replaced)->provider_id);
    }
    request = start_toolbar_run(s, plan->mode, std::move(plan->user_input), plan->limit);
  }
  return hand_to_executor(controller, state, std::move(request));
}

CommandResult follow_up_command(CommandContext& ctx) {
  auto controller = TRY(ctx.state<Controller>("controller"));
  auto state = TRY(ctx.app_state());
  const std::string selection_id = TRY(ctx.string("selectionId"));
  const std::string text = TRY(ctx.string("text"));
  const std::optional<ModelTarget> target =
      TRY(ctx.read_optional("modelTarget", read_model_target));
  controller->interaction_locked = true;
  std::optional<std::string> question = trimmed_or_none(text);
  // Lowered by hand here because the flag is already up and `continue_conversation`, which does it
  // for later refusals, has not been entered.
  if (!question) {
    controller->interaction_locked = false;
    return std::unexpected(CommandError("Follow-up text cannot be empty"));
  }
  return continue_conversation(
      controller, *state, selection_id, target,
      [&](const ToolbarConversation& c) -> std::expected<RunPlan, std::string> {
        // The latest answer must have text left after its think sections are removed. One that
        // held nothing else has no answer text and cannot be followed up, even when its status is
        // completed.
        const bool answered = !c.history.empty() &&
                              c.history.back().status != ToolbarRunStatus::Error &&
                              c.history.back().answer_text.has_value();
        if (!answered) return std::unexpected(std::string(kNothingToFollowUp));
        // No limit: the whole history goes along and the answer becomes a new entry.
        return RunPlan{ToolbarRunMode::FollowUp, question, std::nullopt};
      });
}

CommandResult regenerate_command(CommandContext& ctx) {
  auto controller = TRY(ctx.state<Controller>("controller"));
  auto state = TRY(ctx.app_state());
  const std::string selection_id = TRY(ctx.string("selectionId"));
  const std::string request_id = TRY(ctx.string("requestId"));
  const std::optional<ModelTarget> target =
      TRY(ctx.read_optional("modelTarget", read_model_target));
  controller->interaction_locked = true;
  return continue_conversation(
      controller, *state, selection_id, target,
      [&](const ToolbarConversation& c) -> std::expected<RunPlan, std::string> {
        // This test also protects the later `size() - 1`, which would wrap around on an empty
        // history.
        if (c.history.empty()) return std::unexpected(std::string(kNothingToRegenerate));
        // Only the last entry can be replaced, since the limit below cuts the history at its end;
        // entries after an earlier answer would be lost from the request.
        if (c.history.back().request_id != request_id) {
          return std::unexpected(std::string(kOnlyLatest));
        }
        // Asks the old question again without the old answer: with one entry the limit is 0, so
        // only the first content and that entry's own input are sent. The status is not tested, so
        // a failed answer can be regenerated.
        return RunPlan{ToolbarRunMode::Regenerate, c.history.back().user_input,
                       c.history.size() - 1};
      });
}

}  // namespace

// Both keys are required and are read in the order listed, so an empty object is reported as
// lacking "provider_id". Other keys are ignored.
json::ReadResult<ModelTarget> read_model_target(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct ModelTarget"));
  ModelTarget target;
  // Each key is paired with a pointer to the field it fills, so one loop body serves both.
  for (auto [key, field] :
       {std::pair{"provider_id", &target.provider_id}, std::pair{"model_id", &target.model_id}}) {
    const auto found = value.find(key);
    if (found == value.end()) return std::unexpected(json::missing_field(key));
    auto text = json::read_string(*found);
    if (!text) return std::unexpected(std::move(text).error());
    *field = std::move(*text);
  }
  return target;
}

json::ReadResult<ToolRunOptions> read_tool_run_options(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(json::invalid_type(value, "struct ToolRunOptions"));
  }
  ToolRunOptions options;
  // All four texts are optional, and the first one that cannot be read ends the whole read with
  // its error.
  for (auto [key, field] : {std::pair{"source_language", &options.source_language},
                            std::pair{"target_language", &options.target_language},
                            std::pair{"source_text", &options.source_text},
                            std::pair{"user_input", &options.user_input}}) {
    auto text = optional_text_member(value, key);
    if (!text) return std::unexpected(std::move(text).error());
    *field = std::move(*text);
  }
  // Missing and null both mean no choice of model. Anything else must be a full target; a partial
  // one fails the options as a whole.
  if (const auto found = value.find("model_target"); found != value.end() && !found->is_null()) {
    auto target = read_model_target(*found);
    if (!target) return std::unexpected(std::move(target).error());
    options.model_target = std::move(*target);
  }
  return options;
}

// Builds the list in the order the model reads it: the first content, the earlier questions and
// answers, then the new question. With one answered entry without input, one failed entry and the
// follow-up "why", the result is three messages: user, assistant, user.
std::vector<core::ChatMessage> toolbar_run_messages(const ToolbarConversation& conversation,
                                                    const std::optional<std::string>& user_input,
                                                    std::optional<std::size_t> limit) {
  std::vector<core::ChatMessage> messages;
  core::ChatMessage first;
  first.role = "user";
  first.content = conversation.first_content;
  messages.push_back(std::move(first));
  std::size_t looked = 0;
  for (const auto& entry : conversation.history) {
    // Entries are counted whether or not they are sent, so the limit matches a history index; 0
    // sends no history at all.
    if (limit && looked == *limit) break;
    ++looked;
    // An entry without answer text is left out together with its question, so the model does not
    // see a past question with no reply.
    if (!entry.answer_text) continue;
    if (entry.user_input) messages.push_back(core::text_message("user", *entry.user_input));
    messages.push_back(core::text_message("assistant", *entry.answer_text));
  }
  // The new question is not in the history yet, as its run is archived only when it ends, so it is
  // added here.
  if (user_input) messages.push_back(core::text_message("user", *user_input));
  return messages;
}

std::vector<CommandSpec> selection_toolbar_run_commands() {
  return {
      task_command("selection_toolbar_execute_tool", execute_tool_command),
      task_command("selection_toolbar_follow_up", follow_up_command),
      task_command("selection_toolbar_regenerate", regenerate_command),
  };
}

}  // namespace tarsk::app
