#include "providers/chunk_stream.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.hpp"

namespace tarsk::providers {

namespace {
constexpr std::string_view kLogTarget = "tarsk_providers::stream";

bool is_terminal(const ChunkItem& item) { return !item.has_value() || item->done; }
}  // namespace

// The channel between one stream task and its consumer.
//
// Hand-offs are cheap while both sides are busy: the consumer takes every
// item that has come in with one lock and then hands them out one by one
// without locking, and a side wakes the other only when that one is asleep.
// An item is never held back: an item sent to a sleeping consumer wakes it
// at once, and the consumer sleeps only when nothing is left.
//
// The bound counts the consumer's batch: `items` plus the items taken and
// not yet handed out never exceed `capacity`, and each item handed out
// makes room for one more. `in_batch` is lowered by the consumer without
// the lock; a waiting task is told through `sender_waiting` (both are
// sequentially consistent, so one of the two sides always sees the other).
struct ChunkChannel {
  explicit ChunkChannel(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

  bool full() const { return items.size() + in_batch.load() >= capacity; }

  std::mutex mutex;
  std::condition_variable item_ready;       // the consumer waits here
  std::condition_variable_any space_ready;  // the task waits here
  std::deque<ChunkItem> items;
  const std::size_t capacity;
  std::atomic<std::size_t> in_batch{0};     // taken by the consumer, not yet handed out
  std::atomic<bool> sender_waiting{false};  // the task sleeps on space_ready
  bool receiver_waiting = false;            // the consumer sleeps on item_ready
  bool closed = false;                      // the task has returned
  bool receiver_gone = false;               // the stream was dropped
  std::stop_source stop;
};

ChunkSender::ChunkSender(std::shared_ptr<ChunkChannel> channel) : channel_(std::move(channel)) {}

bool ChunkSender::send(ChunkItem item) {
  ChunkChannel& channel = *channel_;
  std::unique_lock lock(channel.mutex);
  if (!channel.receiver_gone && channel.full()) {
    channel.sender_waiting = true;
    channel.space_ready.wait(lock, channel.stop.get_token(),
                             [&] { return channel.receiver_gone || !channel.full(); });
    channel.sender_waiting = false;
  }
  if (channel.receiver_gone || channel.stop.stop_requested()) return false;
  channel.items.push_back(std::move(item));
  const bool wake = std::exchange(channel.receiver_waiting, false);
  lock.unlock();
  if (wake) channel.item_ready.notify_one();
  return true;
}

std::stop_token ChunkSender::stop_token() const { return channel_->stop.get_token(); }

struct ChunkStream::State {
  std::shared_ptr<ChunkChannel> channel;
  std::thread task;
  std::deque<ChunkItem> batch;  // taken from the channel, handed out in order
  bool terminated = false;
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
  {
    std::lock_guard lock(channel.mutex);
    channel.receiver_gone = true;
    channel.items.clear();
  }
  // Runs the task's stop callbacks here, which cancel its HTTP transfer.
  channel.stop.request_stop();
  channel.space_ready.notify_all();
  if (state_->task.joinable()) state_->task.join();
  state_.reset();
}

ChunkStream ChunkStream::from_error(core::CoreError error) {
  auto state = std::make_unique<State>();
  state->channel = std::make_shared<ChunkChannel>(1);
  state->channel->items.push_back(std::unexpected(std::move(error)));
  state->channel->closed = true;
  return ChunkStream(std::move(state));
}

bool ChunkStream::terminated() const { return !state_ || state_->terminated; }

ChunkStream::Next ChunkStream::next(StreamDeadline deadline) {
  if (!state_ || state_->terminated) return {};
  ChunkChannel& channel = *state_->channel;
  std::deque<ChunkItem>& batch = state_->batch;
  if (batch.empty()) {
    std::unique_lock lock(channel.mutex);
    const auto ready = [&] { return !channel.items.empty() || channel.closed; };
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
    if (channel.items.empty()) {
      // Closed and empty: the task returned without its terminal item.
      state_->terminated = true;
      return {Next::Kind::Item, ChunkItem(std::unexpected(stream_ended_without_terminal_error()))};
    }
    batch.swap(channel.items);
    channel.in_batch = batch.size();
  }
  ChunkItem item = std::move(batch.front());
  batch.pop_front();
  std::size_t handed = 1;
  if (is_terminal(item)) {
    // Whatever the task sent after its terminal item is dropped.
    state_->terminated = true;
    handed += batch.size();
    batch.clear();
  }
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
    channel->item_ready.notify_all();
  });
  return ChunkStream(std::move(state));
}

core::CoreError stream_ended_without_terminal_error() {
  return core::CoreError::provider("Stream ended without a protocol terminal event");
}

}  // namespace tarsk::providers
