#pragma once

// The body of a streamed answer: a bounded channel from the task that
// produces the answer (a relay reading a provider) to the connection that
// writes it. The response is sent as soon as the handler returns it; the
// body follows chunk by chunk as the producer sends them, and ends when the
// producer closes the channel.
//
//   auto body = std::make_shared<BodyChannel>();   // 32 chunks at most
//   GatewayResponse answer = GatewayResponse::streamed(200, body);
//   // as chunks arrive (the gateway's relays do this on the HTTP engine's
//   // thread, so that no thread waits for room):
//   if (body->try_send(std::move(chunk)) == BodyChannel::TrySend::Full)
//     body->on_room([] { /* send what waits, resume the source */ });
//   ...
//   body->close();
//
// Producer side (any thread):
// - `send` waits while the channel holds `capacity` chunks and fails once
//   the receiver is gone (the client disconnected, the server cut the
//   connection, or the answer was a HEAD answer, which sends no body).
// - `try_send` never waits; with `Full` the producer may ask `on_room` to be
//   told when a chunk has been taken (a producer that pauses a transfer).
// - `receiver_gone` can be looked at between waits on something else; a
//   producer that has closed may `wait_receiver_gone` until the connection
//   has written or dropped everything.
// - `close` ends the body after the chunks already sent; `abort` cuts it
//   short (an HTTP/1.1 chunked body ends without its last chunk, an HTTP/2
//   stream is reset), so a client can tell a cut answer from a whole one. A
//   producer holds the channel through a `BodySender`, which aborts the body
//   when it is dropped unclosed (a relay that fails or throws).
//
// Receiver side (the connection): `try_receive`, `notify_when_ready` and
// `receiver_done`.
//
// Idle comment: when `idle_comment` is set, the connection writes it as a
// chunk of its own whenever `idle_after` passes without a chunk (server-sent
// events keep-alive: ":\n\n" after 15 seconds); the wait starts again after
// every chunk and every comment.
//
// Held tail: a producer that holds back the end of what it has (a redactor
// waiting to see whether a secret begins there) asks with `release_after`
// to be called once that time has passed; the receiver, while it waits for
// a chunk, calls it then (on its own thread), and the producer sends what
// it held.
//
// Stall watch: with an idle comment and `stall_after` set, a producer that
// asked with `on_stall` is told (on the receiver's thread, as a comment is
// taken) once the receiver has waited `stall_after` for a chunk, the
// comments not counted, and again after each further such wait. A
// producer that can no longer move (it waits for nothing that will come)
// ends its body then, instead of leaving the client waiting for ever.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarsk::gateway {

class BodyChannel {
 public:
  static constexpr std::size_t kDefaultCapacity = 32;

  explicit BodyChannel(std::size_t capacity = kDefaultCapacity);
  BodyChannel(const BodyChannel&) = delete;
  BodyChannel& operator=(const BodyChannel&) = delete;

  // ---- producer
  // Waits for room; false once the receiver is gone (the chunk is dropped).
  bool send(std::string chunk);
  // The same with a limit: nullopt when the deadline passed first.
  std::optional<bool> send_until(std::string chunk, std::chrono::steady_clock::time_point deadline);
  enum class TrySend { Sent, Full, Gone };
  // Takes the chunk only when it is Sent: a refused one is left as it was.
  TrySend try_send(std::string&& chunk);
  // Calls `ready` once (from whichever thread frees room, or at once) when
  // a chunk has room or the receiver is gone. A later call replaces an
  // earlier one not yet made.
  void on_room(std::function<void()> ready);
  // Ends the body after what was sent. Idempotent.
  void close();
  // Marks the body as cut short: the connection ends it without its proper
  // end (see above). Idempotent; `close` after it changes nothing.
  void abort();
  bool receiver_gone() const;
  // Calls `gone` once (from the receiver's thread, or at once) when the
  // receiver is done: it went away, or it took everything. A producer that
  // waits on something else (a paused or silent transfer) learns of a
  // client that left without sending anything. A later call replaces an
  // earlier one not yet made.
  void on_receiver_gone(std::function<void()> gone);
  // Waits until the receiver has finished (written everything or gone);
  // false when the deadline passed first.
  bool wait_receiver_gone(std::chrono::steady_clock::time_point deadline);

  // Calls `stalled` at each stall the receiver sees (see above). Held
  // until the receiver is done.
  void on_stall(std::function<void()> stalled);
  // Calls `release` once, from the receiver, when `after` has passed (see
  // above). A later call replaces an earlier one not yet made; none is
  // made once the receiver is done.
  void release_after(std::chrono::milliseconds after, std::function<void()> release);

  // ---- receiver
  enum class Next { Chunk, Empty, End, Aborted };
  // Takes the next chunk into `out` when there is one.
  Next try_receive(std::string& out);
  // Calls `ready` once when a chunk, the end or an abort can be received
  // (at once when one can now). One waiter at a time.
  void notify_when_ready(std::function<void()> ready);
  // The receiver will take nothing more: every later send fails.
  void receiver_done();
  // The idle comment to write now (when `idle_comment` is set), after
  // telling the producer of a stall when there is one.
  std::string idle_chunk();
  // When the producer's release is due (time_point::max() when none is
  // asked for), and the release once it is due (nothing before).
  std::chrono::steady_clock::time_point release_due() const;
  void release_if_due();

  // ---- idle comment (set before the answer is returned)
  std::optional<std::string> idle_comment;
  std::chrono::milliseconds idle_after{std::chrono::seconds(15)};
  // ---- stall watch (set before the answer is returned; zero: none)
  std::chrono::milliseconds stall_after{0};

 private:
  bool ready_to_receive() const;  // under mutex_
  void fire(std::function<void()>& callback, std::unique_lock<std::mutex>& lock);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable gone_;
  std::deque<std::string> chunks_;
  bool closed_ = false;
  bool aborted_ = false;
  bool receiver_gone_ = false;
  std::function<void()> on_room_;
  std::function<void()> on_ready_;
  std::function<void()> on_gone_;
  std::function<void()> on_stall_;
  std::function<void()> on_release_;
  std::chrono::steady_clock::time_point release_due_ = std::chrono::steady_clock::time_point::max();
  // When the receiver last took a chunk or the producer was last told of a
  // stall (at first, when the channel was made).
  std::chrono::steady_clock::time_point moved_ = std::chrono::steady_clock::now();
};

// The producer's handle: the channel, aborted when the handle goes without
// `close` having been called. Move-only.
class BodySender {
 public:
  BodySender() = default;
  explicit BodySender(std::shared_ptr<BodyChannel> channel) : channel_(std::move(channel)) {}
  BodySender(BodySender&& other) noexcept = default;
  BodySender& operator=(BodySender&& other) noexcept {
    if (this != &other) {
      finish();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~BodySender() { finish(); }

  BodyChannel* operator->() const { return channel_.get(); }
  explicit operator bool() const { return channel_ != nullptr; }
  // Ends the body properly and lets go of the channel.
  void close() {
    if (channel_) channel_->close();
    channel_.reset();
  }

 private:
  void finish() {
    if (channel_) channel_->abort();
    channel_.reset();
  }
  std::shared_ptr<BodyChannel> channel_;
};

}  // namespace tarsk::gateway
