#include "providers/chunk_stream.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace tarsk::providers {

namespace {
constexpr std::string_view kLogTarget = "tarsk_providers::stream";

// How long a consumer that has handed out every item looks for more before
// it goes to sleep. A task busy decoding sends its next item within a few
// microseconds; catching it here spares the task a wake-up call and the
// consumer a sleep, each dearer than decoding the item. A consumer waiting
// on the network sleeps after this short while.
constexpr auto kLookBeforeSleeping = std::chrono::microseconds(20);

bool is_terminal(const ChunkItem& item) { return !item.has_value() || item->done; }

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

// The channel between one stream task and its consumer.
//
// Hand-offs are cheap while both sides are busy: the consumer takes every
// item that has come in with one lock (swapping its emptied vector for the
// channel's, so that neither side allocates in the steady state) and then
// hands them out one by one without locking; a side wakes the other only
// when that one is asleep, and the consumer looks for news a short while
// before it sleeps. An item is never held back: an item sent to a sleeping
// consumer wakes it at once.
//
// The bound counts the consumer's batch: `items` plus the items taken and
// not yet handed out never exceed `capacity`, and each item handed out
// makes room for one more. `in_batch` is lowered by the consumer without
// the lock; a waiting task is told through `sender_waiting` (both are
// sequentially consistent, so one of the two sides always sees the other).
// `news` is only a hint for the consumer's look before sleeping.
struct ChunkChannel {
  explicit ChunkChannel(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

  bool full() const {
    return items.size() + in_batch.load() >= capacity || bytes.load() >= kChunkChannelBytes;
  }

  std::mutex mutex;
  std::condition_variable item_ready;       // the consumer waits here
  std::condition_variable_any space_ready;  // the task waits here
  std::vector<ChunkItem> items;
  const std::size_t capacity;
  std::atomic<std::size_t> in_batch{0};  // taken by the consumer, not yet handed out
  // The text of `items` and of the batch not yet handed out; lowered by the
  // consumer without the lock, as `in_batch` is.
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> sender_waiting{false};  // the task sleeps on space_ready
  bool receiver_waiting = false;            // the consumer sleeps on item_ready
  bool closed = false;                      // the task has returned
  bool receiver_gone = false;               // the stream was dropped
  // Handed over by the task, after `items`; the consumer takes it once it
  // has taken every item before it.
  std::unique_ptr<ChunkSource> source;
  bool handed_over = false;
  std::stop_source stop;
  // Items sent (or the task ended) since the consumer last took them. On a
  // cache line of its own: the consumer reads it in a loop.
  alignas(64) std::atomic<bool> news{false};
};

ChunkSender::ChunkSender(std::shared_ptr<ChunkChannel> channel) : channel_(std::move(channel)) {}

namespace {

// Moves items from `items[at]` on into the channel while there is room,
// waiting for room first when there is none. False when the consumer has
// gone or the task was stopped.
bool put_items(ChunkChannel& channel, std::span<ChunkItem> items, std::size_t& at) {
  std::unique_lock lock(channel.mutex);
  if (!channel.receiver_gone && channel.full()) {
    channel.sender_waiting = true;
    channel.space_ready.wait(lock, channel.stop.get_token(),
                             [&] { return channel.receiver_gone || !channel.full(); });
    channel.sender_waiting = false;
  }
  if (channel.receiver_gone || channel.stop.stop_requested() || channel.handed_over) return false;
  do {
    channel.bytes.fetch_add(chunk_item_bytes(items[at]));
    channel.items.push_back(std::move(items[at++]));
  } while (at < items.size() && !channel.full());
  const bool wake = std::exchange(channel.receiver_waiting, false);
  lock.unlock();
  // After the unlock, so that a consumer looking for news does not run
  // into the lock still held.
  if (!channel.news.load(std::memory_order_relaxed)) {
    channel.news.store(true, std::memory_order_release);
  }
  if (wake) channel.item_ready.notify_one();
  return true;
}

}  // namespace

bool ChunkSender::send(ChunkItem item) {
  std::size_t at = 0;
  return put_items(*channel_, std::span<ChunkItem>(&item, 1), at);
}

bool ChunkSender::send_all(std::vector<ChunkItem>& items) {
  std::size_t at = 0;
  bool sent = true;
  while (sent && at < items.size()) sent = put_items(*channel_, items, at);
  items.clear();
  return sent;
}

bool ChunkSender::hand_over(std::unique_ptr<ChunkSource> source) {
  ChunkChannel& channel = *channel_;
  std::unique_lock lock(channel.mutex);
  if (channel.receiver_gone || channel.stop.stop_requested() || channel.handed_over) {
    lock.unlock();
    return false;  // `source` goes here, outside the lock
  }
  channel.source = std::move(source);
  channel.handed_over = true;
  const bool wake = std::exchange(channel.receiver_waiting, false);
  lock.unlock();
  channel.news.store(true, std::memory_order_release);
  if (wake) channel.item_ready.notify_one();
  return true;
}

std::stop_token ChunkSender::stop_token() const { return channel_->stop.get_token(); }

struct ChunkStream::State {
  std::shared_ptr<ChunkChannel> channel;
  std::thread task;
  std::vector<ChunkItem> batch;  // taken from the channel, handed out in order
  std::size_t handed_out = 0;    // of `batch`
  bool terminated = false;
  // Taken from the channel once every item before it was: `batch` is then
  // filled from it, on this thread.
  std::unique_ptr<ChunkSource> source;
};

ChunkStream::ChunkStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChunkStream::ChunkStream(ChunkStream&& other) noexcept = default;

ChunkStream& ChunkStream::operator=(ChunkStream&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChunkStream::~ChunkStream() { stop(); }

void ChunkStream::stop() {
  if (!state_) return;
  ChunkChannel& channel = *state_->channel;
  std::unique_ptr<ChunkSource> source;
  {
    std::lock_guard lock(channel.mutex);
    channel.receiver_gone = true;
    channel.items.clear();
    source = std::move(channel.source);
  }
  // Stops its transfer.
  source.reset();
  state_->source.reset();
  // Runs the task's stop callbacks here, which cancel its HTTP transfer.
  channel.stop.request_stop();
  channel.space_ready.notify_all();
  if (state_->task.joinable()) state_->task.join();
  state_.reset();
}

ChunkStream ChunkStream::from_error(core::CoreError error) {
  auto state = std::make_unique<State>();
  state->channel = std::make_shared<ChunkChannel>(1);
  state->channel->bytes = error.message().size();
  state->channel->items.push_back(std::unexpected(std::move(error)));
  state->channel->closed = true;
  return ChunkStream(std::move(state));
}

namespace {

// Waits up to kLookBeforeSleeping (never past the deadline) for the task to
// send something, without the lock.
void look_for_news(const ChunkChannel& channel, StreamDeadline deadline) {
  const auto news = [&] { return channel.news.load(std::memory_order_acquire); };
  if (news()) return;
  const auto now = StreamClock::now();
  if (deadline <= now) return;
  const auto until = deadline - now > kLookBeforeSleeping ? now + kLookBeforeSleeping : deadline;
  do {
    for (int i = 0; i < 32; ++i) {
      if (news()) return;
      cpu_relax();
    }
  } while (StreamClock::now() < until);
}

}  // namespace

ChunkSource::Pull ChunkStream::pull_from_source(StreamDeadline deadline) {
  std::vector<ChunkItem>& batch = state_->batch;
  bool failed = false;
  try {
    const ChunkSource::Pull pulled = state_->source->pull(batch, deadline);
    if (pulled == ChunkSource::Pull::TimedOut && batch.empty()) return pulled;
  } catch (const std::exception& e) {
    base::log::error(kLogTarget, "stream task failed: {}", e.what());
    failed = true;
  } catch (...) {
    base::log::error(kLogTarget, "stream task failed with an unknown exception");
    failed = true;
  }
  // A source that failed (the items it gave before still go out) or gave
  // nothing ends the stream as a task that returned without its terminal
  // item does.
  if (failed || batch.empty()) {
    batch.push_back(std::unexpected(stream_ended_without_terminal_error()));
  }
  return ChunkSource::Pull::Items;
}

bool ChunkStream::terminated() const { return !state_ || state_->terminated; }

ChunkStream::Next ChunkStream::next(StreamDeadline deadline) {
  if (!state_ || state_->terminated) return {};
  ChunkChannel& channel = *state_->channel;
  std::vector<ChunkItem>& batch = state_->batch;
  if (state_->handed_out == batch.size()) {
    batch.clear();
    state_->handed_out = 0;
    if (!state_->source) {
      look_for_news(channel, deadline);
      std::unique_lock lock(channel.mutex);
      const auto ready = [&] {
        return !channel.items.empty() || channel.source != nullptr || channel.closed;
      };
      if (!ready()) {
        channel.receiver_waiting = true;
        bool woken = true;
        if (deadline == kNoStreamDeadline) {
          channel.item_ready.wait(lock, ready);
        } else {
          woken = channel.item_ready.wait_until(lock, deadline, ready);
        }
        channel.receiver_waiting = false;
        if (!woken) return {Next::Kind::TimedOut, std::nullopt};
      }
      if (!channel.items.empty()) {
        batch.swap(channel.items);
        channel.in_batch = batch.size();
        channel.news.store(false, std::memory_order_relaxed);
      } else if (channel.source) {
        state_->source = std::move(channel.source);
      } else {
        // Closed and empty: the task returned without its terminal item.
        state_->terminated = true;
        return {Next::Kind::Item,
                ChunkItem(std::unexpected(stream_ended_without_terminal_error()))};
      }
    }
    if (state_->source && pull_from_source(deadline) == ChunkSource::Pull::TimedOut) {
      return {Next::Kind::TimedOut, std::nullopt};
    }
  }
  if (state_->source) {
    // Read on this thread: no room to give back to a task.
    ChunkItem& item = batch[state_->handed_out++];
    if (!is_terminal(item)) return {Next::Kind::Item, std::move(item)};
    Next last{Next::Kind::Item, std::move(item)};
    state_->terminated = true;
    batch.clear();
    state_->handed_out = 0;
    state_->source.reset();
    return last;
  }
  ChunkItem item = std::move(batch[state_->handed_out++]);
  std::size_t handed = 1;
  std::size_t handed_bytes = chunk_item_bytes(item);
  if (is_terminal(item)) {
    // Whatever the task sent after its terminal item is dropped.
    state_->terminated = true;
    handed += batch.size() - state_->handed_out;
    for (std::size_t i = state_->handed_out; i < batch.size(); ++i)
      handed_bytes += chunk_item_bytes(batch[i]);
    batch.clear();
    state_->handed_out = 0;
  }
  channel.bytes.fetch_sub(handed_bytes);
  channel.in_batch.fetch_sub(handed);
  if (channel.sender_waiting.load()) {
    // Taking the lock makes sure the task is asleep (or has not yet
    // checked for room) before it is told.
    { std::lock_guard lock(channel.mutex); }
    channel.space_ready.notify_one();
  }
  return {Next::Kind::Item, std::move(item)};
}

ChunkStream spawn_provider_stream(StreamTask task, std::size_t capacity) {
  auto state = std::make_unique<ChunkStream::State>();
  state->channel = std::make_shared<ChunkChannel>(capacity);
  state->task = std::thread([channel = state->channel, task = std::move(task)]() mutable {
    try {
      ChunkSender sender(channel);
      task(sender);
    } catch (const std::exception& e) {
      base::log::error(kLogTarget, "stream task failed: {}", e.what());
    } catch (...) {
      base::log::error(kLogTarget, "stream task failed with an unknown exception");
    }
    // Whatever the task held (its transfer, its client) goes before the
    // consumer hears that the stream is over.
    task = nullptr;
    {
      std::lock_guard lock(channel->mutex);
      channel->closed = true;
    }
    channel->news.store(true, std::memory_order_release);
    channel->item_ready.notify_all();
  });
  return ChunkStream(std::move(state));
}

std::size_t chunk_item_bytes(const ChunkItem& item) {
  if (!item) return item.error().message().size();
  const core::ChatStreamChunk& chunk = *item;
  std::size_t bytes = 0;
  if (chunk.content) bytes += chunk.content->size();
  if (chunk.thinking) bytes += chunk.thinking->size();
  if (chunk.tool_calls) {
    for (const auto& call : *chunk.tool_calls) {
      bytes += call.id.size() + call.type.size() + call.function.name.size() +
               call.function.arguments.size();
    }
  }
  return bytes;
}

core::CoreError stream_ended_without_terminal_error() {
  return core::CoreError::provider("Stream ended without a protocol terminal event");
}

}  // namespace tarsk::providers
