#include "base/http/http1_response.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/http/header_lines.hpp"
#include "base/unicode.hpp"

namespace tarsk::base::http {

namespace {

// A chunk-size line's longest: the size and any extensions after it.
constexpr std::size_t kMaxChunkLineBytes = 4096;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a comma-separated header value names `token` (ASCII case aside).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trim_blanks(value.substr(0, comma));
    if (unicode::equals_ignoring_ascii_case(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The last coding a Transfer-Encoding value names.
std::string_view last_coding(std::string_view value) {
  const std::size_t comma = value.rfind(',');
  return trim_blanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

// "123" or a list of one value repeated ("123, 123"); none when unreadable.
std::optional<std::uint64_t> content_length(std::string_view value) {
  std::optional<std::uint64_t> found;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trim_blanks(value.substr(0, comma));
    if (item.empty() || item.size() > 19) return std::nullopt;
    std::uint64_t length = 0;
    for (char c : item) {
      if (!is_digit(c)) return std::nullopt;
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (found && *found != length) return std::nullopt;
    found = length;
    if (comma == std::string_view::npos) return found;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

Http1ResponseReader::Event Http1ResponseReader::fail(HttpError::Kind kind, std::string message) {
  state_ = State::Failed;
  keep_alive_ = false;
  error_ = HttpError{kind, std::move(message)};
  Event event;
  event.kind = Event::Kind::Error;
  event.error = error_;
  return event;
}

Http1ResponseReader::Event Http1ResponseReader::next(std::string_view input, std::size_t& used) {
  used = 0;
  Event event;
  while (true) {
    const std::string_view rest = input.substr(used);
    switch (state_) {
      case State::Failed:
        event.kind = Event::Kind::Error;
        event.error = error_;
        return event;
      case State::Done:
        event.kind = Event::Kind::End;
        return event;
      case State::Body:
      case State::ChunkData: {
        if (rest.empty()) return event;
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        left_ -= take;
        if (left_ == 0) state_ = state_ == State::Body ? State::Done : State::ChunkEnd;
        used += take;
        event.kind = Event::Kind::Data;
        event.data = rest.substr(0, take);
        return event;
      }
      case State::UntilClose:
        if (rest.empty()) return event;
        used = input.size();
        event.kind = Event::Kind::Data;
        event.data = rest;
        return event;
      case State::Head:
      case State::ChunkSize:
      case State::ChunkEnd:
      case State::Trailers: {
        if (rest.empty()) return event;
        if (state_ == State::Head) started_ = true;
        const std::size_t newline = rest.find('\n');
        const std::size_t limit = state_ == State::Head || state_ == State::Trailers
                                      ? kMaxHeadBytes - std::min(kMaxHeadBytes, head_bytes_)
                                      : kMaxChunkLineBytes;
        const std::size_t length = newline == std::string_view::npos ? rest.size() : newline;
        if (line_.size() + length > limit) {
          return state_ == State::Head || state_ == State::Trailers
                     ? fail(HttpError::Kind::Transport, "Too large response headers")
                     : fail(HttpError::Kind::Transport,
                            "Illegal or missing hexadecimal sequence in chunked-encoding");
        }
        if (newline == std::string_view::npos) {
          line_.append(rest);
          used = input.size();
          return event;
        }
        used += newline + 1;
        std::string_view line = rest.substr(0, newline);
        std::string joined;
        if (!line_.empty()) {
          joined = std::move(line_);
          line_.clear();
          joined.append(line);
          line = joined;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Event step;
        if (state_ == State::Head) {
          head_bytes_ += line.size() + 2;
          step = head_line(line);
        } else if (state_ == State::Trailers) {
          head_bytes_ += line.size() + 2;
          if (line.empty()) {
            state_ = State::Done;
          } else if (auto trailer = read_header_line(line); !trailer) {
            return fail(HttpError::Kind::Transport, std::string(trailer.error()));
          }
        } else if (state_ == State::ChunkEnd) {
          if (!line.empty()) {
            return fail(HttpError::Kind::Transport, "Malformed encoding found in chunked-encoding");
          }
          state_ = State::ChunkSize;
        } else {
          step = chunk_size_line(line);
        }
        if (step.kind != Event::Kind::NeedMore) return step;
        break;
      }
    }
  }
}

Http1ResponseReader::Event Http1ResponseReader::head_line(std::string_view line) {
  if (head_.status == 0) {
    // A header line's characters are checked as it is read (read_header_line).
    if (const std::optional<std::string_view> fault = head_line_fault(line)) {
      return fail(HttpError::Kind::Transport, std::string(*fault));
    }
    // "HTTP/1.1 200 OK", "HTTP/1.0 404"
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || !is_digit(line[7]) || line[8] != ' ' ||
        !is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11]) ||
        (line.size() > 12 && line[12] != ' ')) {
      return fail(HttpError::Kind::Transport, "Weird server reply");
    }
    http10_ = line[7] == '0';
    head_.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (head_.status < 100) return fail(HttpError::Kind::Transport, "Weird server reply");
    return {};
  }
  if (line.empty()) return end_of_head();
  const auto header = read_header_line(line);
  if (!header) return fail(HttpError::Kind::Transport, std::string(header.error()));
  add_header_line(head_.headers, *header);
  return {};
}

Http1ResponseReader::Event Http1ResponseReader::end_of_head() {
  if (head_.status == 101) {
    return fail(HttpError::Kind::Transport, "Received 101 without a request to switch protocols");
  }
  if (head_.status < 200) {
    // An informational answer; the real one follows.
    head_ = {};
    return {};
  }
  // Every Connection line counts: a "close" in any of them ends the
  // connection.
  bool close = false;
  bool keep = false;
  for (const Header& header : head_.headers) {
    if (!unicode::equals_ignoring_ascii_case(header.name, "Connection")) continue;
    close = close || has_token(header.value, "close");
    keep = keep || has_token(header.value, "keep-alive");
  }
  keep_alive_ = !close && (keep || !http10_);
  Event event;
  event.kind = Event::Kind::Head;
  if (no_body_ || head_.status == 204 || head_.status == 304) {
    state_ = State::Done;
    return event;
  }
  std::optional<std::string_view> coding;
  std::optional<std::uint64_t> length;
  bool length_seen = false;
  for (const Header& header : head_.headers) {
    if (unicode::equals_ignoring_ascii_case(header.name, "Transfer-Encoding")) {
      coding = last_coding(header.value);
    } else if (unicode::equals_ignoring_ascii_case(header.name, "Content-Length")) {
      const std::optional<std::uint64_t> value = content_length(header.value);
      if (!value || (length_seen && length != value)) {
        return fail(HttpError::Kind::Transport, "Invalid Content-Length value");
      }
      length = value;
      length_seen = true;
    }
  }
  if (coding) {
    // Framed both ways, the answer leaves the connection's state in doubt:
    // it is not used again.
    if (length_seen || http10_) keep_alive_ = false;
    if (unicode::equals_ignoring_ascii_case(*coding, "chunked")) {
      state_ = State::ChunkSize;
    } else {
      state_ = State::UntilClose;
      keep_alive_ = false;
    }
  } else if (length) {
    left_ = *length;
    state_ = left_ == 0 ? State::Done : State::Body;
  } else {
    state_ = State::UntilClose;
    keep_alive_ = false;
  }
  return event;
}

Http1ResponseReader::Event Http1ResponseReader::chunk_size_line(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t digits = 0;
  while (digits < line.size() && hex_value(line[digits]) >= 0) {
    if (digits == 16) return fail(HttpError::Kind::Transport, "Too long hexadecimal number");
    size = size * 16 + static_cast<std::uint64_t>(hex_value(line[digits]));
    ++digits;
  }
  std::string_view after = trim_blanks(line.substr(digits));
  if (digits == 0 || (!after.empty() && after.front() != ';')) {
    return fail(HttpError::Kind::Transport,
                "Illegal or missing hexadecimal sequence in chunked-encoding");
  }
  if (size == 0) {
    state_ = State::Trailers;
  } else {
    left_ = size;
    state_ = State::ChunkData;
  }
  return {};
}

Http1ResponseReader::Event Http1ResponseReader::at_close() {
  Event event;
  switch (state_) {
    case State::Done:
      event.kind = Event::Kind::End;
      return event;
    case State::UntilClose:
      state_ = State::Done;
      event.kind = Event::Kind::End;
      return event;
    case State::Failed:
      event.kind = Event::Kind::Error;
      event.error = error_;
      return event;
    case State::Head:
      if (!started_) return fail(HttpError::Kind::Transport, "Empty reply from server");
      return fail(HttpError::Kind::Transport,
                  "Connection closed before the response head was complete");
    case State::Body:
      return fail(HttpError::Kind::Transport,
                  fmt::format("transfer closed with {} bytes remaining to read", left_));
    case State::ChunkSize:
    case State::ChunkData:
    case State::ChunkEnd:
    case State::Trailers:
      return fail(HttpError::Kind::Transport,
                  "transfer closed with outstanding read data remaining");
  }
  return event;
}

}  // namespace tarsk::base::http
