/*
 * Turns the pieces of a response body into server-sent events. Both ways of reading, next() and
 * read_block(), go through read_item(), which feeds one slice to the reader and records the end or
 * the failure in finished_ and error_. next() collects completed events in queue_, while
 * read_block() passes them straight to its caller. A failure sets finished_ as well, so nothing
 * more is read after it.
 */
#include "providers/sse_events.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/http/content_type.hpp"

namespace tarsk::providers {

// The status is only quoted in the message and not judged, so the caller decides which answers to
// test.
std::optional<core::CoreError> web_page_instead_of_events(const ProviderResponse& response,
                                                          std::string_view label) {
  if (base::http::media_type_of(response.header("Content-Type")) != "text/html")
    return std::nullopt;
  return core::CoreError::provider(fmt::format(
      "{} answered with a web page (HTTP {}, text/html), not a stream of events: check the "
      "provider's Base URL and API Path",
      label, response.status()));
}

SseEventStream::SseEventStream(ProviderResponse response, std::size_t max_line_bytes)
    : response_(std::move(response)), reader_(max_line_bytes) {}

void SseEventStream::read_item(const base::http::SseReader::EventHandler& on_event,
                               base::http::Deadline deadline) {
  std::expected<void, base::http::SseError> read;
  // substr() cuts the last slice short: a block of 150000 bytes is fed as 65536, 65536 and 18928.
  const auto feed_piece = [&] {
    const std::string_view piece = std::string_view(block_).substr(fed_, kFeedBytes);
    fed_ += piece.size();
    read = reader_.feed(piece, on_event);
  };
  if (fed_ < block_.size()) {
    feed_piece();
  } else {
    // The spent block goes back to the transfer, whose next bytes it takes.
    base::http::StreamItem item = response_.next_chunk(deadline, std::move(block_));
    // A moved-from string has no promised content, so block_ is emptied and fed_ reset before
    // either is used again.
    block_.clear();
    fed_ = 0;
    switch (item.kind) {
      case base::http::StreamItem::Kind::Data:
        block_ = std::move(item.data);
        feed_piece();
        break;
      case base::http::StreamItem::Kind::End:
        finished_ = true;
        read = reader_.finish(on_event);
        break;
      case base::http::StreamItem::Kind::Error:
        finished_ = true;
        error_ = stream_error(item.error);
        break;
      // `read` still holds success here, so no end or error is recorded and a later call can go on
      // waiting.
      case base::http::StreamItem::Kind::TimedOut:
        break;
    }
  }
  if (!read) {
    // Events completed before the faulty line still went out first.
    finished_ = true;
    error_ = core::CoreError::provider(read.error().message);
    response_.cancel();
  }
}

std::optional<core::Result<SseEvent>> SseEventStream::next() {
  while (true) {
    // The order of these checks matters: queued events go out before the error that followed them,
    // and the error goes out once, before the end.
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
    read_item([this](SseEvent& event) { queue_.push_back(std::move(event)); });
  }
}

SseEventStream::Block SseEventStream::read_block(
    const std::function<bool(const SseEvent&)>& on_event, base::http::Deadline deadline) {
  if (error_) return Block::Failed;
  if (finished_) return Block::End;
  bool stop = false;
  read_item(
      [&](SseEvent& event) {
        // The reader may complete more events from the same slice after the stop; they are
        // dropped.
        if (!stop) stop = on_event(event);
      },
      deadline);
  if (stop) return Block::More;
  if (error_) return Block::Failed;
  return finished_ ? Block::End : Block::More;
}

core::CoreError SseEventStream::take_error() {
  // Taking the error leaves finished_ set, so a later read_block() gives End.
  core::CoreError error = error_ ? std::move(*error_) : core::CoreError::provider("");
  error_.reset();
  return error;
}

}  // namespace tarsk::providers
