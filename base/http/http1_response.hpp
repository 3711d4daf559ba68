#pragma once

// Reads an HTTP/1.x response as a connection hands it over, in pieces of any
// size: the head of the final response (informational 1xx heads are
// skipped), then its body as framed by chunked coding, Content-Length or the
// connection's close. The engine's own HTTP/1.1 connections use it
// (own_connections.cpp); what it reads is whatever a server sends.
//
// The reader takes the bytes it looks at from the caller's buffer and keeps
// only a partial line of its own: body bytes come out as views into the
// caller's input, so a body is not copied on the way. Each call gives one
// event and how many input bytes it took; the caller hands the rest again.
//
// Transfer codings: "chunked" (the last one, as it must be), "identity",
// and "gzip" ("x-gzip") or "deflate" beneath it, which is decoded, as
// libcurl decodes it: a body whose coding the reader could not undo would
// reach the caller still coded, with no header left to say so (the coding
// is the connection's, not the content's). Any other coding, two that
// compress, or "chunked" before another fail the answer. The bytes of a
// decoded body come out as views into the reader's own buffer, at most
// kDecodedPiece at a time, valid until the next call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/engine.hpp"
#include "base/http/error.hpp"

namespace tarsk::base::http {

class Http1ResponseReader {
 public:
  struct Event {
    enum class Kind {
      NeedMore,  // every byte given was taken; nothing to hand out yet
      Head,      // the final head is ready: take_head()
      Data,      // `data`: body bytes, a view into the input
      End,       // the response is complete
      Error,     // `error`; the reader stays failed
    };
    Kind kind = Kind::NeedMore;
    std::string_view data;
    HttpError error;
  };

  // The most bytes a response head (its status line and headers, or a
  // chunked body's trailers) may take.
  static constexpr std::size_t kMaxHeadBytes = std::size_t{300} << 10;
  // The most decoded bytes one Data event hands out.
  static constexpr std::size_t kDecodedPiece = std::size_t{64} << 10;

  // `no_body`: the answer to a HEAD request, which has no body whatever its
  // headers say.
  explicit Http1ResponseReader(bool no_body = false);
  ~Http1ResponseReader();
  Http1ResponseReader(Http1ResponseReader&&) noexcept;
  Http1ResponseReader& operator=(Http1ResponseReader&&) noexcept;

  // Looks at `input` from its start. `used` gets the bytes the event took
  // (all of them for NeedMore; those of the data for Data).
  Event next(std::string_view input, std::size_t& used);

  // The connection closed after every byte it gave was handed to next():
  // End when the body runs to the close, else the error of a response cut
  // short ("Empty reply from server" when not one byte came).
  Event at_close();

  // The final head, once a Head event has been given (then empty).
  ResponseHead take_head() { return std::move(head_); }

  // Whether any byte of a response has been seen.
  bool started() const { return started_; }
  // Once ended: whether the connection may carry the next request.
  bool keep_alive() const { return keep_alive_; }
  bool ended() const { return state_ == State::Done; }

 private:
  enum class State {
    Head,        // the status line and headers
    Body,        // `left` bytes of a Content-Length body
    UntilClose,  // everything up to the close
    ChunkSize,   // a chunk's size line
    ChunkData,   // `left` bytes of a chunk
    ChunkEnd,    // the line end after a chunk's data
    Trailers,    // the trailer lines after the last chunk
    Done,
    Failed,
  };

  Event fail(HttpError::Kind kind, std::string message);
  // One complete head line (without its line end); gives an event when the
  // head is over.
  Event head_line(std::string_view line);
  Event end_of_head();
  // The body's framing ended: Done, or the error of a coding that did not
  // end with it.
  Event end_of_body();
  Event chunk_size_line(std::string_view line);
  // Reads the Transfer-Encoding lines: whether chunked frames the body, or
  // the failure of a coding the reader does not undo.
  Event read_codings(bool& chunked);
  // Decodes what `framed` holds: the decoded bytes (empty when none came
  // yet), `taken` the framed bytes used.
  Event decode(std::string_view framed, std::size_t& taken);

  class Decoder;

  bool no_body_ = false;
  State state_ = State::Head;
  bool started_ = false;
  bool keep_alive_ = false;
  bool http10_ = false;
  std::string line_;  // a line not yet complete
  std::size_t head_bytes_ = 0;
  std::uint64_t left_ = 0;
  ResponseHead head_;
  HttpError error_;
  std::unique_ptr<Decoder> decoder_;  // a gzip or deflate coding, once read
};

}  // namespace tarsk::base::http
