#pragma once

// An incremental reader of server-sent events (the text/event-stream
// format). Feed it the body as it arrives, in blocks cut anywhere; it hands
// out each event as soon as its terminating blank line has been read.
//
// Rules:
// - Lines end with CR, LF or CRLF, also when the CR and the LF arrive in
//   different blocks.
// - Byte-order marks (U+FEFF) at the start of the first line are removed;
//   elsewhere they are part of the text.
// - Lines starting with ":" are comments.
// - "field: value" (one space after the colon is dropped; a line without a
//   colon is a field with an empty value). "data" lines are joined with "\n";
//   "event" names the event; "id" (unless it holds NUL) and "retry" (digits
//   only) are reported with the event; other fields are ignored.
// - A blank line ends the event; an event without data lines is not handed
//   out. At the end of the body, a last line without a line end and an event
//   without a closing blank line are still handed out.
// - Every line must be well-formed UTF-8.
// - No line may be longer than the line limit (16 MiB by default), so a
//   body without line ends cannot grow the reader's memory without bound;
//   and the data of one event (its data lines joined) may not grow past the
//   event limit (64 MiB by default, the HTTP engine's cap on a whole body),
//   so neither can a body of data lines without a blank one.
// After an error the reader stays failed: every later call gives the error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::base::http {

struct SseEvent {
  // The "event" field, empty when there was none.
  std::string event;
  std::string data;
  std::optional<std::string> id;
  std::optional<std::uint64_t> retry;

  bool operator==(const SseEvent&) const = default;
};

struct SseError {
  enum class Kind { InvalidUtf8, LineTooLong, EventTooLong };
  Kind kind = Kind::InvalidUtf8;
  // "Invalid UTF-8 in stream event",
  // "Stream line longer than 16777216 bytes" or
  // "Stream event longer than 67108864 bytes".
  std::string message;

  bool operator==(const SseError&) const = default;
};

class SseReader {
 public:
  static constexpr std::size_t kDefaultMaxLineBytes = std::size_t{16} << 20;
  static constexpr std::size_t kDefaultMaxEventBytes = std::size_t{64} << 20;

  explicit SseReader(std::size_t max_line_bytes = kDefaultMaxLineBytes,
                     std::size_t max_event_bytes = kDefaultMaxEventBytes);

  // Reads a block of the body and appends the events it completes to
  // `events`. On error, the events completed before the faulty line have
  // been appended.
  std::expected<void, SseError> feed(std::string_view bytes, std::vector<SseEvent>& events);

  // The body has ended: reads what is left and appends the last event.
  std::expected<void, SseError> finish(std::vector<SseEvent>& events);

  // The same, handing each event to `on_event` as it completes. The event is
  // the reader's own until the call returns (the handler may move from it);
  // what it leaves keeps its storage for the next event, so a handler that
  // only reads makes no allocation per event.
  using EventHandler = std::function<void(SseEvent& event)>;
  std::expected<void, SseError> feed(std::string_view bytes, const EventHandler& on_event);
  std::expected<void, SseError> finish(const EventHandler& on_event);

  // The last "id" value seen, kept across events ("" before any).
  const std::string& last_event_id() const { return last_event_id_; }

 private:
  std::expected<void, SseError> fail(SseError error);
  std::expected<void, SseError> line_too_long();
  // `ascii`: the line is known to hold no byte of 0x80 or more, so it is
  // valid UTF-8 without a check.
  std::expected<void, SseError> process_line(std::string_view line, bool ascii,
                                             const EventHandler& on_event);
  // A "data" field's value joins the event's data.
  std::expected<void, SseError> add_data(std::string_view value);
  void set_event_name(std::string_view name);
  void dispatch(const EventHandler& on_event);

  std::size_t max_line_bytes_;
  std::size_t max_event_bytes_;
  std::string partial_;   // the start of a line whose end has not arrived
  bool skip_lf_ = false;  // the last block ended in CR: a leading LF belongs to it
  bool first_line_ = true;
  bool finished_ = false;
  std::optional<SseError> failure_;

  SseEvent current_;  // the event being read
  bool has_data_ = false;
  // The event has an "event" line: `current_.event` is its name (else it
  // holds an earlier event's name, cleared before the event is handed out).
  bool has_event_ = false;
  std::string last_event_id_;
};

}  // namespace tarsk::base::http
