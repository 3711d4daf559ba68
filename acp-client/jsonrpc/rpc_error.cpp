/*
 * Makes, shows and reads JSON-RPC error objects. The static functions pair one of the fixed codes
 * with its fixed message and put what is specific to the case into `data`, so a peer sees a
 * constant message and the detail separately. read_rpc_error goes the other way and accepts an
 * object from a peer only if code and message have the right types. display() gives the text for
 * people and to_json() the value for the wire; both treat missing data differently from data that
 * is null.
 */
#include "acp-client/jsonrpc/rpc_error.hpp"

#include <nlohmann/json.hpp>

namespace tarsk::acp::jsonrpc {

// An empty message is replaced by the code, so the text is never empty: code -5 with no message
// and no data gives "-5".
std::string RpcError::display() const {
  std::string text = message.empty() ? std::to_string(code) : message;
  if (data) {
    text += ": ";
    // String data goes through the JSON writer as well and so appears in quotes. Data that is
    // present but null is shown too, as ": null".
    text += base::json::pretty(data->get(), 2);
  }
  return text;
}

// An empty message is kept as it is here; the code stands in for it only in display().
Json RpcError::to_json() const {
  Json out = Json::object();
  out["code"] = code;
  out["message"] = message;
  if (data) out["data"] = data->get();
  return out;
}

// Wraps the text as a JSON string, so the explanation can hold quotes or newlines without harm to
// the message that carries it.
RpcError RpcError::internal(std::string_view explanation) {
  return internal_data(Json(std::string(explanation)));
}

// Takes data of any shape, for callers that have more to say than one sentence, such as an object
// that names where the failure arose.
RpcError RpcError::internal_data(Json data) {
  return RpcError{kInternalError, "Internal error", base::json::JsonBox(std::move(data))};
}

RpcError RpcError::method_not_found(std::string_view method) {
  return RpcError{kMethodNotFound, "Method not found",
                  base::json::JsonBox(Json(std::string(method)))};
}

RpcError RpcError::invalid_params(Json data) {
  return RpcError{kInvalidParams, "Invalid params", base::json::JsonBox(std::move(data))};
}

RpcError RpcError::parse_error(std::string_view detail) {
  return RpcError{kParseError, "Parse error", base::json::JsonBox(Json(std::string(detail)))};
}

RpcError RpcError::invalid_request(std::string_view detail) {
  return RpcError{kInvalidRequest, "Invalid request",
                  base::json::JsonBox(Json(std::string(detail)))};
}

// Strict on code and message, lenient on the rest: unknown members are ignored and "data" may be
// any value. The caller turns an empty result into an "Invalid request" fault.
std::optional<RpcError> read_rpc_error(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto code = value.find("code");
  auto message = value.find("message");
  // A code such as "x" or 1.5 is refused, not converted.
  if (code == value.end() || !code->is_number_integer()) return std::nullopt;
  if (message == value.end() || !message->is_string()) return std::nullopt;
  RpcError error;
  // The JSON library stores integers above INT64_MAX as unsigned, and reading one as a signed
  // 64-bit value would change it. A code of 9223372036854775808 is therefore refused, while
  // 9223372036854775807 is still taken.
  if (code->is_number_unsigned()) {
    if (code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  }
  error.code = code->get<std::int64_t>();
  error.message = message->get<std::string>();
  // Set whenever the member is there, so "data": null gives an optional that holds null, and the
  // error is shown and written back with it.
  if (auto data = value.find("data"); data != value.end()) error.data.emplace(*data);
  return error;
}

}  // namespace tarsk::acp::jsonrpc
