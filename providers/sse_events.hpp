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
#include <optional>
#include <vector>

#include "base/http/sse.hpp"
#include "core/error.hpp"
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

 private:
  ProviderResponse response_;
  base::http::SseReader reader_;
  std::deque<SseEvent> queue_;
  std::vector<SseEvent> scratch_;
  std::optional<core::CoreError> error_;
  bool finished_ = false;
};

inline SseEventStream parse_sse_events(ProviderResponse response) {
  return SseEventStream(std::move(response));
}

}  // namespace tarsk::providers
