#pragma once

// JSON-RPC 2.0 messages as they travel one per line: what an incoming line
// is, the lines we write, and the splitter that cuts a byte stream into
// lines under a size limit.
//
// An incoming line is one JSON value (white space around it and a final
// "\r" ignored) read by the strict reader (base/json/parse.hpp):
//   request       an object with a string "method" and an "id"
//   notification  an object with a string "method" and no "id"
//   response      an object with an "id", no "method", and "result" or a
//                 well-formed "error" object
//   invalid       anything else: text that is not JSON (answered -32700
//                 "Parse error"), or JSON that is none of the above (answered
//                 -32600 "Invalid request", under its "id" when it has a
//                 usable one, else under null).
// A request id is a string or an integer (as JSON-RPC allows, null is taken
// too and answered under null); a fraction, a boolean, an object or an array
// makes the message invalid. Members other than those named are ignored,
// "jsonrpc" included.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "acp-client/jsonrpc/rpc_error.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"

namespace tarsk::acp::jsonrpc {

// The largest line a peer may write (the ACP SDK's own limit): 32 MiB.
inline constexpr std::size_t kMaxLineBytes = 32 * 1024 * 1024;

struct IncomingMessage {
  enum class Kind { Request, Notification, Response, Invalid };
  Kind kind = Kind::Invalid;
  // Request, response: the id as written. Invalid: the id to answer under
  // (null when there is none).
  base::json::JsonBox id;
  // Request, notification.
  std::string method;
  // Request, notification: the params as written; null when absent.
  base::json::JsonBox params;
  // Response: the result (when there is no error).
  base::json::JsonBox result;
  // Response: the error object. Invalid: the error to answer with.
  std::optional<RpcError> error;
};

// Reads one line (without its "\n").
IncomingMessage read_message(std::string_view line);

// True for a line that holds nothing but white space: skipped, not answered.
bool is_blank_line(std::string_view line);

// The lines we write (without "\n"), compact JSON with "jsonrpc" first.
std::string request_line(std::int64_t id, std::string_view method, const Json& params);
std::string notification_line(std::string_view method, const Json& params);
std::string result_line(const Json& id, const Json& result);
std::string error_line(const Json& id, const RpcError& error);

// Cuts bytes into lines at "\n". A line (its bytes before the "\n") longer
// than the limit fails the splitter for good: the bytes of an overlong line
// are never all held in memory, so a peer cannot make us buffer without end.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes = kMaxLineBytes) : max_(max_line_bytes) {}

  // Hands every complete line of `bytes` (with what came before) to `line`,
  // in order. Fails once a line exceeds the limit; later calls fail too.
  std::expected<void, std::string> append(std::string_view bytes,
                                          base::json::CallableRef<void(std::string_view)> line);
  // The bytes of the unfinished last line.
  std::size_t pending() const { return buffer_.size(); }
  bool failed() const { return failed_; }
  // The failure text: "incoming line exceeds the {limit}-byte limit".
  std::string failure() const;

 private:
  std::size_t max_;
  std::string buffer_;
  bool failed_ = false;
};

}  // namespace tarsk::acp::jsonrpc
