// What an agent process reports outside its requests: session updates
// applied to a logical session, Grok's retry notifications, and the help
// texts its program prints for the launch-option discovery, with the
// launch arguments those options rewrite; and an answer that opens a
// session (session/new, load, resume) applied to the session's record.
//
// Input: the first byte picks the reader (and, for updates, whether the
// process has its metadata yet); the rest is the notification's JSON, the
// extension's params, a help text, or launch arguments one per line.
//
// Whatever the input: an update is applied without a crash and sends at
// most one event, a tool call's with the id its update names (first
// "toolCallId", then "tool_call_id"), a state snapshot only once metadata exists and then
// carrying the session's options as stored; a Grok retry status is the
// prefix and an object of its three known keys only; models read from a
// help text are distinct, not empty and without line breaks, reasoning
// levels are trimmed and unquoted, and the options built from them have a
// current value among their choices; rewritten launch arguments carry the
// flag once, before the transport argument, or are refused with a message;
// a session answer is applied or refused with "{method} failed: …", and the
// options it leaves write JSON that reads back as the same options, with
// the program's own "_meta" keys only on the options the program adds.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "acp-client/runtime/acp_runtime.hpp"
#include "acp-client/runtime/launch_discovery.hpp"
#include "acp-client/runtime/launch_options.hpp"
#include "acp-client/runtime/session_updates.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/unicode.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::acp_updates_target {
namespace {

using namespace tarsk;
using base::json::Json;

void check_update(const Json& params, bool with_metadata) {
  auto notification = acp::schema::read_session_notification(params);
  if (!notification) return;
  acp::SessionRoute route = acp::SessionRoute::fresh("binding");
  auto [tx, rx] = base::sync::fifo<acp::RuntimeEvent>();
  route.event_sink->install(tx);
  route.session_state->state.acp_session_id = notification->session_id;
  acp::MetadataSlot metadata;
  if (with_metadata) {
    acp::AgentMetadata agent;
    agent.launch_options.push_back(
        acp::launch_option_config_options("reasoning_effort", "Reasoning", "__agent_default",
                                          acp::schema::ConfigCategory::from_text("thought_level"),
                                          "--reasoning-effort", {"low", "high"}));
    metadata.replace(std::move(agent));
  }
  acp::apply_session_update(*notification, route, metadata);
  auto event = rx.try_recv();
  FUZZ_CHECK(!rx.try_recv().has_value());
  if (!event) return;
  // A tool call's id: "toolCallId" when a string, else "tool_call_id" when
  // "toolCallId" is missing and that is a string, else empty.
  const auto expected_id = [&]() -> std::string {
    const Json& update = params.at("update");
    if (auto id = update.find("toolCallId"); id != update.end())
      return id->is_string() ? id->get<std::string>() : "";
    auto id = update.find("tool_call_id");
    return id != update.end() && id->is_string() ? id->get<std::string>() : "";
  };
  if (auto* started = std::get_if<acp::events::ToolCallStarted>(&*event))
    FUZZ_CHECK(started->tool_call_id == expected_id());
  if (auto* updated = std::get_if<acp::events::ToolCallUpdated>(&*event))
    FUZZ_CHECK(updated->tool_call_id == expected_id());
  if (auto* changed = std::get_if<acp::events::SessionStateChanged>(&*event)) {
    FUZZ_CHECK(with_metadata);
    std::lock_guard lock(route.session_state->mutex);
    FUZZ_CHECK(changed->state.config_options == route.session_state->state.config_options);
    FUZZ_CHECK(changed->state.modes == route.session_state->state.modes);
  }
}

void check_retry(std::string_view text) {
  auto params = base::json::parse(text);
  if (!params) return;
  for (const char* method : {"x.ai/session/update", "x.ai/session_notification"}) {
    auto status = acp::grok_retry_status(method, *params);
    if (!status) continue;
    constexpr std::string_view kPrefix = "tarsk:grok-retry:";
    FUZZ_CHECK(status->text.starts_with(kPrefix));
    auto object = base::json::parse(std::string_view(status->text).substr(kPrefix.size()));
    FUZZ_CHECK(object && object->is_object());
    for (const auto& [key, value] : object->items()) {
      FUZZ_CHECK(key == "attempt" || key == "maximum" || key == "detail");
      FUZZ_CHECK(key == "detail" ? value.is_string() && !value.get<std::string>().empty()
                                 : value.is_number_unsigned());
    }
  }
}

void check_help(std::string_view text, const std::vector<std::string>& args) {
  const auto models = acp::read_copilot_models(text);
  std::set<std::string> seen;
  for (const auto& model : models) {
    FUZZ_CHECK(!model.empty());
    FUZZ_CHECK(model.find('\n') == std::string::npos);
    FUZZ_CHECK(seen.insert(model).second);
  }
  const auto efforts = acp::read_reasoning_efforts_help(text);
  for (const auto& effort : efforts) {
    FUZZ_CHECK(!effort.empty());
    FUZZ_CHECK(effort.front() != '"' && effort.back() != '"');
  }
  for (const auto& option : acp::copilot_launch_options({models, efforts}, args)) {
    const auto* select = option.select();
    FUZZ_CHECK(select != nullptr);
    bool listed = false;
    for (const auto* choice : acp::schema::all_choices(*select))
      listed = listed || choice->value == select->current_value;
    FUZZ_CHECK(listed);
  }
}

void check_args(const std::vector<std::string>& lines) {
  if (lines.size() < 2) return;
  acp::ConfiguredAgent spec;
  spec.id = "agent";
  const std::string flag = lines[0] == "e" ? "--reasoning-effort" : lines[0];
  const std::string& value = lines[1];
  spec.args.assign(lines.begin() + 2, lines.end());
  auto out = acp::resolve_launch_option_args(spec, flag, value);
  if (!out) {
    FUZZ_CHECK(!out.error().empty());
    return;
  }
  FUZZ_CHECK(out->id == spec.id);
  const std::string trimmed(base::unicode::trim_white_space(value));
  std::vector<std::string> args = out->args;
  if (trimmed != acp::kAgentDefaultChoice) {
    // The flag and its value once, right before the transport argument.
    auto at = std::find(args.begin(), args.end(), flag);
    FUZZ_CHECK(at != args.end() && at + 1 != args.end() && *(at + 1) == trimmed);
    FUZZ_CHECK(at + 2 != args.end() && (*(at + 2) == "--acp" || *(at + 2) == "stdio"));
    FUZZ_CHECK(acp::launch_flag_value(args, flag) == trimmed);
    args.erase(at, at + 2);
  }
  for (const auto& arg : args) FUZZ_CHECK(arg != flag && !arg.starts_with(flag + "="));
}

void check_session_result(const Json& result, std::uint8_t selector) {
  acp::AgentMetadata agent;
  if (selector & 1) agent.meta = Json{{"grokShell", true}};
  acp::SessionMetadata state;
  const bool model_step = (selector & 2) != 0;
  auto applied = acp::apply_session_result(result, model_step ? "session/new" : "session/load",
                                           agent, state, model_step);
  if (!applied) {
    FUZZ_CHECK(applied.error().text.starts_with(model_step ? "session/new failed: "
                                                           : "session/load failed: "));
    return;
  }
  const Json written = acp::schema::session_config_options_json(state.config_options);
  auto again = acp::schema::read_session_config_options(written);
  FUZZ_CHECK(again.has_value() && *again == state.config_options);
  for (const auto& option : state.config_options) {
    if (!option.meta || !option.meta->get().is_object()) continue;
    for (const auto& [key, value] : option.meta->get().items()) {
      if (!key.starts_with("tarsk")) continue;
      FUZZ_CHECK(option.id == "tarsk_grok_permission" || option.id == "model" ||
                 option.id == "reasoning_effort");
    }
  }
  if (state.modes) {
    auto modes =
        acp::schema::read_session_mode_state(acp::schema::session_mode_state_json(*state.modes));
    FUZZ_CHECK(modes.has_value() && *modes == *state.modes);
  }
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(acp_updates)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  if (selector >= 0x80) {
    if (auto result = base::json::parse(rest)) check_session_result(*result, selector);
    return 0;
  }
  switch (selector % 4) {
    case 0:
      if (auto params = base::json::parse(rest)) check_update(*params, (selector & 4) != 0);
      break;
    case 1:
      check_retry(rest);
      break;
    case 2: {
      const auto nul = rest.find('\0');
      check_help(rest.substr(0, nul), nul == std::string_view::npos
                                          ? std::vector<std::string>{}
                                          : lines_of(rest.substr(nul + 1)));
      break;
    }
    case 3:
      check_args(lines_of(rest));
      break;
  }
  return 0;
}

}  // namespace tarsk::fuzz::acp_updates_target
