// The HTTP/1.x response reader, driven as a connection drives it.
//
// Whatever the bytes a server sends (the first byte of the input: odd for
// the answer to a HEAD request, and a piece size of 1 to 64 bytes): the
// same head, body bytes and end or error text whether the bytes come whole,
// one at a time or in pieces of that size; body bytes are views of the
// bytes just taken and never more than the input, unless the answer has a
// compressing transfer coding, whose bytes all come decoded (from the
// reader's own buffer, a piece at a time), never as they came; an answer
// with a transfer coding the reader does not undo fails; no byte comes
// before the
// head and a head comes once; an answer without a body (HEAD, 204, 304)
// gives no body byte; a response that ends takes no byte past its end and
// reads the same from its own bytes alone; `used` never passes what was
// given; after an end or an error the reader gives it again, takes nothing
// more and says the connection is not to be kept after an error. A head that
// is given is well formed, as a relay may pass it on: every name a token,
// no control character but HTAB in a name or a value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/header_lines.hpp"
#include "base/http/http1_response.hpp"
#include "base/http/request.hpp"
#include "base/unicode.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::http1_response_target {
namespace {

using tarsk::base::http::Header;
using tarsk::base::http::Http1ResponseReader;
using tarsk::base::http::ResponseHead;
using Kind = Http1ResponseReader::Event::Kind;

struct Outcome {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  bool ended = false;
  std::string error;
  std::size_t taken = 0;  // the bytes taken up to the end, when it ended
  bool keep_alive = false;
  bool operator==(const Outcome&) const = default;
};

// What the Transfer-Encoding lines of a head ask for: a coding the reader
// undoes (gzip, x-gzip, deflate), and one it does not know.
struct Codings {
  bool compressing = false;
  bool unknown = false;
};

Codings codings_of(const std::vector<Header>& headers) {
  using tarsk::base::unicode::equals_ignoring_ascii_case;
  Codings codings;
  for (const Header& header : headers) {
    if (!equals_ignoring_ascii_case(header.name, "Transfer-Encoding")) continue;
    std::string_view value = header.value;
    while (true) {
      const std::size_t comma = value.find(',');
      const std::string_view item = tarsk::base::http::trim_blanks(value.substr(0, comma));
      if (equals_ignoring_ascii_case(item, "gzip") || equals_ignoring_ascii_case(item, "x-gzip") ||
          equals_ignoring_ascii_case(item, "deflate")) {
        codings.compressing = true;
      } else if (!item.empty() && !equals_ignoring_ascii_case(item, "chunked") &&
                 !equals_ignoring_ascii_case(item, "identity")) {
        codings.unknown = true;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return codings;
}

// The bytes not yet taken go to next() again, with a new piece added only
// once the reader asks for more; the connection closes when the input is
// used up.
Outcome read_in_pieces(std::string_view input, std::size_t piece, bool no_body) {
  Http1ResponseReader reader(no_body);
  Outcome outcome;
  std::string buffer;
  std::size_t given = 0;
  std::size_t taken = 0;
  int heads = 0;
  Codings codings;
  Http1ResponseReader::Event last;
  while (true) {
    std::size_t used = buffer.size() + 1;
    const Http1ResponseReader::Event event = reader.next(buffer, used);
    FUZZ_CHECK(used <= buffer.size());
    if (event.kind == Kind::NeedMore) {
      FUZZ_CHECK(used == buffer.size());
      taken += used;
      buffer.clear();
      if (given == input.size()) {
        last = reader.at_close();
        break;
      }
      const std::size_t size = std::min(piece, input.size() - given);
      buffer.append(input.substr(given, size));
      given += size;
      continue;
    }
    taken += used;
    if (event.kind == Kind::Head) {
      FUZZ_CHECK(++heads == 1);
      ResponseHead head = reader.take_head();
      FUZZ_CHECK(head.status >= 200 && head.status <= 999);
      for (const Header& header : head.headers) {
        FUZZ_CHECK(tarsk::base::http::is_token(header.name));
        for (const char c : header.value) {
          const auto byte = static_cast<unsigned char>(c);
          FUZZ_CHECK(byte == '\t' || (byte >= 0x20 && byte != 0x7F));
        }
      }
      outcome.status = head.status;
      outcome.headers = std::move(head.headers);
      codings = codings_of(outcome.headers);
    } else if (event.kind == Kind::Data) {
      FUZZ_CHECK(heads == 1);
      FUZZ_CHECK(!event.data.empty());
      FUZZ_CHECK(!codings.unknown);
      if (codings.compressing) {
        // Decoded into the reader's own buffer, never passed on as it came.
        FUZZ_CHECK(event.data.size() <= Http1ResponseReader::kDecodedPiece);
        FUZZ_CHECK(event.data.data() + event.data.size() <= buffer.data() ||
                   event.data.data() >= buffer.data() + buffer.size());
      } else {
        FUZZ_CHECK(event.data.data() + event.data.size() == buffer.data() + used);
      }
      outcome.body.append(event.data);
    } else {
      last = event;
      break;
    }
    buffer.erase(0, used);
  }
  FUZZ_CHECK(taken <= input.size());
  if (!codings.compressing) FUZZ_CHECK(outcome.body.size() <= input.size());
  FUZZ_CHECK(last.kind == Kind::End || last.kind == Kind::Error);
  outcome.keep_alive = reader.keep_alive();
  if (last.kind == Kind::End) {
    FUZZ_CHECK(heads == 1 && reader.ended());
    FUZZ_CHECK(!codings.unknown || no_body || outcome.status == 204 || outcome.status == 304);
    outcome.ended = true;
    outcome.taken = taken;
    if (no_body || outcome.status == 204 || outcome.status == 304) {
      FUZZ_CHECK(outcome.body.empty());
    }
  } else {
    FUZZ_CHECK(!last.error.message.empty());
    FUZZ_CHECK(!reader.keep_alive() && !reader.ended());
    outcome.error = last.error.message;
  }

  // It stays where it is.
  std::size_t used = 1;
  const Http1ResponseReader::Event again = reader.next(input, used);
  FUZZ_CHECK(again.kind == last.kind && again.error == last.error && used == 0);
  const Http1ResponseReader::Event closed = reader.at_close();
  FUZZ_CHECK(closed.kind == last.kind && closed.error == last.error);
  FUZZ_CHECK(reader.keep_alive() == outcome.keep_alive);
  return outcome;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(http1_response)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool no_body = (data[0] & 1) != 0;
  const std::size_t piece = 1 + (data[0] >> 1) % 64;
  const std::string_view input = tarsk::fuzz::as_text(data + 1, size - 1);

  const Outcome whole = read_in_pieces(input, std::max<std::size_t>(input.size(), 1), no_body);
  FUZZ_CHECK(read_in_pieces(input, 1, no_body) == whole);
  FUZZ_CHECK(read_in_pieces(input, piece, no_body) == whole);
  if (whole.ended && whole.taken < input.size()) {
    FUZZ_CHECK(read_in_pieces(input.substr(0, whole.taken), piece, no_body) == whole);
  }
  return 0;
}

}  // namespace tarsk::fuzz::http1_response_target
