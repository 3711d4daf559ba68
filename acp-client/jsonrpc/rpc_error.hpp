#pragma once

// A JSON-RPC 2.0 error object, and the errors this client writes itself.
//
// Display text (how an error is shown in logs, failure texts and status
// lines): the message, or the numeric code when the message is empty; then,
// when the error carries data, ": " and the data as JSON indented by two
// spaces per level:
//   Internal error: "agent transport closed"
//   Method not found: "fs/read_text_file"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace tarsk::acp::jsonrpc {

using Json = base::json::Json;

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
// The protocol's own "Resource not found": an agent's answer that what the
// request names (a session, a file) does not exist.
inline constexpr std::int64_t kResourceNotFound = -32002;

struct RpcError {
  std::int64_t code = kInternalError;
  std::string message;
  std::optional<base::json::JsonBox> data;

  std::string display() const;
  // {"code", "message", "data" when present}.
  Json to_json() const;

  // Our own errors: -32603 "Internal error" with the explanation as a JSON
  // string in `data`.
  static RpcError internal(std::string_view explanation);
  // -32603 "Internal error" with any data.
  static RpcError internal_data(Json data);
  // -32601 "Method not found" with the method as data.
  static RpcError method_not_found(std::string_view method);
  // -32602 "Invalid params" with any data.
  static RpcError invalid_params(Json data);
  // -32700 "Parse error" with the parser's message as data.
  static RpcError parse_error(std::string_view detail);
  // -32600 "Invalid request" with what was wrong as data.
  static RpcError invalid_request(std::string_view detail);

  bool operator==(const RpcError&) const = default;
};

// Reads an error object of a response: an object with an integer "code",
// a string "message" and any "data"; none for anything else.
std::optional<RpcError> read_rpc_error(const Json& value);

}  // namespace tarsk::acp::jsonrpc
