// The readers of the Agent Client Protocol records the client takes from
// agents: content blocks, configuration options, mode states, session
// updates, agent capabilities, the extended permission request, the Grok
// requests, elicitation requests, the initialize answer; and the exit
// summary of any text.
//
// Whatever the input: each reader gives a record or its error. A record that
// reads writes itself as JSON that reads back as the same record (the
// permission request: as the same JSON form; a session update: as the same
// kind and update); the lenient readers (capabilities) never fail; the exit
// summary is never empty; a stored mode that reads is written again as the
// same pair.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "acp-client/runtime/acp_runtime.hpp"
#include "acp-client/runtime/exit_summary.hpp"
#include "acp-client/runtime/grok_wire.hpp"
#include "acp-client/runtime/initialize.hpp"
#include "acp-client/runtime/permission_wire.hpp"
#include "acp-client/schema/agent_capabilities.hpp"
#include "acp-client/schema/content_block.hpp"
#include "acp-client/schema/elicitation.hpp"
#include "acp-client/schema/permission.hpp"
#include "acp-client/schema/session_config.hpp"
#include "acp-client/schema/session_notification.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::acp_records_target {
namespace {

using namespace tarsk;
using base::json::Json;

template <typename Read, typename Write>
void round_trip(const Json& value, Read read, Write write) {
  auto record = read(value);
  if (!record) {
    FUZZ_CHECK(!record.error().message.empty());
    return;
  }
  const Json written = write(*record);
  auto again = read(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *record);
  auto reparsed = base::json::parse(base::json::compact(written));
  FUZZ_CHECK(reparsed.has_value());
  auto from_text = read(*reparsed);
  FUZZ_CHECK(from_text.has_value());
  FUZZ_CHECK(*from_text == *record);
}

void check_value(const Json& value) {
  round_trip(value, acp::schema::read_content_block, acp::schema::content_block_json);
  round_trip(value, acp::schema::read_session_config_option,
             acp::schema::session_config_option_json);
  round_trip(value, acp::schema::read_session_mode_state, acp::schema::session_mode_state_json);
  round_trip(value, acp::schema::read_permission_option, acp::schema::permission_option_json);
  round_trip(value, acp::schema::read_tool_call_update, acp::schema::tool_call_update_json);
  round_trip(value, acp::read_grok_exit_plan_mode, acp::grok_exit_plan_mode_echo);
  round_trip(value, acp::read_grok_ask_user, acp::grok_ask_user_echo);

  const auto capabilities = acp::schema::read_agent_capabilities(value);
  FUZZ_CHECK(acp::schema::read_agent_capabilities(
                 acp::schema::agent_capabilities_json(capabilities)) == capabilities);

  if (auto request = acp::read_permission_request(value)) {
    const Json form = acp::permission_request_json(*request);
    auto again = acp::read_permission_request(form);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(acp::permission_request_json(*again) == form);
  }
  if (auto notification = acp::schema::read_session_notification(value)) {
    auto update = acp::schema::read_session_update(notification->update.json.get());
    FUZZ_CHECK(update.has_value());
    FUZZ_CHECK(update->kind == notification->update.kind);
    FUZZ_CHECK(update->json.get() == notification->update.json.get());
    FUZZ_CHECK(update->content == notification->update.content);
  }
  if (auto elicitation = acp::schema::read_create_elicitation(value)) {
    FUZZ_CHECK(value.is_object());
  }
  (void)acp::read_initialize_answer(value);
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(acp_records)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  FUZZ_CHECK(!acp::summarize_agent_exit_error(text, "agent").empty());
  if (auto mode = acp::read_persisted_config_mode(text)) {
    Json written = Json::object();
    written["configId"] = mode->config_id;
    written["value"] = mode->value;
    auto again = acp::read_persisted_config_mode(base::json::compact(written));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->config_id == mode->config_id && again->value == mode->value);
  } else {
    FUZZ_CHECK(!mode.error().empty());
  }
  auto value = base::json::parse(text);
  if (!value) return 0;
  check_value(*value);
  // Each member of an object and each element of an array on its own, so
  // that one seed exercises the records nested in it.
  if (value->is_object() || value->is_array()) {
    for (const Json& inner : *value) check_value(inner);
  }
  return 0;
}

}  // namespace tarsk::fuzz::acp_records_target
