#pragma once

// The server-sent events of a streamed response body, one at a time, read
// with base/http's SseReader as the body arrives.
//
//   auto events = parse_sse_events(std::move(response));
//   while (auto item = events.next()) {
//     if (!*item) { out.send_error(item->error()); return; }  // first error ends
//     const base::http::SseEvent& event = **item;
//   }
//   // end of body
//
// Failures (Provider errors): "Stream error: {}" when the body breaks off
// (the transport's text), "Invalid UTF-8 in stream event", "Stream line
// longer than 16777216 bytes" for a line past the reader's cap, and "Stream
// event longer than 67108864 bytes" for an event whose data lines pass its
// cap. After an error the stream ends.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "base/http/sse.hpp"
#include "core/error.hpp"
#include "providers/chunk_stream.hpp"
#include "providers/http_client.hpp"

namespace tarsk::providers {

using SseEvent = base::http::SseEvent;

class SseEventStream {
 public:
  explicit SseEventStream(ProviderResponse response,
                          std::size_t max_line_bytes = base::http::SseReader::kDefaultMaxLineBytes);

  // The next event or error; none at the end of the events (after the last
  // event of the body, or after an error).
  std::optional<core::Result<SseEvent>> next();

  // True when next() answers without waiting for the network: an event
  // (or the error, or the end) is already at hand.
  bool ready() const { return !queue_.empty() || error_.has_value() || finished_; }

  // Stops the transfer (from any thread).
  void cancel() { response_.cancel(); }

  // The other way of reading (not to be mixed with next()): waits for the
  // next piece of the body and hands each event it completes to `on_event`,
  // the stream's own event (valid during the call), which gives true to
  // stop: the reply is over and the rest is not read. More: read on;
  // End: the body ended and every event was handed out; Failed: the body
  // broke off or a line was unreadable (the events before it were handed
  // out), take_error() gives the error.
  enum class Block { More, End, Failed };
  Block read_block(const std::function<bool(const SseEvent&)>& on_event);
  core::CoreError take_error();

 private:
  // Waits for the next piece of the body and hands the events it completes
  // to `on_event`; records the end or the error.
  void read_item(const base::http::SseReader::EventHandler& on_event);

  ProviderResponse response_;
  base::http::SseReader reader_;
  std::deque<SseEvent> queue_;
  std::optional<core::CoreError> error_;
  bool finished_ = false;
};

inline SseEventStream parse_sse_events(ProviderResponse response) {
  return SseEventStream(std::move(response));
}

// The most items a stream task decodes before it hands them over.
inline constexpr std::size_t kItemsPerHandOver = 16;

// The loop of a stream task: reads the events and hands their items to the
// consumer in batches. `on_event(event, items)` appends the items of one
// event and gives true when the reply is over (the last item it appended is
// the terminal one); `on_end(items)` appends the terminal item when the
// events end first; an error of the event stream, passed through
// `on_error(error)` (which may reword it), is the terminal item then. Items
// go out whenever the next event is not already at hand, every
// kItemsPerHandOver items, and at the end: nothing waits for the network
// unsent. Returns once the terminal item went out or the consumer is gone.
template <typename OnEvent, typename OnEnd, typename OnError>
void hand_over_event_items(SseEventStream& events, ChunkSender& out, OnEvent&& on_event,
                           OnEnd&& on_end, OnError&& on_error) {
  std::vector<ChunkItem> items;
  bool finished = false;
  bool consumer_gone = false;
  for (;;) {
    const auto block = events.read_block([&](const SseEvent& event) {
      finished = on_event(event, items);
      if (!finished && items.size() >= kItemsPerHandOver) consumer_gone = !out.send_all(items);
      return finished || consumer_gone;
    });
    if (consumer_gone) return;
    if (finished) {
      out.send_all(items);
      return;
    }
    if (block == SseEventStream::Block::Failed) {
      items.push_back(std::unexpected(on_error(events.take_error())));
      out.send_all(items);
      return;
    }
    if (block == SseEventStream::Block::End) {
      on_end(items);
      out.send_all(items);
      return;
    }
    // The end of what the network brought: nothing waits for more unsent.
    if (!items.empty() && !out.send_all(items)) return;
  }
}

}  // namespace tarsk::providers
