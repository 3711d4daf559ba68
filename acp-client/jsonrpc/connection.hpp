#pragma once

// A JSON-RPC 2.0 connection over two descriptors (a child's standard output
// and input): one JSON value per line in each direction.
//
// Threads. One reader thread takes the peer's lines strictly in arrival
// order and finishes routing each before it reads the next:
// - a response goes to the request waiting for its id (an id nobody waits
//   for: warning "incoming_actor: received response for unknown id, no
//   subscriber found", dropped);
// - a request is offered to the handlers in order until one takes it or
//   fails; nobody: info "Rejecting request with error, no handler" and the
//   answer -32601 "Method not found" with the method as data; a failure is
//   written as the request's error answer;
// - a notification is offered the same way; a failure is logged (warning
//   "Ignoring message-processing error because there is no request to
//   answer") and dropped, an untaken one too (debug "Ignoring unhandled
//   notification"); "$/cancel_request" never reaches the handlers: it marks
//   the named incoming request as cancelled (`Responder::cancelled`);
// - an invalid line gets the protocol's answer (warning "Invalid transport
//   input, sending error response"; -32700 or -32600) and the reader goes on.
// Handlers therefore must not wait: a request whose work takes time is
// taken by starting a task (`ConnectionContext::spawn`), a thread of the
// connection that answers through the request's responder whenever it is
// done. At most `max_tasks` run at once.
//
// Writes (our requests, notifications and answers) go out one whole line at
// a time, from any thread, one writer after the other in the order they
// came. A write is bounded: a peer that takes no byte of a line for the
// stall limit (30 s) ends the connection ("the peer stopped reading its
// input ({n} ms without a byte taken)"), and a caller may give its write a
// `Wait`: at its deadline or stop a write that has not begun gives up and
// leaves the connection as it was, one that has begun ends the connection
// ("a message to the peer was cut short: …"), since half a line can never
// be taken back.
//
// The end. The connection ends at the first of:
// - the end of the peer's output: debug "Incoming transport closed", the
//   close callback runs (exactly once; an error it returns is logged as the
//   warning "Connection close callback failed"), and the connection ends
//   with the callback's result;
// - a read error, or a line over the size limit (32 MiB): the connection
//   ends with that error;
// - a task that returns an error: the connection ends with it, its data
//   wrapped as {"spawned_at": where the task was started, "data": …};
// - `end()` called by the owner (the owner's main task finished).
// Requests still waiting then get "response to `{method}` never received:
// the connection closed"; later sends fail. `shutdown()` (also run by the
// destructor) stops the reader and every task and joins them, then drops
// the handlers and closes both descriptors; tasks must honour the stop token
// they are given.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "acp-client/jsonrpc/message.hpp"
#include "acp-client/jsonrpc/rpc_error.hpp"
#include "base/json/value.hpp"
#include "base/sync/wait.hpp"

namespace tarsk::acp::jsonrpc {

struct ConnectionCore;
class ConnectionContext;

// How a request of ours ended without a result.
struct RequestFailure {
  enum class Kind {
    Error,          // the peer answered with an error (`error`)
    NeverReceived,  // the answer will never come (`reason`)
    TimedOut,       // the caller's deadline passed first
    Stopped,        // the caller's stop token was requested first
  };
  Kind kind = Kind::Error;
  std::string method;
  RpcError error;
  std::string reason;

  // Error: the error's display text; NeverReceived: "response to `{method}`
  // never received: {reason}"; the other two: "`{method}` timed out" and
  // "`{method}` was cancelled".
  std::string display() const;
};

// The answer to one request of ours. Dropping it gives up the wait: an
// answer that comes later is dropped as one for an unknown id.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<ConnectionCore> core, std::int64_t id, std::string method,
               std::optional<RequestFailure> send_failure);
  PendingReply(PendingReply&& other) noexcept;
  PendingReply& operator=(PendingReply&&) = delete;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply();

  std::int64_t id() const { return id_; }
  const std::string& method() const { return method_; }
  // Waits for the answer within `wait`: the result or the failure.
  std::expected<Json, RequestFailure> wait(const base::sync::Wait& wait = {});

 private:
  std::shared_ptr<ConnectionCore> core_;
  std::int64_t id_ = -1;
  std::string method_;
  std::optional<RequestFailure> send_failure_;
};

// Answers one incoming request exactly once. A responder dropped without an
// answer, while the connection is open, answers -32603 "Internal error"
// with data "request dropped without an answer". Move-only; a moved-from
// responder answers nothing.
class Responder {
 public:
  Responder(std::shared_ptr<ConnectionCore> core, base::json::JsonBox id, std::string method);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  const Json& id() const { return id_.get(); }
  const std::string& method() const { return method_; }
  // False when this responder is empty, has answered, or the connection is closed.
  bool respond(const Json& result);
  bool respond_error(const RpcError& error);
  bool valid() const { return core_ != nullptr; }
  // Requested when the peer sends "$/cancel_request" for this request.
  std::stop_token cancelled() const;

 private:
  void release();

  std::shared_ptr<ConnectionCore> core_;
  base::json::JsonBox id_;
  std::string method_;
  std::string key_;
};

struct IncomingRequest {
  base::json::JsonBox id;
  std::string method;
  base::json::JsonBox params;
};

struct IncomingNotification {
  std::string method;
  base::json::JsonBox params;
};

// What a handler made of a message: taken (the search ends), declined (the
// next handler is asked), or failed with an error (the search ends; a
// request is answered with the error).
struct HandlerOutcome {
  enum class Verdict { Taken, Declined, Failed };
  Verdict verdict = Verdict::Declined;
  std::optional<RpcError> error;

  static HandlerOutcome taken() { return {Verdict::Taken, std::nullopt}; }
  static HandlerOutcome declined() { return {Verdict::Declined, std::nullopt}; }
  static HandlerOutcome failed(RpcError error) { return {Verdict::Failed, std::move(error)}; }
};

// One member of a connection's handler chain. Runs on the reader thread:
// it must decide at once (parse and queue, or parse and start a task). A
// request handler that takes a request answers it before returning or moves
// `responder` into the task that will.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual HandlerOutcome on_request(IncomingRequest& request, Responder& responder,
                                    const ConnectionContext& connection);
  virtual HandlerOutcome on_notification(IncomingNotification& notification,
                                         const ConnectionContext& connection);
};

// The body of a task: runs on a thread of the connection; returns an error
// to end the whole connection with it. `stop` is requested when the
// connection ends.
using ConnectionTask = std::move_only_function<std::expected<void, RpcError>(std::stop_token stop)>;

enum class SpawnRefusal {
  ShuttingDown,  // the connection has ended
  AtCapacity,    // `max_tasks` tasks are running
};
// -32603 "Internal error" with "connection is shutting down" or "too many
// tasks are running on the connection ({n})".
RpcError spawn_refusal_error(SpawnRefusal refusal, std::size_t max_tasks);

// A cheap handle on a connection: copies share it. It stays usable after the
// connection has ended (every call then fails or returns at once).
class ConnectionContext {
 public:
  ConnectionContext() = default;
  explicit ConnectionContext(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}

  explicit operator bool() const { return core_ != nullptr; }
  // Sends a request; its answer comes through the returned reply. A request
  // that cannot be written fails when its reply is awaited: NeverReceived
  // ("failed to send the request: …"), or TimedOut / Stopped when `write`
  // ended before any of it went out.
  PendingReply request(std::string_view method, const Json& params,
                       const base::sync::Wait& write = {}) const;
  std::expected<void, std::string> notify(std::string_view method, const Json& params,
                                          const base::sync::Wait& write = {}) const;
  // Starts `task` on a thread of the connection. `spawned_at` names the
  // place that started it (in the envelope of its error).
  std::expected<void, SpawnRefusal> spawn(std::string spawned_at, ConnectionTask task) const;
  std::size_t max_tasks() const;
  // True once the connection has ended.
  bool is_closed() const;
  // Ends the connection with `result` unless it has ended already.
  void end(std::expected<void, RpcError> result) const;
  bool same_connection(const ConnectionContext& other) const { return core_ == other.core_; }

 private:
  std::shared_ptr<ConnectionCore> core_;
};

// Runs when the peer's output ends; its result is the connection's end.
using CloseCallback = std::function<std::expected<void, RpcError>(ConnectionContext)>;

class RpcConnection {
 public:
  struct Options {
    std::vector<std::shared_ptr<MessageHandler>> handlers;
    CloseCallback on_close;
    std::size_t max_line_bytes = kMaxLineBytes;
    std::size_t max_tasks = 64;
    // How long a line may wait for the peer to take a byte of it.
    std::chrono::milliseconds write_stall_limit = std::chrono::seconds(30);
  };

  // Takes both descriptors: reads the peer's lines from `input`, writes to
  // `output`. Nothing runs before `start`.
  RpcConnection(int input, int output, Options options);
  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;
  ~RpcConnection();

  ConnectionContext context() const;
  // Starts the reader thread.
  void start();
  // Ends the connection with `result` unless it has ended already.
  void end(std::expected<void, RpcError> result);
  // Requested once the connection has ended, whatever ended it.
  std::stop_token ended() const;
  // Waits for the end and gives its result.
  std::expected<void, RpcError> wait_end();
  // True once the reader has seen the end of the peer's output.
  bool incoming_closed() const;
  // True once a write found the peer's input closed (a broken pipe).
  bool outgoing_broken() const;
  // Ends the connection (as a success, when it has not ended), stops and
  // joins the reader and the tasks, drops the handlers, closes both
  // descriptors. Idempotent.
  void shutdown();

 private:
  std::shared_ptr<ConnectionCore> core_;
};

}  // namespace tarsk::acp::jsonrpc
