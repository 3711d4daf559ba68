#pragma once

// The stream every `chat_stream` returns, and the task behind it.
//
// `spawn_provider_stream` runs a provider's stream task on a thread of its
// own. The task sends chunks and errors into a bounded channel; the consumer
// takes them with `ChunkStream::next(deadline)`.
//
// Guarantees to the consumer:
// - the items come in the order the task sent them;
// - exactly one terminal item: a chunk with `done` set or an error. When the
//   task ends without sending one (it returned early, threw, or was
//   stopped), the consumer gets "Stream ended without a protocol terminal
//   event" in its place. After the terminal item the stream ends, whatever
//   the task sent after it;
// - dropping the stream stops the task: its stop token is requested (which
//   cancels its HTTP transfer at once, see HttpClient::send), a send into the
//   channel gives false from then on, and the destructor waits for the task
//   to return.
// A task that has only its reply's events left to read can hand that
// reading to the consumer instead (`ChunkSender::hand_over`): the consumer's
// own `next` then reads the network and decodes the items it hands out, so
// that no item crosses between threads. The guarantees above hold alike.
//
// The channel holds at most `capacity` items, and no more text than
// `kChunkChannelBytes` (an item larger than that alone is still taken by an
// empty channel): a task that runs ahead of its consumer waits in `send`, and
// so stops reading the network. A consumer
// that wakes takes every item waiting at once and hands them out without
// waking the task again, so a busy stream costs a wake-up per batch rather
// than per item; an item is never held back to fill a batch.
//
//   ChunkStream stream = spawn_provider_stream([=](ChunkSender& out) {
//     ... out.send_chunk(chunk) ...; out.send_error(error);
//   });
//   for (;;) {
//     auto next = stream.next(Clock::now() + idle_timeout);
//     if (next.kind == ChunkStream::Next::Kind::End) break;
//     ...
//   }

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/types/chat.hpp"

namespace tarsk::providers {

using StreamClock = std::chrono::steady_clock;
using StreamDeadline = StreamClock::time_point;
inline constexpr StreamDeadline kNoStreamDeadline = StreamDeadline::max();

// One item of a chat stream.
using ChunkItem = core::Result<core::ChatStreamChunk>;

// Items a channel holds by default before the task has to wait.
inline constexpr std::size_t kDefaultChunkCapacity = 256;
// Bytes of text (content, reasoning, tool calls, error texts) the items in a
// channel hold before the task has to wait.
inline constexpr std::size_t kChunkChannelBytes = std::size_t{4} << 20;

// The bytes of text an item carries, as the channel counts them.
std::size_t chunk_item_bytes(const ChunkItem& item);

struct ChunkChannel;

// The rest of a reply, read on the consumer's thread: what a task hands
// over once reading its reply's events is all that is left to do. Destroying
// it stops the transfer it reads.
class ChunkSource {
 public:
  enum class Pull {
    Items,     // items were appended to `out`
    TimedOut,  // the deadline passed first; nothing was appended
  };
  virtual ~ChunkSource() = default;
  // Appends the next items to `out`, at least one; once the reply is over
  // (its end, an error) the last of them is a terminal item, after which it
  // is not called again. Waits until the deadline at most. May throw: the
  // consumer then ends the stream as if the task had failed.
  virtual Pull pull(std::vector<ChunkItem>& out, StreamDeadline deadline) = 0;
};

// The task's end of the channel.
class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<ChunkChannel> channel);

  // Puts an item into the channel, waiting while it is full. False when the
  // consumer has gone (or stopped the task): the item is dropped.
  bool send(ChunkItem item);
  // Puts every item of `items` into the channel in order with as few locks
  // and wake-ups as room allows (waiting whenever the channel is full), and
  // empties `items`. False when the consumer has gone: the rest is dropped.
  // A task that decodes several items from one network read sends them
  // together; it should not hold an item back while it waits for the network.
  bool send_all(std::vector<ChunkItem>& items);
  // Hands the rest of the reply to the consumer, after the items sent
  // before; the task should return then, sending nothing more (a later send
  // gives false). False when the consumer has gone: the source is dropped.
  bool hand_over(std::unique_ptr<ChunkSource> source);
  bool send_chunk(core::ChatStreamChunk chunk) { return send(std::move(chunk)); }
  bool send_error(core::CoreError error) { return send(std::unexpected(std::move(error))); }

  // Requested when the consumer drops the stream.
  std::stop_token stop_token() const;
  bool stop_requested() const { return stop_token().stop_requested(); }

 private:
  std::shared_ptr<ChunkChannel> channel_;
};

// A provider's stream task: sends its items and returns.
using StreamTask = std::move_only_function<void(ChunkSender&)>;

class ChunkStream {
 public:
  struct Next {
    enum class Kind {
      Item,      // `item` is set
      TimedOut,  // the deadline passed first; the stream goes on
      End,       // nothing more will come
    };
    Kind kind = Kind::End;
    std::optional<ChunkItem> item;
  };

  // A stream that yields this one error and ends; no task runs.
  static ChunkStream from_error(core::CoreError error);

  ChunkStream(ChunkStream&& other) noexcept;
  ChunkStream& operator=(ChunkStream&& other) noexcept;
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;
  // Stops the task and waits for it to return.
  ~ChunkStream();

  // The next item, waiting until the deadline at most.
  Next next(StreamDeadline deadline = kNoStreamDeadline);

  // True once the terminal item has been handed out.
  bool terminated() const;

 private:
  friend ChunkStream spawn_provider_stream(StreamTask task, std::size_t capacity);
  struct State;
  explicit ChunkStream(std::unique_ptr<State> state);
  void stop();
  ChunkSource::Pull pull_from_source(StreamDeadline deadline);

  std::unique_ptr<State> state_;
};

// Starts `task` on a thread of its own and returns the consumer's stream.
// An exception escaping the task is logged and ends the task.
ChunkStream spawn_provider_stream(StreamTask task, std::size_t capacity = kDefaultChunkCapacity);

// "Stream ended without a protocol terminal event" (Provider).
core::CoreError stream_ended_without_terminal_error();

}  // namespace tarsk::providers
