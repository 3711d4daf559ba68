/*
 * Turns the bytes of an HTTP/1.x response, arriving in pieces of any size, into events: the head,
 * body data, the end or an error. next() runs a state machine from Head through Body, the chunked
 * states or UntilClose to Done or Failed, and end_of_head() picks the path from the status and the
 * framing headers. Body bytes under a gzip or deflate transfer coding pass through Decoder first.
 * After an event the caller passes the unread rest of its input again, and it calls at_close()
 * when the connection ends, which is what completes a body without a stated length.
 */
#include "base/http/http1_response.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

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
  // "keep-alive, Close" is compared item by item after trimming, so a longer word that merely
  // contains the token does not match.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trim_blanks(value.substr(0, comma));
    if (unicode::equals_ignoring_ascii_case(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The codings of a Transfer-Encoding value, in order, appended to `out`.
void add_codings(std::string_view value, std::vector<std::string_view>& out) {
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trim_blanks(value.substr(0, comma));
    // Empty list items are skipped, so "gzip,,chunked" gives two codings. The views point into the
    // header's value, which must stay unchanged while they are used.
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

constexpr std::string_view kUnencodingFault = "Error while processing content unencoding";

// "123" or a list of one value repeated ("123, 123"); none when unreadable.
std::optional<std::uint64_t> content_length(std::string_view value) {
  std::optional<std::uint64_t> found;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trim_blanks(value.substr(0, comma));
    // Nineteen digits make at most 9999999999999999999, which fits in 64 bits, so the sum below
    // cannot overflow; a twentieth could. An empty item is refused too, so "5," is unreadable.
    if (item.empty() || item.size() > 19) return std::nullopt;
    std::uint64_t length = 0;
    for (char c : item) {
      if (!is_digit(c)) return std::nullopt;
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Numbers are compared, not text: "7, 007" passes as 7, while "123, 124" gives none.
    if (found && *found != length) return std::nullopt;
    found = length;
    if (comma == std::string_view::npos) return found;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

// One gzip or deflate coding undone with zlib.
class Http1ResponseReader::Decoder {
 public:
  enum class Kind { Gzip, Deflate };

  // Gzip can start at once because zlib detects the wrapper itself. Deflate waits in feed_some()
  // for two bytes, since the window setting depends on them.
  explicit Decoder(Kind kind) : kind_(kind), out_(new char[kDecodedPiece]) {
    // A gzip coding may also come as a zlib stream (zlib tells which).
    if (kind == Kind::Gzip) start(MAX_WBITS + 32);
  }
  ~Decoder() {
    // inflateEnd may only follow a successful inflateInit2; ready_ is false for a deflate coding
    // that never got its two bytes.
    if (ready_) inflateEnd(&stream_);
  }
  // A copy would share zlib's internal state through stream_, and both destructors would free it.
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes bytes of `input` into at most kDecodedPiece bytes: the bytes
  // made (none when the input only began them), `taken` the input used;
  // none, with `fault`, when the input does not decode.
  std::optional<std::string_view> feed(std::string_view input, std::size_t& taken,
                                       std::string& fault) {
    taken = 0;
    if (!fault_.empty()) {
      // The bytes decoded before the fault went out with the last call.
      fault = fault_;
      return std::nullopt;
    }
    std::size_t made = 0;
    // The fault goes into fault_ and not straight to the caller, so it outlasts this call when
    // decoded bytes have to be handed on first. next() and at_close() look at fault() before they
    // go on.
    if (!feed_some(input, taken, made, fault_)) {
      if (made == 0) {
        fault = fault_;
        return std::nullopt;
      }
      // What the failing call decoded goes on; the fault comes next, as it
      // would have had the bytes come in smaller pieces.
    }
    return std::string_view(out_.get(), made);
  }

  // Whether the coding ended where the body did: none when it did, else
  // the fault to report (a fault met, or a body cut short inside its
  // coding). A body of no coded byte at all is an empty one.
  // The fault met after the bytes the last call handed on, if any.
  const std::string& fault() const { return fault_; }

  // A body that stops before zlib reports the end of the stream, say inside the gzip checksum,
  // counts as cut short even if its data was all decoded. With fed_ still false, nothing was coded
  // and there is nothing to finish.
  std::optional<std::string> unfinished() const {
    if (!fault_.empty()) return fault_;
    if (ended_ || !fed_) return std::nullopt;
    return fmt::format("{}: the body ended before its coding did", kUnencodingFault);
  }

 private:
  bool feed_some(std::string_view input, std::size_t& taken, std::size_t& made,
                 std::string& fault) {
    fed_ = fed_ || !input.empty();
    if (kind_ == Kind::Deflate && !ready_ && !failed_) {
      // A deflate coding comes as zlib data or, from some servers, as raw
      // deflate data without the zlib wrapper (libcurl reads both): the
      // first two bytes tell which.
      taken = std::min(input.size(), 2 - first_.size());
      // first_ holds at most one byte on entry: once it has two, start() sets ready_ or failed_
      // and this branch is not entered again. The subtraction above therefore cannot wrap.
      first_.append(input.substr(0, taken));
      input.remove_prefix(taken);
      // One byte alone cannot tell the form. It is kept and counted in `taken`, so next() sees
      // progress although no output was made.
      if (first_.size() < 2) return true;
      const unsigned header =
          (static_cast<unsigned char>(first_[0]) << 8) | static_cast<unsigned char>(first_[1]);
      // A zlib header has 8 (Z_DEFLATED) in the low four bits of its first byte and is a multiple
      // of 31 as a big-endian number. 0x78 0x9C passes: the low bits are 8 and 0x789C is 30876, or
      // 31 * 996. Anything else is read as raw deflate, which zlib selects by negative window
      // bits.
      start((first_[0] & 0x0f) == Z_DEFLATED && header % 31 == 0 ? MAX_WBITS : -MAX_WBITS);
      std::size_t used = 0;
      // The two held bytes belong to the stream and must reach zlib before the rest. `used` is
      // dropped here because `taken` already counts what this call added to first_.
      if (!inflate_some(first_, used, made, fault)) return false;
    }
    // With no output room left, inflate could not move and its Z_BUF_ERROR would be taken for bad
    // data. The input stays untaken and is offered again on the next call.
    if (!input.empty() && made < kDecodedPiece) {
      std::size_t used = 0;
      const bool ok = inflate_some(input, used, made, fault);
      taken += used;
      if (!ok) return false;
    }
    return true;
  }

  void start(int window_bits) {
    // Zeroed allocator fields make zlib use its default allocation functions. failed_ keeps
    // feed_some() from trying to start a deflate stream a second time.
    stream_ = z_stream{};
    ready_ = inflateInit2(&stream_, window_bits) == Z_OK;
    failed_ = !ready_;
  }

  // Inflates what it can of `input` into the output after `made`.
  bool inflate_some(std::string_view input, std::size_t& used, std::size_t& made,
                    std::string& fault) {
    if (!ready_) {
      fault = fmt::format("{}: out of memory", kUnencodingFault);
      return false;
    }
    // A second gzip member after the first is refused here as well, since ended_ is never reset.
    if (ended_) {
      fault = fmt::format("{}: bytes after the end of the coded body", kUnencodingFault);
      return false;
    }
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    // avail_in is narrower than size_t on 64-bit platforms. The cap keeps a huge piece from being
    // truncated; what is left over is not counted in `used` and comes back with the next call.
    stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), 1u << 30));
    stream_.next_out = reinterpret_cast<Bytef*>(out_.get() + made);
    stream_.avail_out = static_cast<uInt>(kDecodedPiece - made);
    const int result = inflate(&stream_, Z_NO_FLUSH);
    used = static_cast<std::size_t>(reinterpret_cast<const char*>(stream_.next_in) - input.data());
    // This is the total in the buffer, including what was there before: avail_out started at
    // kDecodedPiece - made.
    const std::size_t now = kDecodedPiece - stream_.avail_out;
    const bool moved = used > 0 || now > made;
    // Set before the result is checked, so that bytes decoded ahead of a fault still reach feed().
    made = now;
    if (result == Z_STREAM_END) {
      ended_ = true;
    } else if (result != Z_OK && !(result == Z_BUF_ERROR && moved)) {
      fault = fmt::format("{}: {}", kUnencodingFault,
                          stream_.msg != nullptr ? stream_.msg : "invalid coded data");
      return false;
    }
    return true;
  }

  Kind kind_;
  // Reused by each feed(), whose returned view points into it, so a later feed() overwrites the
  // bytes of the one before.
  std::unique_ptr<char[]> out_;
  z_stream stream_{};
  std::string first_;  // a deflate coding's first bytes, until they tell its form
  std::string fault_;  // once the coded bytes failed to decode
  bool fed_ = false;   // a coded byte came
  bool ready_ = false;
  bool failed_ = false;
  bool ended_ = false;
};

// Decoder is a complete type only from here on, so the destructor and the moves, which have to
// handle decoder_, are defined after it.
Http1ResponseReader::Http1ResponseReader(bool no_body) : no_body_(no_body) {}
Http1ResponseReader::~Http1ResponseReader() = default;
Http1ResponseReader::Http1ResponseReader(Http1ResponseReader&&) noexcept = default;
Http1ResponseReader& Http1ResponseReader::operator=(Http1ResponseReader&&) noexcept = default;

// The failure is final: the error is kept so that later calls to next() or at_close() report it
// again, and the connection is marked as not reusable.
Http1ResponseReader::Event Http1ResponseReader::fail(HttpError::Kind kind, std::string message) {
  state_ = State::Failed;
  keep_alive_ = false;
  error_ = HttpError{kind, std::move(message)};
  Event event;
  event.kind = Event::Kind::Error;
  event.error = error_;
  return event;
}

// Gives one event per call. NeedMore means all of `input` was used; after another event, bytes may
// remain past `used`. Reaching Done does not itself report the end, so the caller has to call
// again, with empty input if need be, to get End. Bytes after the response are left unread.
Http1ResponseReader::Event Http1ResponseReader::next(std::string_view input, std::size_t& used) {
  used = 0;
  Event event;
  // A coding that failed after handing on what it decoded fails the answer
  // before anything else is read, however the bytes came.
  if (decoder_ && !decoder_->fault().empty() && state_ != State::Failed) {
    return fail(HttpError::Kind::Transport, decoder_->fault());
  }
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
      case State::ChunkData:
      case State::UntilClose: {
        // Checked first so that Decoder is not fed an empty piece, which would look like a lack of
        // progress.
        if (rest.empty()) return event;
        std::size_t take =
            state_ == State::UntilClose
                ? rest.size()
                : static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        std::string_view data = rest.substr(0, take);
        if (decoder_) {
          std::string fault;
          const std::optional<std::string_view> decoded = decoder_->feed(data, take, fault);
          if (!decoded) return fail(HttpError::Kind::Transport, std::move(fault));
          // Without this, a decoder that neither took input nor made output would keep the loop
          // turning for good.
          if (take == 0 && decoded->empty()) {
            return fail(HttpError::Kind::Transport,
                        fmt::format("{}: no progress", kUnencodingFault));
          }
          data = *decoded;
        }
        if (state_ != State::UntilClose) {
          // left_ counts coded bytes taken from the connection, not decoded ones. If the decoder's
          // output fills up early, `take` is smaller than what was offered and the state stays as
          // it is.
          left_ -= take;
          if (left_ == 0) state_ = state_ == State::Body ? State::Done : State::ChunkEnd;
        }
        used += take;
        if (data.empty()) break;  // coded bytes that made nothing yet
        event.kind = Event::Kind::Data;
        event.data = data;
        return event;
      }
      case State::Head:
      case State::ChunkSize:
      case State::ChunkEnd:
      case State::Trailers: {
        if (rest.empty()) return event;
        if (state_ == State::Head) started_ = true;
        const std::size_t newline = rest.find('\n');
        // head_bytes_ runs on through informational heads and trailers, so they share one cap with
        // the final head. The inner min stops the unsigned subtraction from wrapping once the two
        // bytes added for each line end have pushed the count past the cap.
        const std::size_t limit = state_ == State::Head || state_ == State::Trailers
                                      ? kMaxHeadBytes - std::min(kMaxHeadBytes, head_bytes_)
                                      : kMaxChunkLineBytes;
        const std::size_t length = newline == std::string_view::npos ? rest.size() : newline;
        // Tested before anything is appended, so line_ cannot grow past the limit however small
        // the pieces are.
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
        // Declared outside the branch because `line` may view it until this step ends.
        std::string joined;
        if (!line_.empty()) {
          joined = std::move(line_);
          line_.clear();
          joined.append(line);
          line = joined;
        }
        // Stripped after joining, so a CR at the end of one piece and the LF that opens the next
        // still make one line end. A bare LF is accepted too.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Event step;
        if (state_ == State::Head) {
          head_bytes_ += line.size() + 2;
          step = head_line(line);
        } else if (state_ == State::Trailers) {
          head_bytes_ += line.size() + 2;
          if (line.empty()) {
            if (Event cut = end_of_body(); cut.kind == Event::Kind::Error) return cut;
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
        // NeedMore from a step means that the line was consumed with nothing to report, so reading
        // goes on with the next one.
        if (step.kind != Event::Kind::NeedMore) return step;
        break;
      }
    }
  }
}

Http1ResponseReader::Event Http1ResponseReader::head_line(std::string_view line) {
  // Status 0 marks that the status line is still to come, both at the start and after an
  // informational answer has been reset.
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
    // "HTTP/1.1 200" is exactly the 12 characters required above, so the fixed positions exist.
    // '4', '0', '4' give 4 * 100 + 0 * 10 + 4 = 404.
    head_.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    // This also keeps "000" from leaving the status at 0, which would make the next header line be
    // read as a status line.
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
  // HTTP/1.1 stays open unless told to close, while HTTP/1.0 needs an explicit keep-alive. "close"
  // wins if both are named.
  keep_alive_ = !close && (keep || !http10_);
  Event event;
  event.kind = Event::Kind::Head;
  // Decided before the framing headers are read: a 304 may carry the Content-Length of a body that
  // is not sent, and waiting for it would stall.
  if (no_body_ || head_.status == 204 || head_.status == 304) {
    state_ = State::Done;
    return event;
  }
  bool coded = false;
  std::optional<std::uint64_t> length;
  bool length_seen = false;
  for (const Header& header : head_.headers) {
    if (unicode::equals_ignoring_ascii_case(header.name, "Transfer-Encoding")) {
      coded = true;
    } else if (unicode::equals_ignoring_ascii_case(header.name, "Content-Length")) {
      const std::optional<std::uint64_t> value = content_length(header.value);
      // Repeated lines must agree: 5 and "5, 5" pass, 5 and 6 fail. This is checked even when a
      // Transfer-Encoding makes the length irrelevant.
      if (!value || (length_seen && length != value)) {
        return fail(HttpError::Kind::Transport, "Invalid Content-Length value");
      }
      length = value;
      length_seen = true;
    }
  }
  if (coded) {
    // Framed both ways, the answer leaves the connection's state in doubt:
    // it is not used again.
    if (length_seen || http10_) keep_alive_ = false;
    bool chunked = false;
    // The refusal must be returned at once; setting state_ below would overwrite Failed.
    if (Event refused = read_codings(chunked); refused.kind == Event::Kind::Error) return refused;
    if (chunked) {
      state_ = State::ChunkSize;
    } else {
      state_ = State::UntilClose;
      keep_alive_ = false;
    }
  } else if (length) {
    left_ = *length;
    // A zero length goes straight to Done, because Body waits for input and no byte may ever come.
    state_ = left_ == 0 ? State::Done : State::Body;
  } else {
    state_ = State::UntilClose;
    keep_alive_ = false;
  }
  return event;
}

// Several Transfer-Encoding lines are read as one list in order. "gzip, chunked" sets `chunked`,
// leaves gzip and creates the decoder that next() runs on chunk data. A second "chunked" remains
// after the pop and is refused.
Http1ResponseReader::Event Http1ResponseReader::read_codings(bool& chunked) {
  std::vector<std::string_view> codings;
  for (const Header& header : head_.headers) {
    if (unicode::equals_ignoring_ascii_case(header.name, "Transfer-Encoding")) {
      add_codings(header.value, codings);
    }
  }
  chunked = !codings.empty() && unicode::equals_ignoring_ascii_case(codings.back(), "chunked");
  if (chunked) codings.pop_back();
  std::optional<Decoder::Kind> kind;
  for (const std::string_view coding : codings) {
    const auto is = [coding](std::string_view name) {
      return unicode::equals_ignoring_ascii_case(coding, name);
    };
    if (is("identity")) continue;
    if (is("chunked")) {
      return fail(HttpError::Kind::Transport,
                  "Transfer-Encoding: chunked comes before another coding");
    }
    if (!is("gzip") && !is("x-gzip") && !is("deflate")) {
      return fail(HttpError::Kind::Transport,
                  fmt::format("Unrecognized transfer coding: {}", coding));
    }
    if (kind) {
      return fail(HttpError::Kind::Transport,
                  "Reject response due to more than one compressing transfer coding");
    }
    kind = is("deflate") ? Decoder::Kind::Deflate : Decoder::Kind::Gzip;
  }
  if (kind) decoder_ = std::make_unique<Decoder>(*kind);
  return {};
}

// Reached at the blank line after the trailers or at the close of an unframed body. The decoder is
// asked first, so a truncated coding is not reported as a normal end.
Http1ResponseReader::Event Http1ResponseReader::end_of_body() {
  if (decoder_) {
    if (std::optional<std::string> fault = decoder_->unfinished()) {
      return fail(HttpError::Kind::Transport, std::move(*fault));
    }
  }
  state_ = State::Done;
  return {};
}

Http1ResponseReader::Event Http1ResponseReader::chunk_size_line(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t digits = 0;
  while (digits < line.size() && hex_value(line[digits]) >= 0) {
    // Sixteen hex digits fill 64 bits exactly, so a seventeenth is refused before it could
    // overflow. Leading zeros count as digits.
    if (digits == 16) return fail(HttpError::Kind::Transport, "Too long hexadecimal number");
    size = size * 16 + static_cast<std::uint64_t>(hex_value(line[digits]));
    ++digits;
  }
  // For "1a;x=1" the loop gives 1 * 16 + 10 = 26 and leaves ";x=1", an extension that is ignored.
  // "1a x" is refused because what follows the blank is not a semicolon.
  std::string_view after = trim_blanks(line.substr(digits));
  if (digits == 0 || (!after.empty() && after.front() != ';')) {
    return fail(HttpError::Kind::Transport,
                "Illegal or missing hexadecimal sequence in chunked-encoding");
  }
  // A zero-size chunk ends the data, but the body is complete only after the trailer lines and
  // their blank line.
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
  // Comes before the switch so that a chunked body reports the decoding fault, not the less exact
  // text about a closed transfer.
  if (decoder_ && !decoder_->fault().empty() && state_ != State::Failed) {
    return fail(HttpError::Kind::Transport, decoder_->fault());
  }
  switch (state_) {
    case State::Done:
      event.kind = Event::Kind::End;
      return event;
    case State::UntilClose:
      // Here the close is the regular end of the body, but a coding cut off in the middle still
      // makes it an error.
      if (Event cut = end_of_body(); cut.kind == Event::Kind::Error) return cut;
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
