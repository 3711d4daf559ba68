#include "providers/sse_events.hpp"

#include <utility>

namespace tarsk::providers {

SseEventStream::SseEventStream(ProviderResponse response, std::size_t max_line_bytes)
    : response_(std::move(response)), reader_(max_line_bytes) {}

std::optional<core::Result<SseEvent>> SseEventStream::next() {
  while (true) {
    if (!queue_.empty()) {
      SseEvent event = std::move(queue_.front());
      queue_.pop_front();
      return core::Result<SseEvent>(std::move(event));
    }
    if (error_) {
      core::CoreError error = std::move(*error_);
      error_.reset();
      return core::Result<SseEvent>(std::unexpected(std::move(error)));
    }
    if (finished_) return std::nullopt;

    base::http::StreamItem item = response_.next_chunk();
    std::expected<void, base::http::SseError> read;
    switch (item.kind) {
      case base::http::StreamItem::Kind::Data:
        read = reader_.feed(item.data, scratch_);
        break;
      case base::http::StreamItem::Kind::End:
        finished_ = true;
        read = reader_.finish(scratch_);
        break;
      case base::http::StreamItem::Kind::Error:
        finished_ = true;
        error_ = stream_error(item.error);
        break;
      case base::http::StreamItem::Kind::TimedOut:
        break;
    }
    for (SseEvent& event : scratch_) queue_.push_back(std::move(event));
    scratch_.clear();
    if (!read) {
      // Events completed before the faulty line still go out first.
      finished_ = true;
      error_ = core::CoreError::provider(read.error().message);
      response_.cancel();
    }
  }
}

SseEventStream::Block SseEventStream::read_block(
    const std::function<bool(const SseEvent&)>& on_event) {
  if (error_) return Block::Failed;
  if (finished_) return Block::End;
  bool stop = false;
  const base::http::SseReader::EventHandler handle = [&](SseEvent& event) {
    if (!stop) stop = on_event(event);
  };
  base::http::StreamItem item = response_.next_chunk();
  std::expected<void, base::http::SseError> read;
  switch (item.kind) {
    case base::http::StreamItem::Kind::Data:
      read = reader_.feed(item.data, handle);
      break;
    case base::http::StreamItem::Kind::End:
      finished_ = true;
      read = reader_.finish(handle);
      break;
    case base::http::StreamItem::Kind::Error:
      finished_ = true;
      error_ = stream_error(item.error);
      break;
    case base::http::StreamItem::Kind::TimedOut:
      break;
  }
  if (!read) {
    finished_ = true;
    error_ = core::CoreError::provider(read.error().message);
    response_.cancel();
  }
  if (stop) return Block::More;
  if (error_) return Block::Failed;
  return finished_ ? Block::End : Block::More;
}

core::CoreError SseEventStream::take_error() {
  core::CoreError error = error_ ? std::move(*error_) : core::CoreError::provider("");
  error_.reset();
  return error;
}

}  // namespace tarsk::providers
