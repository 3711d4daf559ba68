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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

  // The other way of reading (not to be mixed with next()): reads the next
  // 64 KiB of what the transfer brought, waiting for the next piece of the
  // body only once all of that is read (until the deadline at most: More,
  // with nothing handed out, when it passes first), and hands each event it completes to
  // `on_event`, the stream's own event (valid during the call), which gives true to stop: the reply
  // is over and the rest is not read. More: read on; End: the body ended and every event was handed
  // out; Failed: the body broke off or a line was unreadable (the events before it were handed
  // out), take_error() gives the error.
  enum class Block { More, End, Failed };
  Block read_block(const std::function<bool(const SseEvent&)>& on_event,
                   base::http::Deadline deadline = base::http::kNoDeadline);
  core::CoreError take_error();

 private:
  // Reads the next 64 KiB of the body bytes at hand, or waits for the next
  // piece of the body (until the deadline at most) once they are all read,
  // and hands the events they complete to `on_event`; records the end or
  // the error.
  void read_item(const base::http::SseReader::EventHandler& on_event,
                 base::http::Deadline deadline = base::http::kNoDeadline);

  ProviderResponse response_;
  base::http::SseReader reader_;
  // The body bytes last taken from the transfer, read kFeedBytes at a time
  // (the items of one piece stay in the processor's caches until they are
  // handed out) up to `fed_`; once read, handed back for the next bytes.
  static constexpr std::size_t kFeedBytes = std::size_t{64} << 10;
  std::string block_;
  std::size_t fed_ = 0;
  std::deque<SseEvent> queue_;
  std::optional<core::CoreError> error_;
  bool finished_ = false;
};

// A successful answer that is a web page (Content-Type text/html) where a
// stream of events was asked for: what answers at the address is not the
// model service (a site's page, a sign-in page, a proxy's notice). Provider
// "{label} answered with a web page (HTTP {status}, text/html), not a stream
// of events: check the provider's Base URL and API Path". None otherwise.
std::optional<core::CoreError> web_page_instead_of_events(const ProviderResponse& response,
                                                          std::string_view label);

inline SseEventStream parse_sse_events(ProviderResponse response) {
  return SseEventStream(std::move(response));
}

// The reading of a reply's events, handed by its stream task to the
// consumer (ChunkSender::hand_over), whose `next` then reads the network and
// decodes on its own thread. `state` is what the decoding keeps from event to
// event. `on_event(state, event, items)` appends the items of one event and
// gives true when the reply is over (the last item it appended is the
// terminal one); `on_end(state, items)` appends the terminal item when the
// events end first; an error of the event stream, passed through
// `on_error(error)` (which may reword it), is the terminal item then. Each
// pull hands out what one slice of the body completes (read_block): nothing
// waits for the network unsent.
template <typename State, typename OnEvent, typename OnEnd, typename OnError>
class EventItemSource final : public ChunkSource {
 public:
  EventItemSource(SseEventStream events, State state, OnEvent on_event, OnEnd on_end,
                  OnError on_error)
      : events_(std::move(events)),
        state_(std::move(state)),
        on_event_(std::move(on_event)),
        on_end_(std::move(on_end)),
        on_error_(std::move(on_error)) {}

  Pull pull(std::vector<ChunkItem>& out, StreamDeadline deadline) override {
    for (;;) {
      bool finished = false;
      const auto block = events_.read_block(
          [&](const SseEvent& event) {
            finished = on_event_(state_, event, out);
            return finished;
          },
          deadline);
      if (finished) return Pull::Items;
      if (block == SseEventStream::Block::Failed) {
        out.push_back(std::unexpected(on_error_(events_.take_error())));
        return Pull::Items;
      }
      if (block == SseEventStream::Block::End) {
        on_end_(state_, out);
        return Pull::Items;
      }
      if (!out.empty()) return Pull::Items;
      if (StreamClock::now() >= deadline) return Pull::TimedOut;
    }
  }

 private:
  SseEventStream events_;
  State state_;
  OnEvent on_event_;
  OnEnd on_end_;
  OnError on_error_;
};

// The last step of a stream task: hands the reading of the events to the
// consumer. False when the consumer has gone.
template <typename State, typename OnEvent, typename OnEnd, typename OnError>
bool hand_over_event_reading(ChunkSender& out, SseEventStream events, State state, OnEvent on_event,
                             OnEnd on_end, OnError on_error) {
  return out.hand_over(std::make_unique<EventItemSource<State, OnEvent, OnEnd, OnError>>(
      std::move(events), std::move(state), std::move(on_event), std::move(on_end),
      std::move(on_error)));
}

}  // namespace tarsk::providers
