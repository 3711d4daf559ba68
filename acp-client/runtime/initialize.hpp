#pragma once

// The initialize handshake: the main task of an agent connection.
//
// 1. Sends "initialize" with the fixed params of `initialize_params` and
//    waits for the answer (no time limit of its own: the pool's waiter has
//    one).
// 2. An error answer or an answer that does not read: "initialize failed:
//    {display text}". A protocol version
//    other than 1: "initialize failed: unsupported ACP protocol version {n};
//    only version 1 is supported". The failure is published as Failed and
//    returned as -32603 "Internal error" with that text as data, which ends
//    the connection. A request that could not be sent (the agent's input is
//    gone) ends the connection the same way without publishing anything: the
//    connection task then reports the agent's exit, or this text.
// 3. Success, strictly in this order: the metadata slot gets the answer's
//    capabilities and "_meta" (no launch options), the connection slot a
//    handle on the connection, the status Ready (so whoever sees Ready finds
//    both slots filled); then the discovery hook runs (or, without one, the
//    discovery counts as finished at once); the answer's auth methods and
//    agent info are dropped.
// 4. Then it holds the connection open until every keep-alive sender is
//    gone, and ends with success.
// When the connection ends first (the agent's output closed), the task stops
// wherever it stands and publishes nothing: what waiters see comes from the
// connection task.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "acp-client/jsonrpc/connection.hpp"
#include "acp-client/runtime/process_slots.hpp"

namespace tarsk::acp {

// {"protocolVersion": 1, "clientCapabilities": {"fs": {"readTextFile": false,
// "writeTextFile": false}, "terminal": false, "session": {"configOptions":
// {"boolean": {}}}, "elicitation": {"form": {}}}, "clientInfo": {"name":
// "tarsk", "title": "Tarsk", "version": "0.1.0"}}: no "_meta" anywhere, no
// "url" elicitation, the same for every agent.
base::json::Json initialize_params();

// What the handshake reads of the answer ("authMethods" and "agentInfo" are
// read leniently and dropped).
struct InitializeAnswer {
  std::uint16_t protocol_version = 0;
  schema::AgentCapabilities agent_capabilities;
  std::optional<base::json::JsonBox> meta;
};
base::json::ReadResult<InitializeAnswer> read_initialize_answer(const base::json::Json& result);

struct HandshakeParts {
  StatusSender status;
  std::shared_ptr<MetadataSlot> metadata;
  std::shared_ptr<ConnectionSlot> connection;
  KeepAliveReceiver keep_alive;
  // Started once, right after Ready; must return at once (it starts its own
  // work and keeps no handle on the process record). Empty: no discovery.
  std::function<void()> start_discovery;
  // Set once the discovery has finished; set at once when there is no hook.
  std::optional<base::sync::WatchSender<bool>> discovery_done;
};

std::expected<void, jsonrpc::RpcError> initialize_agent_connection(
    const jsonrpc::ConnectionContext& connection, HandshakeParts parts, std::stop_token stop);

}  // namespace tarsk::acp
