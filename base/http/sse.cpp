/*
 * Cuts a body that arrives in arbitrary blocks into lines and builds events from them. `feed`
 * keeps an unfinished line in `partial_` between calls and gives each whole line to
 * `process_line`, which adds its field to `current_`; a blank line leads to `dispatch`, which
 * hands the event out and resets that state. `finish` belongs after the last block, because it
 * treats whatever is still held as complete. Both limits and the UTF-8 check report through
 * `fail`, whose stored error answers later calls.
 */
#include "base/http/sse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/byte_scan.hpp"
#include "base/unicode.hpp"

namespace tarsk::base::http {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The value of a field whose colon ends at `value_at`: one space after the
// colon is dropped.
std::string_view after_colon(std::string_view line, std::size_t value_at) {
  std::string_view value = line.substr(value_at);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

// A loop stops at the first non-ASCII byte, which is always a character boundary since only
// single-byte characters precede it, so the decoder can start there instead of at the front.
bool is_utf8(std::string_view text) {
  // Most event lines are ASCII (JSON escapes the rest); check eight bytes at
  // a time before decoding anything.
  std::size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer: a view may start at any alignment.
    std::memcpy(&word, text.data() + pos, 8);
    // The mask picks the top bit of each of the eight bytes, so byte order does not matter. The
    // loop below then finds the exact byte.
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  for (; pos < text.size(); ++pos) {
    if (static_cast<unsigned char>(text[pos]) >= 0x80) break;
  }
  return pos == text.size() || unicode::validate_utf8(text.substr(pos)).has_value();
}

}  // namespace

SseReader::SseReader(std::size_t max_line_bytes, std::size_t max_event_bytes)
    : max_line_bytes_(max_line_bytes), max_event_bytes_(max_event_bytes) {}

std::expected<void, SseError> SseReader::fail(SseError error) {
  // Stored as a copy because `error` itself is moved into the result. The partial line's storage
  // is given back, as a failed reader reads no further.
  failure_ = error;
  partial_.clear();
  partial_.shrink_to_fit();
  return std::unexpected(std::move(error));
}

std::expected<void, SseError> SseReader::line_too_long() {
  return fail(SseError{SseError::Kind::LineTooLong,
                       fmt::format("Stream line longer than {} bytes", max_line_bytes_)});
}

std::expected<void, SseError> SseReader::feed(std::string_view bytes,
                                              std::vector<SseEvent>& events) {
  return feed(bytes, [&](SseEvent& event) { events.push_back(std::move(event)); });
}

std::expected<void, SseError> SseReader::finish(std::vector<SseEvent>& events) {
  return finish([&](SseEvent& event) { events.push_back(std::move(event)); });
}

std::expected<void, SseError> SseReader::feed(std::string_view bytes,
                                              const EventHandler& on_event) {
  if (failure_) return std::unexpected(*failure_);
  std::size_t pos = 0;
  // An empty block leaves the flag set: after "data: a\r", "" and "\ndata: b", the LF still
  // belongs to the CR.
  if (skip_lf_ && !bytes.empty()) {
    skip_lf_ = false;
    if (bytes.front() == '\n') pos = 1;
  }
  while (pos < bytes.size()) {
    bool non_ascii = false;
    const std::size_t end = find_line_end(bytes, pos, non_ascii);
    if (end == bytes.size()) {
      // Checked before the append, so `partial_` never grows past the limit, even when no line end
      // ever comes. With a limit of 16, 11 bytes held and 6 more arriving fail at once.
      if (partial_.size() + (bytes.size() - pos) > max_line_bytes_) return line_too_long();
      partial_.append(bytes.substr(pos));
      break;
    }
    std::string_view line = bytes.substr(pos, end - pos);
    // A line begun in an earlier block is checked whole.
    bool ascii = !non_ascii;
    if (!partial_.empty()) {
      if (partial_.size() + line.size() > max_line_bytes_) return line_too_long();
      partial_.append(line);
      line = partial_;
      ascii = false;
    } else if (line.size() > max_line_bytes_) {
      return line_too_long();
    }
    // A CR ends its line at once, without waiting to see whether an LF follows; otherwise an event
    // closed by a CR at the end of a block would be held back until the next one.
    if (bytes[end] == '\r') {
      if (end + 1 == bytes.size()) {
        skip_lf_ = true;
        pos = end + 1;
      } else {
        pos = bytes[end + 1] == '\n' ? end + 2 : end + 1;
      }
    } else {
      pos = end + 1;
    }
    auto processed = process_line(line, ascii, on_event);
    // Only now, since `line` may be a view into `partial_` while it is processed.
    if (!partial_.empty()) partial_.clear();
    if (!processed) return processed;
  }
  return {};
}

std::expected<void, SseError> SseReader::finish(const EventHandler& on_event) {
  if (failure_) return std::unexpected(*failure_);
  // A repeated call succeeds and hands out nothing more.
  if (finished_) return {};
  finished_ = true;
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    auto processed = process_line(line, false, on_event);
    if (!processed) return processed;
  }
  // Needed even after a last line was processed: "data: last" without a line end only fills
  // `current_`. If a blank line has already closed the event, there is no data and this hands out
  // nothing.
  dispatch(on_event);
  return {};
}

std::expected<void, SseError> SseReader::process_line(std::string_view line, bool ascii,
                                                      const EventHandler& on_event) {
  // Comes before the line is sorted, so a malformed byte in a comment or an ignored field fails
  // the stream too.
  if (!ascii && !is_utf8(line)) {
    return fail(SseError{SseError::Kind::InvalidUtf8, "Invalid UTF-8 in stream event"});
  }
  // Marks are stripped before the test for a blank line, so a first line holding nothing else
  // counts as blank and still uses up the first-line state.
  if (first_line_) {
    first_line_ = false;
    while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  }
  if (line.empty()) {
    dispatch(on_event);
    return {};
  }
  if (line.front() == ':') return {};

  // Nearly every line is a "data" or an "event" one, whose field is known
  // without a look for the colon.
  if (line.size() >= 5 && std::memcmp(line.data(), "data:", 5) == 0) {
    return add_data(after_colon(line, 5));
  }
  if (line.size() >= 6 && std::memcmp(line.data(), "event:", 6) == 0) {
    set_event_name(after_colon(line, 6));
    return {};
  }
  // Reached by the rarer fields and by lines without a colon: a bare "data" arrives here with an
  // empty value and still adds an empty data line.
  std::string_view field = line;
  std::string_view value;
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = after_colon(line, colon + 1);
  }
  if (field == "data") return add_data(value);
  if (field == "event") {
    set_event_name(value);
  } else if (field == "id") {
    // `last_event_id_` changes at once, even if the event turns out to have no data and is
    // dropped. An empty value sets both to "", which differs from an event without an id.
    if (value.find('\0') == std::string_view::npos) {
      current_.id.emplace(value);
      last_event_id_.assign(value);
    }
  } else if (field == "retry") {
    std::uint64_t retry = 0;
    const char* first = value.data();
    const char* last = value.data() + value.size();
    // The digit test is needed because `from_chars` would read "12x" as 12. A number too large for
    // 64 bits gives an error code and is ignored as well.
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos &&
        std::from_chars(first, last, retry).ec == std::errc()) {
      current_.retry = retry;
    }
  }
  return {};
}

std::expected<void, SseError> SseReader::add_data(std::string_view value) {
  // The joining line feed counts towards the limit: with 12, "0123", "45" and "6789" just fit, as
  // 4 + 1 + 2 + 1 + 4.
  if (current_.data.size() + (has_data_ ? 1 : 0) + value.size() > max_event_bytes_) {
    current_.data.clear();
    current_.data.shrink_to_fit();
    return fail(SseError{SseError::Kind::EventTooLong,
                         fmt::format("Stream event longer than {} bytes", max_event_bytes_)});
  }
  // (The data was cleared when the last event went out.)
  if (has_data_) current_.data += '\n';
  current_.data.append(value);
  // Set for an empty value too, so an event whose only data line is empty is still handed out, and
  // a second line gets its separator.
  has_data_ = true;
  return {};
}

void SseReader::set_event_name(std::string_view name) {
  // Streams name most events alike: the last name is kept and only
  // replaced when it differs.
  if (!has_event_ || current_.event != name) current_.event.assign(name);
  has_event_ = true;
}

void SseReader::dispatch(const EventHandler& on_event) {
  if (has_data_) {
    // Without this, an unnamed event would carry the name kept from an earlier one.
    if (!has_event_) current_.event.clear();
    on_event(current_);
  }
  // The reset also happens when nothing was handed out, so an "event: x" without data does not
  // name the next event. `clear` keeps the string's storage and is valid after the handler has
  // moved from it.
  has_event_ = false;
  current_.data.clear();
  has_data_ = false;
  current_.id.reset();
  current_.retry.reset();
}

}  // namespace tarsk::base::http
