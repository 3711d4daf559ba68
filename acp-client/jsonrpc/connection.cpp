/*
 * Runs a line-based JSON-RPC connection over two file descriptors. One reader thread polls the
 * input, splits it into lines and routes each message to a waiting PendingReply, to the handlers
 * in turn, or to a cancellation; handlers run on that thread and can hand work to task threads
 * through spawn. The state lives in ConnectionCore, shared by contexts, replies and responders and
 * guarded by its mutex, while a separate lock keeps written lines whole. The first call of finish
 * fixes the end result and wakes the waiters; shutdown then joins the threads before it closes the
 * descriptors.
 */
#include "acp-client/jsonrpc/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/sync/wait_lock.hpp"

namespace tarsk::acp::jsonrpc {
namespace {

constexpr std::string_view kRpcTarget = "tarsk_acp_client::rpc";
constexpr std::string_view kConnectionClosed = "the connection closed";

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Resets the variable to -1, so a second call on the same descriptor does nothing. ConnectionCore
// relies on this, as shutdown and the destructor both close input and output.
void close_descriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Wraps a task's error: same code and message, data {"spawned_at", "data"}.
RpcError task_error(RpcError error, const std::string& spawned_at) {
  Json envelope = Json::object();
  envelope["spawned_at"] = spawned_at;
  // Absent data becomes JSON null, so the "data" key is present either way.
  envelope["data"] = error.data ? error.data->get() : Json();
  error.data.emplace(std::move(envelope));
  return error;
}

// Why a line of ours did not go out whole. `Closed` covers every failure
// after which nothing more can be sent (the connection's end, an OS error).
struct WriteFailure {
  // TimedOut and Stopped promise that no byte of the line went out, so the stream is still at a
  // line boundary. A write cut short in the middle is reported as Closed instead.
  enum class Kind { Closed, TimedOut, Stopped };
  Kind kind = Kind::Closed;
  std::string text;
};

}  // namespace

// Held through shared_ptr, so a context, reply or responder may outlive the RpcConnection; it then
// finds `closed` set and the descriptors at -1. The reader and the tasks use a plain pointer,
// which works because shutdown joins them.
struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  // Created before the request is written and removed by its PendingReply, or by the sender when
  // the write fails. `answer` stays empty until deliver fills it.
  struct Pending {
    std::string method;
    std::optional<std::expected<Json, RpcError>> answer;
  };
  // State of the peer's requests under one id. A peer may reuse an id that is still open; both
  // responders then share this entry and its stop source, and the count keeps it alive until the
  // last one is released.
  struct OpenRequest {
    std::stop_source cancel;
    int responders = 0;
  };
  // `done` is set under the mutex as the thread's last change to its slot, which tells spawn that
  // the slot can be taken out of the list.
  struct TaskSlot {
    std::thread thread;
    bool done = false;
  };

  int input = -1;
  int output = -1;
  int wake[2] = {-1, -1};
  std::size_t max_line_bytes = kMaxLineBytes;
  std::size_t max_tasks = 64;
  std::chrono::milliseconds write_stall_limit{30'000};

  // One writer at a time, served in the order they came.
  base::sync::WaitLock write_lock;

  // Not recursive, and finish locks it, so neither finish nor write_line may be called with it
  // held. Callbacks, handlers and stop requests likewise run without it, since they may come back
  // into the connection.
  mutable std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<std::shared_ptr<MessageHandler>> handlers;
  CloseCallback on_close;
  // Changed under the mutex, so that waiters on `changed` cannot miss it, but atomic so that the
  // read and write loops can test it without locking.
  std::atomic<bool> closed{false};
  std::optional<std::expected<void, RpcError>> end_result;
  std::stop_source ended;
  bool incoming_closed = false;
  // Set on EPIPE alone: the peer no longer reads, though its output may still be arriving.
  std::atomic<bool> outgoing_broken{false};
  std::int64_t next_id = 0;
  std::map<std::int64_t, Pending> pending;
  std::map<std::string, OpenRequest> open_requests;
  std::list<TaskSlot> tasks;
  std::size_t running = 0;
  std::thread reader;
  bool started = false;
  bool shut_down = false;

  // The wake-up pipe is closed here and not in shutdown, so a finish still on its way to
  // wake_reader has an open descriptor to write to.
  ~ConnectionCore() {
    close_descriptor(input);
    close_descriptor(output);
    close_descriptor(wake[0]);
    close_descriptor(wake[1]);
  }

  // The result of the write is ignored on purpose: the pipe is non-blocking, and if it is full it
  // is readable already, which is enough to wake the poll.
  void wake_reader() {
    if (wake[1] < 0) return;
    char c = 1;
    (void)!::write(wake[1], &c, 1);
  }

  // The first result wins and later calls return without effect, so shutdown can call this with
  // success and not hide an earlier error. `closed` is set before the reader is woken, because the
  // reader tests it after draining the pipe.
  void finish(std::expected<void, RpcError> result) {
    {
      std::lock_guard lock(mutex);
      if (end_result) return;
      end_result = std::move(result);
      closed.store(true);
    }
    changed.notify_all();
    // Done after the mutex is released: request_stop runs the registered stop callbacks on this
    // thread, and one that took the mutex would deadlock.
    ended.request_stop();
    wake_reader();
  }

  // One whole line, or nothing of it: before its first byte a write gives
  // up cleanly at the end of `wait` (its deadline or its stop token). Once
  // some of it is out, giving up would leave half a message on the wire,
  // so the connection ends with the write; so it does when the peer takes
  // no byte for the stall limit. Waiting for the write lock counts towards
  // `wait` as well.
  std::expected<void, WriteFailure> write_line(std::string line,
                                               const base::sync::Wait& wait = {}) {
    using Kind = WriteFailure::Kind;
    line.push_back('\n');
    base::sync::WaitLock::Guard turn;
    {
      // Joins two reasons to stop queueing into one token, the caller's stop and the end of the
      // connection. Without the second, a writer could go on waiting for its turn on a connection
      // that has ended.
      std::stop_source give_up;
      std::stop_callback on_stop(wait.stop, [&give_up] { give_up.request_stop(); });
      std::stop_callback on_end(ended.get_token(), [&give_up] { give_up.request_stop(); });
      auto taken = write_lock.lock({wait.deadline, give_up.get_token()});
      if (!taken) {
        // Tested first, so that a wait broken off by the connection's end is reported as Closed
        // and not as a timeout or a stop.
        if (closed.load())
          return std::unexpected(WriteFailure{Kind::Closed, std::string(kConnectionClosed)});
        return std::unexpected(abandoned_write(wait, 0));
      }
      turn = std::move(*taken);
    }
    std::size_t done = 0;
    auto progress = base::sync::Clock::now();
    while (done < line.size()) {
      if (output < 0 || closed.load())
        return std::unexpected(WriteFailure{Kind::Closed, std::string(kConnectionClosed)});
      // Tried before the deadline is looked at, so once the turn is held a line can still go out
      // with a deadline already past, provided the pipe has room.
      ssize_t n = ::write(output, line.data() + done, line.size() - done);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        progress = base::sync::Clock::now();
        continue;
      }
      if (errno == EINTR) continue;
      // Other errors are returned without ending the connection here, which leaves the reader free
      // to go on taking the peer's output.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (errno == EPIPE) outgoing_broken.store(true);
        return std::unexpected(WriteFailure{Kind::Closed, os_error_text(errno)});
      }
      // The peer's input is full.
      const auto now = base::sync::Clock::now();
      // Reached only when the pipe is full. With 0 bytes out, just this write fails; with 10 of 50
      // bytes out, finish is called too, because the next line would be glued to the fragment.
      if (wait.stop.stop_requested() || now >= wait.deadline) {
        WriteFailure failure = abandoned_write(wait, done);
        if (done > 0) finish(std::unexpected(RpcError::internal(failure.text)));
        return std::unexpected(std::move(failure));
      }
      // Measured from the last byte taken, not from the start of the write, so a slow peer that
      // keeps reading is not cut off. With a limit of 30000 ms, each accepted chunk starts a new
      // 30 seconds.
      if (now - progress >= write_stall_limit) {
        std::string text =
            fmt::format("the peer stopped reading its input ({} ms without a byte taken)",
                        write_stall_limit.count());
        finish(std::unexpected(RpcError::internal(text)));
        return std::unexpected(WriteFailure{Kind::Closed, std::move(text)});
      }
      // Short slices, so that a stop, a deadline or the connection's end is seen soon.
      auto slice = std::min<base::sync::Clock::duration>({std::chrono::milliseconds(50),
                                                          write_stall_limit - (now - progress),
                                                          wait.deadline - now});
      pollfd pfd{output, POLLOUT, 0};
      ::poll(&pfd, 1,
             static_cast<int>(std::max<std::int64_t>(
                 1, std::chrono::ceil<std::chrono::milliseconds>(slice).count())));
    }
    return {};
  }

  // A write given up at the end of its wait, `done` bytes of it out.
  static WriteFailure abandoned_write(const base::sync::Wait& wait, std::size_t done) {
    const bool stopped = wait.stop.stop_requested();
    std::string why = stopped ? "the write was abandoned" : "the write timed out";
    if (done > 0)
      return {WriteFailure::Kind::Closed, "a message to the peer was cut short: " + why};
    return {stopped ? WriteFailure::Kind::Stopped : WriteFailure::Kind::TimedOut,
            std::move(why) + " before the peer took any of it"};
  }

  // ---- reader

  void run() {
    LineSplitter splitter(max_line_bytes);
    std::string chunk(64 * 1024, '\0');
    while (!closed.load()) {
      pollfd fds[2] = {{input, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        finish(std::unexpected(
            RpcError::internal("failed to wait for the peer's output: " + os_error_text(errno))));
        return;
      }
      // Looked at before the input, so that after the end no further data is read. The pipe is
      // emptied because poll would otherwise return at once on the next pass.
      if (fds[1].revents != 0) {
        char drain[64];
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
        continue;  // the loop condition sees the end
      }
      // Tests for any event and not just POLLIN: a hang-up or an error is also passed on to read,
      // which reports it as 0 or as an errno.
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(input, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        finish(std::unexpected(
            RpcError::internal("failed to read the peer's output: " + os_error_text(errno))));
        return;
      }
      if (n == 0) {
        close_incoming();
        return;
      }
      auto split = splitter.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)),
                                   [&](std::string_view line) {
                                     // One chunk may hold several lines. When one of them ends the
                                     // connection, the rest of the chunk is dropped.
                                     if (!closed.load()) route(line);
                                   });
      if (!split) {
        base::log::warn(kRpcTarget, "{}",
                        base::log::log_line("Incoming message too large, closing the connection",
                                            {{"error", split.error()}}));
        finish(std::unexpected(RpcError::internal(split.error())));
        return;
      }
    }
  }

  // The close callback runs on the reader thread, without the mutex and before finish, so it can
  // still use the connection. Its result becomes the end result unless the connection was ended
  // earlier; without a callback the end counts as success.
  void close_incoming() {
    base::log::debug(kRpcTarget, "Incoming transport closed");
    CloseCallback callback;
    {
      std::lock_guard lock(mutex);
      callback = on_close;
    }
    std::expected<void, RpcError> result;
    if (callback) {
      try {
        result = callback(ConnectionContext(shared_from_this()));
      } catch (const std::exception& e) {
        result = std::unexpected(RpcError::internal(e.what()));
      }
    }
    if (!result)
      base::log::warn(kRpcTarget, "{}",
                      base::log::log_line("Connection close callback failed",
                                          {{"error", result.error().display()}}));
    {
      std::lock_guard lock(mutex);
      // Set before finish, so that a thread woken by an end of the input's making already reads
      // true from incoming_closed.
      incoming_closed = true;
    }
    changed.notify_all();
    finish(std::move(result));
  }

  // Returns a copy, so that the handlers are called without the mutex held and can themselves
  // send, spawn or end the connection.
  std::vector<std::shared_ptr<MessageHandler>> current_handlers() {
    std::lock_guard lock(mutex);
    return handlers;
  }

  // Runs on the reader thread, as do the handlers it reaches. A handler that blocks on a
  // PendingReply here holds up the very thread that would deliver the reply, so such waiting
  // belongs in a spawned task.
  void route(std::string_view line) {
    if (is_blank_line(line)) return;
    IncomingMessage message = read_message(line);
    switch (message.kind) {
      case IncomingMessage::Kind::Invalid:
        return answer_invalid(message);
      case IncomingMessage::Kind::Response:
        return deliver(message);
      case IncomingMessage::Kind::Request:
        return offer_request(message);
      case IncomingMessage::Kind::Notification:
        return offer_notification(message);
    }
  }

  void answer_invalid(const IncomingMessage& message) {
    base::log::warn(kRpcTarget, "{}",
                    base::log::log_line("Invalid transport input, sending error response",
                                        {{"error", message.error->display()}}));
    auto written = write_line(error_line(message.id.get(), *message.error));
    if (!written)
      finish(std::unexpected(
          RpcError::internal("failed to send an error response: " + written.error().text)));
  }

  void deliver(IncomingMessage& message) {
    const Json& id = message.id.get();
    bool delivered = false;
    // Ids we send are signed 64-bit numbers counted up from 0. An unsigned id above INT64_MAX is
    // excluded because the conversion would wrap: 18446744073709551615 would become -1.
    if (id.is_number_integer() &&
        !(id.is_number_unsigned() &&
          id.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      std::lock_guard lock(mutex);
      auto found = pending.find(id.get<std::int64_t>());
      // A second response to the same id does not replace the first; it falls through to the
      // warning like an unknown id.
      if (found != pending.end() && !found->second.answer) {
        if (message.error) {
          found->second.answer.emplace(std::unexpected(std::move(*message.error)));
        } else {
          found->second.answer.emplace(std::move(message.result.get()));
        }
        delivered = true;
      }
    }
    if (delivered) {
      changed.notify_all();
      return;
    }
    base::log::warn(
        kRpcTarget, "{}",
        base::log::log_line("incoming_actor: received response for unknown id, no subscriber found",
                            {{"id", base::json::compact(id)}}));
  }

  void offer_request(IncomingMessage& message) {
    IncomingRequest request{std::move(message.id), std::move(message.method),
                            std::move(message.params)};
    // Gets its own copy of the id and method, so a handler may move parts out of the request. If a
    // handler accepts the request but leaves the responder unused, its destructor sends an error
    // when this method returns.
    Responder responder(shared_from_this(), request.id, request.method);
    ConnectionContext context(shared_from_this());
    for (const auto& handler : current_handlers()) {
      HandlerOutcome outcome;
      try {
        outcome = handler->on_request(request, responder, context);
      } catch (const std::exception& e) {
        outcome = HandlerOutcome::failed(RpcError::internal(e.what()));
      }
      // The first handler that does not decline settles the request. A failure is answered here
      // only while the responder is still valid, as the handler may have answered already or moved
      // it into a task.
      if (outcome.verdict == HandlerOutcome::Verdict::Declined) continue;
      if (outcome.verdict == HandlerOutcome::Verdict::Failed && responder.valid())
        responder.respond_error(outcome.error.value_or(RpcError::internal("handler failed")));
      return;
    }
    base::log::info(kRpcTarget, "{}",
                    base::log::log_line("Rejecting request with error, no handler",
                                        {{"method", request.method}}));
    responder.respond_error(RpcError::method_not_found(request.method));
  }

  void offer_notification(IncomingMessage& message) {
    IncomingNotification notification{std::move(message.method), std::move(message.params)};
    // Handled by the connection itself and not shown to the handlers; they notice it through the
    // token from Responder::cancelled.
    if (notification.method == "$/cancel_request") return cancel_request(notification.params.get());
    ConnectionContext context(shared_from_this());
    for (const auto& handler : current_handlers()) {
      HandlerOutcome outcome;
      try {
        outcome = handler->on_notification(notification, context);
      } catch (const std::exception& e) {
        outcome = HandlerOutcome::failed(RpcError::internal(e.what()));
      }
      if (outcome.verdict == HandlerOutcome::Verdict::Declined) continue;
      if (outcome.verdict == HandlerOutcome::Verdict::Failed) {
        base::log::warn(
            kRpcTarget, "{}",
            base::log::log_line(
                "Ignoring message-processing error because there is no request to answer",
                {{"method", notification.method},
                 {"error", outcome.error ? outcome.error->display() : ""}}));
      }
      return;
    }
    base::log::debug(
        kRpcTarget, "{}",
        base::log::log_line("Ignoring unhandled notification", {{"method", notification.method}}));
  }

  void cancel_request(const Json& params) {
    if (!params.is_object()) return;
    auto id = params.find("requestId");
    if (id == params.end()) return;
    std::stop_source cancel;
    {
      std::lock_guard lock(mutex);
      // The key must be formed just as the Responder constructor forms it, or the lookup would
      // miss. An id that is not open, for example one already answered, is ignored.
      auto open = open_requests.find(base::json::compact(*id));
      if (open == open_requests.end()) return;
      // Copies the stop source, which shares its state, so that the stop can be requested after
      // the mutex is released and even if the entry has been erased by then.
      cancel = open->second.cancel;
    }
    base::log::debug(
        kRpcTarget, "{}",
        base::log::log_line("Request cancelled by the peer", {{"id", base::json::compact(*id)}}));
    cancel.request_stop();
  }

  // ---- tasks

  std::expected<void, SpawnRefusal> spawn(std::string spawned_at, ConnectionTask task) {
    std::list<TaskSlot> finished;
    std::unique_lock lock(mutex);
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done) {
        auto next = std::next(it);
        finished.splice(finished.end(), tasks, it);
        it = next;
      } else {
        ++it;
      }
    }
    if (closed.load() || shut_down) return std::unexpected(SpawnRefusal::ShuttingDown);
    if (running >= max_tasks) return std::unexpected(SpawnRefusal::AtCapacity);
    ++running;
    // A std::list node keeps its address through splice and swap, so the thread may hold this
    // reference while the slot is moved to another list.
    TaskSlot& slot = tasks.emplace_back();
    std::stop_token stop = ended.get_token();
    // The mutex is held until the thread handle is stored, and the thread needs it to set `done`,
    // so a slot is not seen as done before it has its handle.
    slot.thread = std::thread(
        [this, &slot, stop, spawned_at = std::move(spawned_at), task = std::move(task)]() mutable {
          std::expected<void, RpcError> result;
          try {
            result = task(stop);
          } catch (const std::exception& e) {
            result = std::unexpected(RpcError::internal(e.what()));
          } catch (...) {
            result = std::unexpected(RpcError::internal("task failed"));
          }
          // A failed task ends the whole connection with its error; a task that means to fail one
          // request must answer through its responder and return success.
          if (!result) finish(std::unexpected(task_error(std::move(result).error(), spawned_at)));
          task = nullptr;  // its responder, if unanswered, answers before the task counts as done
          {
            std::lock_guard guard(mutex);
            slot.done = true;
            --running;
          }
          changed.notify_all();
        });
    lock.unlock();
    for (auto& done : finished) done.thread.join();
    return {};
  }
};

// ------------------------------------------------------------ RequestFailure

std::string RequestFailure::display() const {
  switch (kind) {
    case Kind::Error:
      return error.display();
    case Kind::NeverReceived:
      return "response to `" + method + "` never received: " + reason;
    case Kind::TimedOut:
      return "`" + method + "` timed out";
    case Kind::Stopped:
      return "`" + method + "` was cancelled";
  }
  return reason;
}

// -------------------------------------------------------------- PendingReply

PendingReply::PendingReply(std::shared_ptr<ConnectionCore> core, std::int64_t id,
                           std::string method, std::optional<RequestFailure> send_failure)
    : core_(std::move(core)),
      id_(id),
      method_(std::move(method)),
      send_failure_(std::move(send_failure)) {}

// Leaves the source without a core, so its destructor does not erase the entry that now belongs to
// this object.
PendingReply::PendingReply(PendingReply&& other) noexcept
    : core_(std::move(other.core_)),
      id_(other.id_),
      method_(std::move(other.method_)),
      send_failure_(std::move(other.send_failure_)) {}

PendingReply::~PendingReply() {
  // After a failed send there is nothing to erase. Otherwise erasing drops the interest in the
  // reply, and one that arrives later is logged as an unknown id.
  if (!core_ || send_failure_) return;
  std::lock_guard lock(core_->mutex);
  core_->pending.erase(id_);
}

std::expected<Json, RequestFailure> PendingReply::wait(const base::sync::Wait& wait) {
  RequestFailure failure;
  failure.method = method_;
  if (send_failure_) return std::unexpected(*send_failure_);
  if (!core_) {
    failure.kind = RequestFailure::Kind::NeverReceived;
    failure.reason = std::string(kConnectionClosed);
    return std::unexpected(std::move(failure));
  }
  std::unique_lock lock(core_->mutex);
  // The reference stays valid while the wait releases the mutex, since adding or erasing other ids
  // does not move a std::map node.
  auto& entry = core_->pending[id_];
  base::sync::wait_on(core_->changed, lock, wait,
                      [&] { return entry.answer.has_value() || core_->closed.load(); });
  // Tested before `closed`, so a reply delivered just before the connection ended is still
  // returned.
  if (entry.answer) {
    auto answer = std::move(*entry.answer);
    core_->pending.erase(id_);
    if (answer) return std::move(*answer);
    failure.kind = RequestFailure::Kind::Error;
    failure.error = std::move(answer).error();
    return std::unexpected(std::move(failure));
  }
  if (core_->closed.load()) {
    core_->pending.erase(id_);
    failure.kind = RequestFailure::Kind::NeverReceived;
    failure.reason = std::string(kConnectionClosed);
    return std::unexpected(std::move(failure));
  }
  // The entry is left in place after a timeout or a stop, so a later call of wait can still
  // collect the reply.
  failure.kind =
      wait.stop.stop_requested() ? RequestFailure::Kind::Stopped : RequestFailure::Kind::TimedOut;
  return std::unexpected(std::move(failure));
}

// ----------------------------------------------------------------- Responder

Responder::Responder(std::shared_ptr<ConnectionCore> core, base::json::JsonBox id,
                     std::string method)
    : core_(std::move(core)),
      id_(std::move(id)),
      method_(std::move(method)),
      key_(base::json::compact(id_.get())) {
  // Registers under the id's text; a second open request with the same id raises the count of the
  // existing entry.
  std::lock_guard lock(core_->mutex);
  ++core_->open_requests[key_].responders;
}

Responder::Responder(Responder&& other) noexcept
    : core_(std::move(other.core_)),
      id_(std::move(other.id_)),
      method_(std::move(other.method_)),
      key_(std::move(other.key_)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The request held so far would lose its responder here, so it is answered with an error
    // before the new one is taken over.
    if (core_) respond_error(RpcError::internal("request dropped without an answer"));
    core_ = std::move(other.core_);
    id_ = std::move(other.id_);
    method_ = std::move(other.method_);
    key_ = std::move(other.key_);
  }
  return *this;
}

// Makes sure the peer is not left waiting when a request is forgotten, for example by a task that
// returned early. After the end of the connection just the bookkeeping is undone.
Responder::~Responder() {
  if (!core_) return;
  if (!core_->closed.load()) {
    (void)core_->write_line(
        error_line(id_.get(), RpcError::internal("request dropped without an answer")));
  }
  release();
}

void Responder::release() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    auto open = core_->open_requests.find(key_);
    // The entry goes with its last responder: with two open requests under one id, the first
    // release leaves a count of 1 and cancellation still works for the other.
    if (open != core_->open_requests.end() && --open->second.responders <= 0)
      core_->open_requests.erase(open);
  }
  core_.reset();
}

// Works once: the responder is released even if the write failed, so a second call returns false
// and sends nothing. A true result means the line was written whole, not that the peer has handled
// it.
bool Responder::respond(const Json& result) {
  if (!core_) return false;
  auto written = core_->write_line(result_line(id_.get(), result));
  release();
  return written.has_value();
}

bool Responder::respond_error(const RpcError& error) {
  if (!core_) return false;
  auto written = core_->write_line(error_line(id_.get(), error));
  release();
  return written.has_value();
}

std::stop_token Responder::cancelled() const {
  // After an answer, the token returned has no stop state and so never reports a stop. Take the
  // token before responding; one taken earlier stays usable.
  if (!core_) return {};
  std::lock_guard lock(core_->mutex);
  auto open = core_->open_requests.find(key_);
  if (open == core_->open_requests.end()) return {};
  return open->second.cancel.get_token();
}

// ------------------------------------------------------------ MessageHandler

HandlerOutcome MessageHandler::on_request(IncomingRequest&, Responder&, const ConnectionContext&) {
  return HandlerOutcome::declined();
}

HandlerOutcome MessageHandler::on_notification(IncomingNotification&, const ConnectionContext&) {
  return HandlerOutcome::declined();
}

RpcError spawn_refusal_error(SpawnRefusal refusal, std::size_t max_tasks) {
  if (refusal == SpawnRefusal::ShuttingDown)
    return RpcError::internal("connection is shutting down");
  return RpcError::internal("too many tasks are running on the connection (" +
                            std::to_string(max_tasks) + ")");
}

// --------------------------------------------------------- ConnectionContext

namespace {

RequestFailure never_received(std::string_view method, std::string reason) {
  RequestFailure failure;
  failure.kind = RequestFailure::Kind::NeverReceived;
  failure.method = std::string(method);
  failure.reason = std::move(reason);
  return failure;
}

}  // namespace

PendingReply ConnectionContext::request(std::string_view method, const Json& params,
                                        const base::sync::Wait& write) const {
  if (!core_)
    return PendingReply(nullptr, -1, std::string(method),
                        never_received(method, std::string(kConnectionClosed)));
  std::int64_t id;
  {
    std::lock_guard lock(core_->mutex);
    // Tested under the mutex that finish holds when it sets `closed`, so no entry is registered
    // once the end is visible. The id -1 is never sent; it marks a reply that failed from the
    // start.
    if (core_->closed.load())
      return PendingReply(core_, -1, std::string(method),
                          never_received(method, std::string(kConnectionClosed)));
    id = core_->next_id++;
    // Registered before the line is written, because the reader may receive the answer before
    // write_line has returned.
    core_->pending[id].method = std::string(method);
  }
  auto written = core_->write_line(request_line(id, method, params), write);
  if (!written) {
    {
      std::lock_guard lock(core_->mutex);
      core_->pending.erase(id);
    }
    // Starts as NeverReceived and is narrowed for a timeout or a stop, where the line did not go
    // out. The failure is kept in the PendingReply and shows when wait is called.
    RequestFailure failure =
        never_received(method, "failed to send the request: " + written.error().text);
    if (written.error().kind == WriteFailure::Kind::TimedOut)
      failure.kind = RequestFailure::Kind::TimedOut;
    if (written.error().kind == WriteFailure::Kind::Stopped)
      failure.kind = RequestFailure::Kind::Stopped;
    return PendingReply(core_, id, std::string(method), std::move(failure));
  }
  return PendingReply(core_, id, std::string(method), std::nullopt);
}

std::expected<void, std::string> ConnectionContext::notify(std::string_view method,
                                                           const Json& params,
                                                           const base::sync::Wait& write) const {
  if (!core_) return std::unexpected(std::string(kConnectionClosed));
  auto written = core_->write_line(notification_line(method, params), write);
  if (!written) return std::unexpected(std::move(written).error().text);
  return {};
}

std::expected<void, SpawnRefusal> ConnectionContext::spawn(std::string spawned_at,
                                                           ConnectionTask task) const {
  if (!core_) return std::unexpected(SpawnRefusal::ShuttingDown);
  return core_->spawn(std::move(spawned_at), std::move(task));
}

// An empty context has no core and reports 0; in the same way its spawn refuses and is_closed is
// true.
std::size_t ConnectionContext::max_tasks() const { return core_ ? core_->max_tasks : 0; }

bool ConnectionContext::is_closed() const { return !core_ || core_->closed.load(); }

void ConnectionContext::end(std::expected<void, RpcError> result) const {
  if (core_) core_->finish(std::move(result));
}

// ------------------------------------------------------------- RpcConnection

RpcConnection::RpcConnection(int input, int output, Options options)
    : core_(std::make_shared<ConnectionCore>()) {
  // A peer that has gone away must give EPIPE to the writer, not end us.
  static const bool ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  // The core takes over both descriptors and closes them in shutdown, so the caller must not close
  // them as well.
  core_->input = input;
  core_->output = output;
  core_->handlers = std::move(options.handlers);
  core_->on_close = std::move(options.on_close);
  core_->max_line_bytes = options.max_line_bytes;
  core_->max_tasks = options.max_tasks;
  core_->write_stall_limit = options.write_stall_limit;
  // write_line depends on this: a blocking write to a full pipe could not notice its deadline, a
  // stop or the stall limit. The input needs no such flag, as the reader polls before it reads.
  if (output >= 0) ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);
  // On failure the connection ends at once, and start then creates no reader, since a reader
  // without the pipe could not be woken.
  if (::pipe2(core_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    core_->finish(std::unexpected(
        RpcError::internal("failed to create the reader's wake-up pipe: " + os_error_text(errno))));
  }
}

RpcConnection::~RpcConnection() { shutdown(); }

ConnectionContext RpcConnection::context() const { return ConnectionContext(core_); }

void RpcConnection::start() {
  std::lock_guard lock(core_->mutex);
  // Starts at most one reader, and none after shutdown, which would otherwise have joined too
  // early to see it.
  if (core_->started || core_->shut_down) return;
  core_->started = true;
  if (core_->closed.load()) return;
  core_->reader = std::thread([core = core_.get()] { core->run(); });
}

void RpcConnection::end(std::expected<void, RpcError> result) { core_->finish(std::move(result)); }

std::stop_token RpcConnection::ended() const { return core_->ended.get_token(); }

// Blocks until something calls finish and returns a copy, so several threads may wait and each
// gets the same result.
std::expected<void, RpcError> RpcConnection::wait_end() {
  std::unique_lock lock(core_->mutex);
  core_->changed.wait(lock, [&] { return core_->end_result.has_value(); });
  return *core_->end_result;
}

bool RpcConnection::incoming_closed() const {
  std::lock_guard lock(core_->mutex);
  return core_->incoming_closed;
}

bool RpcConnection::outgoing_broken() const { return core_->outgoing_broken.load(); }

// Must not run on the reader or a task thread, because it joins them. A second call returns at
// once and does not wait for one still in progress.
void RpcConnection::shutdown() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->shut_down) return;
    core_->shut_down = true;
  }
  // Comes before the joins: it wakes the reader and requests the stop that running tasks were
  // given. Tasks must heed that token, or the joins below wait for as long as they run.
  core_->finish({});
  if (core_->reader.joinable()) core_->reader.join();
  std::list<ConnectionCore::TaskSlot> tasks;
  {
    std::lock_guard lock(core_->mutex);
    // The connection is closed by now, so spawn refuses and adds no slot to the list after this
    // swap. The joins happen without the mutex, which a finishing task needs.
    tasks.swap(core_->tasks);
  }
  for (auto& task : tasks) task.thread.join();
  std::vector<std::shared_ptr<MessageHandler>> handlers;
  CloseCallback on_close;
  {
    std::lock_guard lock(core_->mutex);
    // Moved out under the mutex but destroyed after it is released, since a handler may own
    // replies or responders whose destructors lock it.
    handlers.swap(core_->handlers);
    on_close.swap(core_->on_close);
  }
  handlers.clear();
  on_close = nullptr;
  {
    // A writer sees the end within one of its slices and lets go.
    auto writing = core_->write_lock.lock();
    // Closed while holding the write lock, so no writer is between its check and its write;
    // otherwise the number could be reused by another file and receive our bytes.
    close_descriptor(core_->output);
  }
  // Needs no lock, because the reader, which alone uses the input, has been joined.
  close_descriptor(core_->input);
}

}  // namespace tarsk::acp::jsonrpc
