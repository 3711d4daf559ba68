#pragma once

// What every MCP connection of ours shares, whatever carries its messages:
// the limit each wait takes, the error that tells an abandoned wait from a
// failure, the session interface the handshake and the tool listing run
// over, and the JSON-RPC message helpers.
//
// Waits take the caller's deadline and stop token. A wait that reaches
// either gives up (TimedOut or Cancelled) and leaves the connection usable;
// a request given up that way is followed by notifications/cancelled.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "core/error.hpp"
#include "core/repo/mcp/mcp_server_repo.hpp"

namespace tarsk::core::mcp {

using Json = base::json::Json;
using Clock = std::chrono::steady_clock;

struct WaitLimit {
  Clock::time_point deadline = Clock::time_point::max();
  std::stop_token stop;

  static WaitLimit within(std::chrono::milliseconds span, std::stop_token stop = {}) {
    return {Clock::now() + span, std::move(stop)};
  }
  bool expired() const { return Clock::now() >= deadline; }
};

// A failure of the MCP client code, or the caller's limit reached first.
class McpFailure {
 public:
  enum class Kind { Error, TimedOut, Cancelled };

  McpFailure(CoreError error) : kind_(Kind::Error), error_(std::move(error)) {}
  static McpFailure timed_out() { return {Kind::TimedOut, CoreError::gateway("timed out")}; }
  static McpFailure cancelled() { return {Kind::Cancelled, CoreError::gateway("cancelled")}; }
  // The server answered the request with a JSON-RPC error object: the
  // connection itself is sound.
  static McpFailure error_answer(CoreError error) {
    McpFailure failure(std::move(error));
    failure.error_answer_ = true;
    return failure;
  }

  Kind kind() const { return kind_; }
  bool abandoned() const { return kind_ != Kind::Error; }
  bool is_error_answer() const { return error_answer_; }
  // The error; for an abandoned wait a Gateway "timed out" or "cancelled".
  const CoreError& error() const { return error_; }
  // The error's own text (no prefix).
  const std::string& message() const { return error_.message(); }

 private:
  McpFailure(Kind kind, CoreError error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  CoreError error_;
  bool error_answer_ = false;
};

template <typename T>
using McpResult = std::expected<T, McpFailure>;

// The protocol version we offer, and those we accept from a server.
inline constexpr std::string_view kOfferedProtocolVersion = "2025-06-18";
bool is_supported_protocol_version(std::string_view version);

// The most bytes one JSON-RPC message from a server may take (a stdio line,
// an event of an event stream, an HTTP body): past it the exchange fails
// with `mcp_message_too_large_text`, and nothing more of it is kept.
inline constexpr std::size_t kMaxMcpMessageBytes = std::size_t{16} << 20;
// "MCP message exceeds the limit of {limit} bytes"
std::string mcp_message_too_large_text(std::size_t limit = kMaxMcpMessageBytes);

// One MCP session: requests answered by id, notifications one way.
class McpSession {
 public:
  virtual ~McpSession() = default;
  // Sends a request and waits for its answer: the "result" value, or a
  // failure for a JSON-RPC "error" answer ("JSON-RPC error {code}: {message}").
  virtual McpResult<Json> request(std::string_view method, const Json& params,
                                  const WaitLimit& limit) = 0;
  virtual McpResult<void> notify(std::string_view method, const Json& params) = 0;
};

// initialize (our version, client info "Tarsk" and the program's version, no
// capabilities), the version check, then notifications/initialized. Gives
// the version the server chose. An unaccepted one fails with
// "Unsupported MCP protocol version '{v}'".
McpResult<std::string> initialize_session(McpSession& session, const WaitLimit& limit);

// tools/list, following nextCursor until a page carries none.
McpResult<std::vector<ListedTool>> list_all_tools(McpSession& session, const WaitLimit& limit);

// One element of a tools/list array: an object with a string "name"; a
// "description" only when it is a string; "inputSchema" whatever it holds.
std::optional<ListedTool> parse_tool_entry(const Json& value);

// ---- JSON-RPC messages
Json jsonrpc_request(std::int64_t id, std::string_view method, const Json& params);
Json jsonrpc_notification(std::string_view method, const Json& params);
Json cancelled_notification(std::int64_t id, std::string_view reason);

// What an incoming message is.
enum class MessageKind { Response, ServerRequest, Other };
MessageKind classify_message(const Json& message);
// The answer we give a server's request: ping gets an empty result, every
// other method error -32601.
Json answer_server_request(const Json& request);
// A response's "result", or the failure its "error" describes.
McpResult<Json> response_result(const Json& response);

}  // namespace tarsk::core::mcp
