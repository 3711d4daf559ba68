/*
 * Runs the opening exchange with an agent and then keeps its connection alive. It sends fixed
 * params, reads the answer through a record table, checks the protocol version and fills the
 * shared slots before it announces Ready. After that the task only drains the keep-alive channel,
 * and its return ends the handshake task. A stop request is honoured at both places where it
 * waits.
 */
#include "acp-client/runtime/initialize.hpp"

#include <nlohmann/json.hpp>

#include "acp-client/schema/fields.hpp"
#include "base/json/record_table.hpp"

namespace tarsk::acp {
namespace {

namespace json = base::json;
using json::Json;
using json::ReadResult;

// Adapts the capabilities reader, which returns a plain value, to the row signature that expects a
// result. This row therefore never reports a failure of its own.
ReadResult<void> read_capabilities_member(InitializeAnswer& answer, const Json& value) {
  answer.agent_capabilities = schema::read_agent_capabilities(value);
  return {};
}

// Read, then dropped: the members only have to be there in any form.
ReadResult<void> ignore_member(InitializeAnswer&, const Json&) { return {}; }

constexpr auto kInitializeAnswerTable = json::record_table<InitializeAnswer>(
    "InitializeResponse",
    {
        json::member<&InitializeAnswer::protocol_version, json::read_u16>(
            {"protocolVersion", true}),
        {{"agentCapabilities"}, &read_capabilities_member},
        {{"authMethods"}, &ignore_member},
        {{"agentInfo"}, &ignore_member},
        json::member<&InitializeAnswer::meta, schema::lenient_object>({"_meta"}),
    },
    false);

}  // namespace

// Inner objects are built first and moved into their parents. The protocol version sent here has
// to agree with the one the handshake accepts in the answer.
Json initialize_params() {
  Json fs = Json::object();
  fs["readTextFile"] = false;
  fs["writeTextFile"] = false;
  Json config_options = Json::object();
  config_options["boolean"] = Json::object();
  Json session = Json::object();
  session["configOptions"] = std::move(config_options);
  Json elicitation = Json::object();
  elicitation["form"] = Json::object();
  Json capabilities = Json::object();
  capabilities["fs"] = std::move(fs);
  capabilities["terminal"] = false;
  capabilities["session"] = std::move(session);
  capabilities["elicitation"] = std::move(elicitation);
  Json info = Json::object();
  info["name"] = "tarsk";
  info["title"] = "Tarsk";
  info["version"] = "0.1.0";
  Json params = Json::object();
  params["protocolVersion"] = 1;
  params["clientCapabilities"] = std::move(capabilities);
  params["clientInfo"] = std::move(info);
  return params;
}

ReadResult<InitializeAnswer> read_initialize_answer(const Json& result) {
  return kInitializeAnswerTable.read(result);
}

std::expected<void, jsonrpc::RpcError> initialize_agent_connection(
    const jsonrpc::ConnectionContext& connection, HandshakeParts parts, std::stop_token stop) {
  // Publishes the failure before returning it, so those who watch the status get the same text
  // that the returned error carries.
  auto fail = [&](std::string text) -> std::expected<void, jsonrpc::RpcError> {
    parts.status.send(AgentStartupStatus::failed(text));
    return std::unexpected(jsonrpc::RpcError::internal(text));
  };

  auto reply = connection.request("initialize", initialize_params());
  auto answer = reply.wait(base::sync::Wait::until_stopped(stop));
  // The connection ended first: this task is over and says nothing.
  if (stop.stop_requested() || connection.is_closed()) return {};
  if (!answer) {
    // A request that could not be written means the agent's input is gone:
    // the agent has exited or is exiting. Its exit report, which the
    // connection task publishes, says more than the broken pipe does.
    if (answer.error().kind == jsonrpc::RequestFailure::Kind::NeverReceived)
      return std::unexpected(
          jsonrpc::RpcError::internal("initialize failed: " + answer.error().display()));
    return fail("initialize failed: " + answer.error().display());
  }
  auto read = read_initialize_answer(*answer);
  if (!read)
    return fail("initialize failed: " +
                jsonrpc::RpcError::internal(read.error().message).display());
  // Version 0 is refused just like 2 or higher. The check comes before anything is published, so a
  // refused agent leaves both slots untouched.
  if (read->protocol_version != 1)
    return fail("initialize failed: unsupported ACP protocol version " +
                std::to_string(read->protocol_version) + "; only version 1 is supported");

  // The capabilities and meta are moved out of the answer here, so it must not be read for them
  // afterwards.
  parts.metadata->replace(
      AgentMetadata{{}, std::move(read->agent_capabilities), std::move(read->meta)});
  parts.connection->replace(connection);
  parts.status.send(AgentStartupStatus::ready());
  // With a hook, finishing is not signalled here even if a sender was given, because the discovery
  // has only been started at this point.
  if (parts.start_discovery) {
    parts.start_discovery();
  } else if (parts.discovery_done) {
    parts.discovery_done->send(true);
  }

  // Returning from here ends the connection, so the task waits for as long as someone holds a
  // keep-alive sender. A received item carries no meaning and just leads to the next wait.
  while (true) {
    auto item = parts.keep_alive.recv(base::sync::Wait::until_stopped(stop));
    if (item) continue;  // dropped unread
    break;               // every sender gone, or the connection ended
  }
  return {};
}

}  // namespace tarsk::acp
