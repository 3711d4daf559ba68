#include "providers/chunk_stream.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/log.hpp"

namespace tarsk::providers {

namespace {
constexpr std::string_view kLogTarget = "tarsk_providers::stream";

bool is_terminal(const ChunkItem& item) { return !item.has_value() || item->done; }
}  // namespace

// The channel between one stream task and its consumer.
struct ChunkChannel {
  explicit ChunkChannel(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

  std::mutex mutex;
  std::condition_variable_any item_ready;   // the consumer waits here
  std::condition_variable_any space_ready;  // the task waits here
  std::deque<ChunkItem> items;
  const std::size_t capacity;
  bool closed = false;         // the task has returned
  bool receiver_gone = false;  // the stream was dropped
  std::stop_source stop;
};

ChunkSender::ChunkSender(std::shared_ptr<ChunkChannel> channel) : channel_(std::move(channel)) {}

bool ChunkSender::send(ChunkItem item) {
  ChunkChannel& channel = *channel_;
  std::unique_lock lock(channel.mutex);
  channel.space_ready.wait(lock, channel.stop.get_token(), [&] {
    return channel.receiver_gone || channel.items.size() < channel.capacity;
  });
  if (channel.receiver_gone || channel.stop.stop_requested()) return false;
  channel.items.push_back(std::move(item));
  lock.unlock();
  channel.item_ready.notify_one();
  return true;
}

std::stop_token ChunkSender::stop_token() const { return channel_->stop.get_token(); }

struct ChunkStream::State {
  std::shared_ptr<ChunkChannel> channel;
  std::thread task;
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
  std::unique_lock lock(channel.mutex);
  const auto ready = [&] { return !channel.items.empty() || channel.closed; };
  if (deadline == kNoStreamDeadline) {
    channel.item_ready.wait(lock, ready);
  } else if (!channel.item_ready.wait_until(lock, deadline, ready)) {
    return {Next::Kind::TimedOut, std::nullopt};
  }
  if (!channel.items.empty()) {
    ChunkItem item = std::move(channel.items.front());
    channel.items.pop_front();
    lock.unlock();
    channel.space_ready.notify_one();
    if (is_terminal(item)) state_->terminated = true;
    return {Next::Kind::Item, std::move(item)};
  }
  // Closed and empty: the task returned without its terminal item.
  state_->terminated = true;
  return {Next::Kind::Item, ChunkItem(std::unexpected(stream_ended_without_terminal_error()))};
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
