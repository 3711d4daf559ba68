/*
 * Feeds canned HTTP/1.x answers to Http1ResponseReader and checks what comes out: status, headers,
 * body, error text, the bytes taken and whether the connection may be used again. The table tests
 * hand each case to read_http1(), which has read_http1_in_pieces() read the same bytes whole, one
 * at a time and seven at a time, and wants equal outcomes. It then lets read_with_beast() parse
 * them too, and the two parsers must agree unless the case brings a reason why not. compressed()
 * and chunks() build the coded and chunked bodies. Calls straight to the reader appear where the
 * helper would hide the point, such as started() or an error given before the close.
 */
#include "base/http/http1_response.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tarsk::base::http {
namespace {

using Kind = Http1ResponseReader::Event::Kind;

// What a reader made of one response.
struct Http1Outcome {
  // One after a reading that reached End, however many informational heads went before; 0 when the
  // answer failed before its final head was ready.
  int heads = 0;  // Head events
  // Stays 0 when no Head event came, so a refused head can't be taken for one that was read.
  int status = 0;
  std::vector<Header> headers;
  std::string body;       // every Data event's bytes, joined
  // For a failed answer the body above still holds what was handed out before the error, so the
  // tables can check both.
  std::string error;      // the error's text; empty when the response ended
  std::size_t taken = 0;  // the bytes taken up to the end (0 after an error)
  bool keep_alive = false;
  bool decoded = false;  // body bytes came from the reader's own buffer
  // Compares every field, so readings in different piece sizes must also agree on the error text,
  // on the body bytes that came before an error and on whether the body was decoded. A field added
  // here joins that comparison by itself.
  bool operator==(const Http1Outcome&) const = default;
};

// GoogleTest finds this function by its name and argument type when it prints an outcome in a
// failed check. Error and byte count are alternatives, since the count is left at 0 after an
// error. `decoded` is not printed, so two outcomes that differ in that alone read the same.
void PrintTo(const Http1Outcome& outcome, std::ostream* out) {
  *out << "{heads " << outcome.heads << ", status " << outcome.status << ", headers [";
  for (const Header& header : outcome.headers) *out << header.name << ": " << header.value << "; ";
  *out << "], body " << ::testing::PrintToString(outcome.body) << ", ";
  if (!outcome.error.empty()) {
    *out << "error " << ::testing::PrintToString(outcome.error);
  } else {
    *out << "end after " << outcome.taken << " bytes";
  }
  *out << ", keep-alive " << outcome.keep_alive << "}";
}

// Drives a reader as a connection does: the bytes not yet taken go to next()
// again, and a new piece of `piece` bytes is added to them only once the
// reader asks for more; when the input is used up, the connection closes.
Http1Outcome read_http1_in_pieces(std::string_view input, std::size_t piece, bool no_body) {
  Http1ResponseReader reader(no_body);
  Http1Outcome outcome;
  std::string buffer;
  std::size_t given = 0;
  std::size_t taken = 0;
  Http1ResponseReader::Event last;
  while (true) {
    // Starts one past the largest value allowed, so a call that returns without setting `used`
    // fails the check below instead of passing with a leftover number.
    std::size_t used = buffer.size() + 1;
    Http1ResponseReader::Event event = reader.next(buffer, used);
    EXPECT_LE(used, buffer.size());
    if (event.kind == Kind::NeedMore) {
      // NeedMore means all of it was taken, so the buffer can be dropped here. An unfinished line
      // must then live on in the reader itself, which is what the runs in small pieces prove.
      EXPECT_EQ(used, buffer.size());
      taken += buffer.size();
      buffer.clear();
      // The close is reported only after a NeedMore with no input left, which is what at_close()
      // requires. With an empty input the first call sees an empty buffer, asks for more, and
      // at_close() follows at once without a piece being given.
      if (given == input.size()) {
        last = reader.at_close();
        break;
      }
      // The last piece is cut to what remains: 10 bytes in pieces of 7 arrive as 7 and 3. `piece`
      // must be at least 1 for an input that isn't empty, since a piece of no bytes would leave
      // `given` where it is and the loop would not end.
      const std::size_t size = std::min(piece, input.size() - given);
      buffer.append(input.substr(given, size));
      given += size;
      continue;
    }
    if (event.kind == Kind::Head) {
      ++outcome.heads;
      // Taken while handling the event because the reader gives the head away by moving it out; a
      // second call would find it empty.
      ResponseHead head = reader.take_head();
      outcome.status = head.status;
      outcome.headers = std::move(head.headers);
    } else if (event.kind == Kind::Data) {
      // Also fails when a second head was given, as the count must be exactly one.
      EXPECT_EQ(outcome.heads, 1) << "body bytes before the head";
      EXPECT_FALSE(event.data.empty());
      EXPECT_LE(event.data.size(), Http1ResponseReader::kDecodedPiece);
      // A view of the bytes just taken, not a copy, unless they were decoded.
      const bool in_input =
          event.data.data() >= buffer.data() && event.data.data() < buffer.data() + buffer.size();
      if (in_input) {
        // The data must be the last of the bytes taken. A chunk's size line may be taken in the
        // same call before it, but nothing behind it: for "3\r\nabc\r\n" taken up to the data,
        // `used` is 6 and the view covers offsets 3 to 6.
        EXPECT_EQ(event.data.data() + event.data.size(), buffer.data() + used);
      } else {
        outcome.decoded = true;
      }
      outcome.body.append(event.data);
    } else {
      // The last event may take bytes as well, such as the blank line that closes the trailers,
      // and they count towards where the answer ended. They are added here because the break skips
      // the sum below.
      taken += used;
      last = event;
      break;
    }
    taken += used;
    // Must come after the body bytes were appended: `event.data` may point into this buffer, and
    // erasing moves the bytes under the view.
    buffer.erase(0, used);
  }
  // The loop is left with an event from next() that is End or Error, or with whatever at_close()
  // gave. These two checks hold at_close() to a final answer, as after a close there is nothing
  // more to wait for.
  EXPECT_NE(last.kind, Kind::NeedMore);
  EXPECT_NE(last.kind, Kind::Data);
  outcome.keep_alive = reader.keep_alive();
  if (last.kind == Kind::Error) {
    // Every failure of the reader is one of the transfer.
    EXPECT_EQ(last.error.kind, HttpError::Kind::Transport);
    EXPECT_FALSE(last.error.message.empty());
    outcome.error = last.error.message;
    // A connection whose answer failed may stand anywhere in the byte stream, so it must not be
    // offered for another request, even if the head had asked for keep-alive.
    EXPECT_FALSE(reader.keep_alive());
  } else {
    EXPECT_TRUE(reader.ended());
    outcome.taken = taken;
  }

  // An ended or failed reader gives the same again and takes nothing more.
  std::size_t used = 1;
  // A complete, valid answer is offered on purpose: a reader that started over would give a Head
  // here. `used` starts at 1, so the 0 checked below must have been written by the call.
  const Http1ResponseReader::Event again = reader.next("HTTP/1.1 200 OK\r\n\r\n", used);
  EXPECT_EQ(again.kind, last.kind);
  EXPECT_EQ(again.error, last.error);
  EXPECT_EQ(used, 0u);
  const Http1ResponseReader::Event closed = reader.at_close();
  EXPECT_EQ(closed.kind, last.kind);
  EXPECT_EQ(closed.error, last.error);
  return outcome;
}

// What Boost.Beast's response parser, a well-kept HTTP/1.1 parser, makes of
// the same bytes, read as a client reads an answer: informational heads
// skipped, the body to the close where nothing frames it. The error is
// Beast's message; empty when the answer was read.
Http1Outcome read_with_beast(std::string_view input, bool no_body) {
  namespace beast_http = boost::beast::http;
  // A failed parse returns with only `error` set, as the comparison in read_http1() looks no
  // further once both sides have failed.
  Http1Outcome outcome;
  std::string_view rest = input;
  // Each turn reads one message with a parser of its own, since a Beast parser serves a single
  // message. `rest` carries over, so the turn after an informational head starts right behind it.
  while (true) {
    if (rest.empty()) {  // nothing came, or nothing after an informational head
      outcome.error = "partial message";
      return outcome;
    }
    beast_http::response_parser<beast_http::string_body> parser;
    // Lets one put() go on through head, chunk lines and body instead of stopping after each
    // element. The inner loop would cope with either, as it calls again while bytes are being
    // taken.
    parser.eager(true);
    // Gives Beast the reader's own limit, 300 KiB or 307200 bytes, so that
    // BoundsTheHeadAndTheTrailers compares how the two count and not two different numbers.
    parser.header_limit(static_cast<std::uint32_t>(Http1ResponseReader::kMaxHeadBytes));
    // Turns Beast's default body limit off, so that a large body can't make the two parsers differ
    // for its size alone.
    parser.body_limit(boost::none);
    // Beast can't know from the bytes that the request was a HEAD; without this it would wait for
    // the 100 bytes that a case's Content-Length announces.
    if (no_body) parser.skip(true);
    boost::beast::error_code error;
    while (!parser.is_done()) {
      const std::size_t used =
          rest.empty() ? 0 : parser.put(boost::asio::buffer(rest.data(), rest.size()), error);
      rest.remove_prefix(used);
      // Beast reports need_more when an element is incomplete, which is no failure while bytes are
      // still being taken. The error is cleared and the loop tries again with what is left; only a
      // call that takes nothing leads to the close below.
      if (used > 0 && (!error || error == beast_http::error::need_more)) {
        error = {};
        continue;
      }
      if (!error || error == beast_http::error::need_more) {
        // All it was given is taken: the connection closes.
        error = {};
        parser.put_eof(error);
        // put_eof() can return without an error although the message isn't done. Setting one here
        // means that after the close the parser is either done or failed, so the inner loop ends.
        if (!error && !parser.is_done()) error = beast_http::error::partial_message;
      }
      if (error) {
        outcome.error = error.message();
        return outcome;
      }
    }
    const auto& message = parser.get();
    const int status = static_cast<int>(message.result_int());
    // Informational answers are dropped and the next head is read, but a 101 is handed back as a
    // final answer. The reader refuses a 101, so the cases with that status carry a reason for the
    // difference.
    if (status >= 100 && status < 200 && status != 101) continue;
    outcome.heads = 1;
    outcome.status = status;
    // Headers and keep-alive are filled in for the message of a failed check; the agreement in
    // read_http1() rests on status, body and bytes taken.
    for (const auto& field : message) {
      outcome.headers.push_back(
          Header{std::string(field.name_string()), std::string(field.value())});
    }
    outcome.body = message.body();
    // Counted from the start of the whole input, so skipped informational heads are included, as
    // they are in the reader's own count.
    outcome.taken = input.size() - rest.size();
    outcome.keep_alive = parser.keep_alive();
    return outcome;
  }
}

// Where the reader and Beast's parser part, and why; none where they agree.
// The reader keeps to libcurl where the two part, so that both transports
// of the engine read an answer alike, and to what RFC 9112 lets a client or
// an intermediary do.
using BeastDiffers = const char*;

// Reads `input` whole, then a byte at a time and seven at a time, which must
// all come out the same; gives the whole reading. Beast's parser must accept
// and refuse alike (and read the same status and body), unless the case says
// why they part.
Http1Outcome read_http1(std::string_view input, bool no_body = false,
                        BeastDiffers beast_differs = nullptr) {
  // The bound of 1 keeps the piece size from being 0 for an empty input. This reading is the one
  // returned, and the others are measured against it.
  const Http1Outcome whole =
      read_http1_in_pieces(input, std::max<std::size_t>(input.size(), 1), no_body);
  EXPECT_EQ(read_http1_in_pieces(input, 1, no_body), whole) << "in single bytes";
  // Pieces of 7 fall across the tokens: the first cut in "HTTP/1.1 200 OK" comes after "HTTP/1.",
  // inside the version. Such pieces also mix the end of one line with the start of the next, which
  // single bytes never do.
  EXPECT_EQ(read_http1_in_pieces(input, 7, no_body), whole) << "in pieces of 7 bytes";
  const Http1Outcome beast = read_with_beast(input, no_body);
  // Two failures count as agreement whatever their texts say, since each parser words its errors
  // in its own way. Two successes must match in status, body and the offset where the answer
  // ended.
  const bool agree =
      beast.error.empty() == whole.error.empty() &&
      (!whole.error.empty() ||
       (beast.status == whole.status && beast.body == whole.body && beast.taken == whole.taken));
  // Works in both directions. A case without a reason fails when the parsers part, and a case with
  // one fails when they agree, so a reason can't outlive the difference it explains.
  EXPECT_EQ(agree, beast_differs == nullptr)
      << "Beast's parser: " << ::testing::PrintToString(beast) << "\n for "
      << ::testing::PrintToString(std::string(input));
  return whole;
}

// An answer framed by both Transfer-Encoding and Content-Length.
const BeastDiffers kBothFramings =
    "Beast refuses it; RFC 9112 lets the coding win, as libcurl does, and the connection is not "
    "used again (the gateway relays no framing header)";

// A number written with more digits than its type holds.
const BeastDiffers kLongNumbers =
    "Beast reads leading zeros past the digits a number can have; libcurl refuses them, and so "
    "does the reader";

// Another answer right behind the one read: it must be left to the caller.
constexpr std::string_view kNextAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";

// A body the reader decodes.
const BeastDiffers kDecodes =
    "Beast hands a body's transfer coding over as it came; the reader undoes it, as libcurl "
    "does, since no header is left to tell a caller that it is coded";

// `text` compressed as gzip (window bits 31), zlib (15) or raw deflate (-15).
std::string compressed(std::string_view text, int window_bits) {
  // Zeroed fields make zlib use its own allocation functions, which deflateInit2() requires to be
  // settled before the call.
  z_stream stream{};
  EXPECT_EQ(
      deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // deflateBound() gives the most that one finishing deflate() can write for this stream's
  // settings, so it has to be asked after the init. With that much room a single call must reach
  // Z_STREAM_END, which is checked below.
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  // zlib's input pointer isn't const unless it is configured so, hence the cast; deflate() only
  // reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from its upper bound to what was written. The count is read from the stream
  // before deflateEnd() gives the stream up.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// `body` in chunks of `size` bytes, then the last chunk.
std::string chunks(std::string_view body, std::size_t size) {
  std::string out;
  // `size` must be above 0, or `at` would never move. An empty body skips the loop and gives just
  // the last chunk, which is a complete chunked body.
  for (std::size_t at = 0; at < body.size(); at += size) {
    // The last piece is clipped by substr(): 20 bytes in chunks of 9 become 9, 9 and 2.
    const std::string_view piece = body.substr(at, size);
    char line[32];
    // Chunk sizes are hexadecimal, so a piece of 100 bytes is announced as "64" and one of 4096 as
    // "1000". Even a full 64-bit size takes 16 digits, which with CR LF and the closing NUL fits
    // the 32 bytes.
    std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
    out.append(line).append(piece).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

TEST(Http1ResponseReaderTest, ReadsTheStatusLineAndHeaders) {
  static const struct {
    const char* name;
    std::string head;
    int status;
    std::vector<Header> headers;
    BeastDiffers beast = nullptr;
  } cases[] = {
      {"reason phrase",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       200,
       {{"Content-Length", "0"}}},
      {"no reason phrase",
       "HTTP/1.0 404\r\nContent-Length: 0\r\n\r\n",
       404,
       {{"Content-Length", "0"}},
       "Beast wants the blank after the code; servers leave it out with the reason, and libcurl "
       "reads them"},
      {"reason with spaces, LF line ends",
       "HTTP/1.1 503 Service Temporarily Unavailable\nRetry-After: 5\nContent-Length: 0\n\n",
       503,
       {{"Retry-After", "5"}, {"Content-Length", "0"}},
       "Beast wants CR LF; RFC 9112 lets a recipient take a lone LF for a line end, as libcurl "
       "does"},
      {"values trimmed, empty values and colons kept",
       "HTTP/1.1 302 Found\r\nLocation: \t http://h:8080/a?b=c \t\r\nX-Empty:\r\n"
       "Content-Length:0\r\n\r\n",
       302,
       {{"Location", "http://h:8080/a?b=c"}, {"X-Empty", ""}, {"Content-Length", "0"}}},
      {"folded lines joined with one space",
       "HTTP/1.1 200 OK\r\nX-Long: one\r\n   two  \r\n\tthree\r\nContent-Length: 0\r\n\r\n",
       200,
       {{"X-Long", "one two three"}, {"Content-Length", "0"}}},
      {"tokens of every kind as names, a blank before the colon dropped, text past ASCII kept",
       "HTTP/1.1 200 OK\r\nX-a.b_c~!#$%&'*+^`|: 1\r\nX-Late \t: 2\r\nX-O: caf\xc3\xa9\r\n"
       "Content-Length: 0\r\n\r\n",
       200,
       {{"X-a.b_c~!#$%&'*+^`|", "1"},
        {"X-Late", "2"},
        {"X-O", "caf\xc3\xa9"},
        {"Content-Length", "0"}},
       "Beast refuses a blank before the colon; RFC 9112 has a proxy drop it from an answer it "
       "relays, and libcurl reads it"},
      {"informational heads skipped",
       "HTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
       201,
       {{"Content-Length", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without a reason must be read by Beast too. For those with one, Beast has to refuse
    // the head or read it otherwise, or read_http1() fails.
    const Http1Outcome outcome = read_http1(c.head, false, c.beast);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.heads, 1);
    EXPECT_EQ(outcome.status, c.status);
    // Compares order, spelling and number of the headers. In the informational case this shows
    // that the Link line of the 103 does not leak into the final head.
    EXPECT_EQ(outcome.headers, c.headers);
    // Each head here announces no body, so the answer ends with its blank line, and the
    // informational heads before it count as taken.
    EXPECT_EQ(outcome.taken, c.head.size());
  }
}

TEST(Http1ResponseReaderTest, RefusesAStatusLineItCannotReadAndSwitchingProtocols) {
  const BeastDiffers reads_any_code =
      "Beast reads any three digits, and a 101 as any answer; libcurl refuses both, and a 101 "
      "nobody asked for leaves the connection in another protocol";
  static const struct {
    const char* name;
    std::string input;
    const char* error;
    BeastDiffers beast = nullptr;
  } cases[] = {
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", "Weird server reply"},
      {"lower case", "http/1.1 200 OK\r\n\r\n", "Weird server reply"},
      {"two digits", "HTTP/1.1 20 OK\r\n\r\n", "Weird server reply"},
      {"no space after the code", "HTTP/1.1 200OK\r\n\r\n", "Weird server reply"},
      {"below 100", "HTTP/1.1 099 Low\r\n\r\n", "Weird server reply", reads_any_code},
      {"a blank line first", "\r\nHTTP/1.1 200 OK\r\n\r\n", "Weird server reply"},
      {"another protocol", "SSH-2.0-OpenSSH_9.2\r\n", "Weird server reply"},
      {"after an informational head", "HTTP/1.1 100 Continue\r\n\r\nICY 200 OK\r\n\r\n",
       "Weird server reply"},
      {"101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
       "Received 101 without a request to switch protocols", reads_any_code},
      {"101 after 100", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n",
       "Received 101 without a request to switch protocols", reads_any_code},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The good answer behind each bad line rules out two mistakes: failing only because the input
    // ran out, and skipping the bad line to carry on with the next head.
    const Http1Outcome outcome = read_http1(c.input + std::string(kNextAnswer), false, c.beast);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.heads, 0);
  }
}

// A line the gateway would relay is well formed or fails the answer: a
// control character (a bare CR above all, which some clients take for a
// line end, so that an upstream could slip in a header of its own) or a line
// that is no header. Trailers are held to the same, though not relayed.
TEST(Http1ResponseReaderTest, RefusesControlCharactersAndLinesThatAreNoHeader) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string end = "Content-Length: 0\r\n\r\n";
  // Already past the last chunk's size line, so whatever a case appends to it is read as trailer
  // lines.
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
  static const struct {
    const char* name;
    // Held as a std::string because some cases contain a NUL byte; those are built with an
    // explicit length, as a plain literal would be cut at the NUL.
    std::string input;
    const char* error;
  } cases[] = {
      {"a NUL in a value", ok + std::string("X-Nul: a\0b\r\n", 13) + end, "Nul byte in header"},
      {"a bare CR in a value", ok + "X-Cr: a\rX-Injected: yes\r\n" + end,
       "Control character in header"},
      {"a CR before the CR LF", ok + "X-Cr: a\r\r\n" + end, "Control character in header"},
      {"an escape", ok + "X-E: a\x1b[31m\r\n" + end, "Control character in header"},
      {"DEL", ok + "X-D: a\x7f\r\n" + end, "Control character in header"},
      {"a control character in a folded line", ok + "X-F: a\r\n b\x01\r\n" + end,
       "Control character in header"},
      {"a bare CR in a name", ok + "X-A\rX-B: v\r\n" + end, "Control character in header"},
      {"a control character in the reason", "HTTP/1.1 200 O\x01K\r\n" + end,
       "Control character in header"},
      {"a NUL in the reason", std::string("HTTP/1.1 200 O\0K\r\n", 18) + end, "Nul byte in header"},
      {"a line without a colon", ok + "not a header\r\n" + end, "Header without colon"},
      {"an empty name", ok + ": v\r\n" + end, "Invalid header name"},
      {"a blank in a name", ok + "X A: v\r\n" + end, "Invalid header name"},
      {"a separator in a name", ok + "X(A): v\r\n" + end, "Invalid header name"},
      {"in an informational head", "HTTP/1.1 103 Early Hints\r\nLink\r\n\r\n" + ok + end,
       "Header without colon"},
      {"a trailer without a colon", chunked + "not a trailer\r\n\r\n", "Header without colon"},
      {"a control character in a trailer", chunked + "X-T: a\rb\r\n\r\n",
       "Control character in header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No case carries a reason, so Beast's parser has to refuse each of these inputs as well.
    const Http1Outcome outcome = read_http1(c.input);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_FALSE(outcome.keep_alive);
  }
}

TEST(Http1ResponseReaderTest, FramesTheBodyAndLeavesWhatFollowsIt) {
  // Sizes in the tables are worked out by hand. In the case with mixed digits, "a" is 10 bytes,
  // "B" is 11 and "000000000000000f" is 15, which gives the 36 bytes expected; sixteen digits are
  // still accepted, while RefusesBadFraming has seventeen refused.
  static const struct {
    const char* name;
    std::string response;
    std::string body;
    bool no_body = false;
    BeastDiffers beast = nullptr;
  } cases[] = {
      {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", "hello world"},
      {"Content-Length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"Content-Length repeated with one value",
       "HTTP/1.1 200 OK\r\ncontent-length: 3\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"Content-Length list of one value", "HTTP/1.1 200 OK\r\nContent-Length: 3 , 3\r\n\r\nabc",
       "abc"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "hello world"},
      {"chunked, LF line ends", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n",
       "abc", false, "Beast wants CR LF (see above)"},
      {"chunk sizes in both cases, extensions, sixteen digits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "a;name=value\r\n0123456789\r\nB ; x=\"y\"\r\nABCDEFGHIJK\r\n"
       "000000000000000f\r\n0123456789abcde\r\n0;last\r\n\r\n",
       "0123456789ABCDEFGHIJK0123456789abcde"},
      {"chunked with trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\nX-Checksum: 1234\r\nX-Other: 2\r\n\r\n",
       "ok"},
      {"identity beneath chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok"},
      {"chunked wins over Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       "ok", false, kBothFramings},
      {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", ""},
      {"304 chunked", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
      {"HEAD with a length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "", true},
      {"HEAD chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "", true},
      {"HEAD without length", "HTTP/1.1 200 OK\r\n\r\n", "", true},
      {"after an informational head",
       "HTTP/1.1 100 Continue\r\nContent-Length: 9\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each answer here must end by its own framing, or because its status or a HEAD request rules
    // a body out. One that ran to the close would swallow the answer appended behind it and fail
    // both the body and the count.
    const Http1Outcome outcome =
        read_http1(c.response + std::string(kNextAnswer), c.no_body, c.beast);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.heads, 1);
    EXPECT_EQ(outcome.body, c.body);
    EXPECT_EQ(outcome.taken, c.response.size()) << "the next answer is not the reader's";
  }
}

TEST(Http1ResponseReaderTest, TrailersAreReadPastAndNotAddedToTheHead) {
  const Http1Outcome outcome = read_http1(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nok\r\n0\r\nContent-Length: 7\r\nConnection: close\r\n\r\n",
      false,
      "Beast refuses a framing header among trailers; trailers are read past, as libcurl does");
  EXPECT_EQ(outcome.error, "");
  // The trailer's "Content-Length: 7" must neither show up as a header nor frame anything; the
  // body was over with the last chunk.
  EXPECT_EQ(outcome.headers, (std::vector<Header>{{"Transfer-Encoding", "chunked"}}));
  // The trailer says "Connection: close", yet the connection stays usable, because that choice is
  // made from the head alone.
  EXPECT_TRUE(outcome.keep_alive);
}

TEST(Http1ResponseReaderTest, ReadsToTheCloseWhenNothingElseFramesTheBody) {
  static const struct {
    const char* name;
    std::string head;
    BeastDiffers beast = nullptr;
  } cases[] = {
      {"no length", "HTTP/1.1 200 OK\r\n"},
      {"HTTP/1.0 keep-alive without a length", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"},
      {"a coding that is not chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything up to the close is the body, what looks like an answer too.
    const std::string body = "5\r\nabc\r\n" + std::string(kNextAnswer);
    // The empty body matters as much: with nothing to frame it, a close right after the head is a
    // complete answer and not one cut short.
    for (const std::string& rest : {body, std::string()}) {
      const std::string input = c.head + "\r\n" + rest;
      const Http1Outcome outcome = read_http1(input, false, c.beast);
      EXPECT_EQ(outcome.error, "");
      EXPECT_EQ(outcome.body, rest);
      EXPECT_EQ(outcome.taken, input.size());
      // The close was what ended the body, so there is no connection left to reuse, even where an
      // HTTP/1.0 answer asked for keep-alive.
      EXPECT_FALSE(outcome.keep_alive);
    }
  }
}

// A compressing transfer coding beneath chunked (or the close) is undone,
// whatever the pieces: the body comes out as sent, with its secrets where
// a redactor finds them; a coding the reader does not know fails the
// answer instead of passing its bytes on still coded.
TEST(Http1ResponseReaderTest, UndoesACompressingTransferCoding) {
  const std::string text = R"({"id":"r1","echo":"sk-live-Q7vX2mN9pL4kR8sT1wY6"})";
  // Larger than a decoded piece, and compressing well.
  std::string large;
  // Grows the text to at least 3 * 65536 + 5 = 196613 bytes. As one Data event holds at most
  // 65536, it takes four or more of them to hand it out, so the decoder must go on where it
  // stopped.
  for (int i = 0; large.size() < 3 * Http1ResponseReader::kDecodedPiece + 5; ++i) {
    large += "line " + std::to_string(i) + " of a long answer\n";
  }
  const std::string gzip = compressed(text, 31);
  static const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const struct {
    const char* name;
    std::string response;
    std::string body;
  } cases[] = {
      {"gzip, chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunks(gzip, 7), text},
      {"x-gzip in upper case",
       head + "Transfer-Encoding: X-GZIP ,chunked\r\n\r\n" + chunks(gzip, 100), text},
      {"the codings over two lines",
       head + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks(gzip, 5),
       text},
      {"deflate as zlib data",
       head + "Transfer-Encoding: deflate, chunked\r\n\r\n" + chunks(compressed(text, 15), 9),
       text},
      {"deflate as raw data",
       head + "Transfer-Encoding: deflate, chunked\r\n\r\n" + chunks(compressed(text, -15), 9),
       text},
      {"gzip up to the close", head + "Transfer-Encoding: gzip\r\n\r\n" + gzip, text},
      {"gzip beside Content-Length, which the coding wins over",
       head + "Content-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunks(gzip, 64),
       text},
      {"a body larger than a decoded piece",
       head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunks(compressed(large, 31), 4096),
       large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Http1Outcome outcome = read_http1(c.response, false, kDecodes);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.body, c.body);
    EXPECT_TRUE(outcome.decoded);
    // An implication: an answer that had both a Content-Length and a transfer coding must not
    // leave its connection reusable. For the other cases the check holds whatever keep_alive is,
    // so it asks nothing of them.
    EXPECT_FALSE(outcome.keep_alive && c.response.find("Content-Length") != std::string::npos);
  }

  // Used by the cases where the codings are acceptable and the fault lies in the body bytes
  // themselves.
  const std::string chunked_gzip = head + "Transfer-Encoding: gzip, chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string response;
    const char* error;
    BeastDiffers beast;
    std::string body = "";  // what came out before the error
  } refused[] = {
      {"an unknown coding", head + "Transfer-Encoding: foo, chunked\r\n\r\n" + chunks(text, 9),
       "Unrecognized transfer coding: foo", "Beast hands an unknown coding over as it came"},
      {"a coding with a parameter",
       head + "Transfer-Encoding: gzip;q=1, chunked\r\n\r\n" + chunks(gzip, 9),
       "Unrecognized transfer coding: gzip;q=1", "Beast hands an unknown coding over as it came"},
      {"two compressing codings",
       head + "Transfer-Encoding: gzip, gzip, chunked\r\n\r\n" + chunks(compressed(gzip, 31), 9),
       "Reject response due to more than one compressing transfer coding",
       "Beast hands the codings over as they came"},
      {"chunked before another coding",
       head + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunks(text, 9),
       "Transfer-Encoding: chunked comes before another coding",
       "Beast reads the body to the close, still coded"},
      {"bytes that are no gzip data", chunked_gzip + chunks(text, 9),
       "Error while processing content unencoding: incorrect header check",
       "Beast hands the bytes over as they came"},
      {"bytes after the gzip data", chunked_gzip + chunks(gzip + "more", 9),
       "Error while processing content unencoding: bytes after the end of the coded body",
       "Beast hands the bytes over as they came", text},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const Http1Outcome outcome = read_http1(c.response, false, c.beast);
    EXPECT_EQ(outcome.error, c.error);
    // Empty for all but the bytes that follow the gzip data. There the text had decoded completely
    // before the extra "more" was met, so it came out ahead of the error.
    EXPECT_EQ(outcome.body, c.body) << "nothing coded passed on";
  }
}

// A coded body cut short, or turning corrupt, fails the answer: what
// decoded before the fault comes out, the same whatever the pieces (the
// table's reading compares them), and the answer is never taken as whole.
TEST(Http1ResponseReaderTest, ACodedBodyCutShortOrCorruptIsAnError) {
  const std::string head = "HTTP/1.1 200 OK\r\n";
  std::string text;
  // The product scatters the line numbers (0, 7919, 15838, and 2944 for the fourteenth line), so
  // the text compresses less well than plain counting would. About 4700 lines reach the two
  // decoded pieces asked for, which keeps the product far below the limit of an int.
  for (int i = 0; text.size() < 2 * Http1ResponseReader::kDecodedPiece; ++i) {
    text += "line " + std::to_string(i * 7919 % 100003) + " of a long answer\n";
  }
  const std::string gzip = compressed(text, 31);
  // Only the coded data is cut. chunks() still adds a proper last chunk, so the HTTP framing ends
  // as it should and just the decoder can tell that something is missing.
  const std::string half = gzip.substr(0, gzip.size() / 2);
  std::string corrupt = gzip;
  // XOR with a value other than 0 is sure to change the byte, whatever it was, and leaves the
  // length as it is.
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
  const std::string cut_error =
      "Error while processing content unencoding: the body ended before its coding did";
  const struct {
    const char* name;
    std::string response;
    std::string error;  // empty: any unencoding error
  } cases[] = {
      {"cut, chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunks(half, 9),
       cut_error},
      {"cut, up to the close", head + "Transfer-Encoding: gzip\r\n\r\n" + half, cut_error},
      {"deflate cut, chunked",
       head + "Transfer-Encoding: deflate, chunked\r\n\r\n" +
           chunks(compressed(text, 15).substr(0, 40), 9),
       cut_error},
      {"corrupt in the middle",
       head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunks(corrupt, 9), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Http1Outcome outcome = read_http1(c.response, false, "Beast hands the bytes over");
    if (c.error.empty()) {
      // Bytes after a corrupt one may decode to something else before
      // zlib finds the fault.
      EXPECT_TRUE(outcome.error.starts_with("Error while processing content unencoding: "))
          << outcome.error;
    } else {
      EXPECT_EQ(outcome.error, c.error);
      EXPECT_TRUE(text.starts_with(outcome.body)) << "only bytes that decoded came out";
    }
    // Holds for the corrupt case too, where the text can't be compared: however much came out, it
    // must be short of the whole answer.
    EXPECT_LT(outcome.body.size(), text.size());
  }
}

TEST(Http1ResponseReaderTest, RefusesBadFraming) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Where a chunk is at fault, the bytes before it have already gone out. In "2\r\nabc" the size
  // takes "ab", which is delivered, and the "c" stands where the line end must be. A bad
  // Content-Length fails the answer even beside chunked, which would otherwise win. The number of
  // twenty digits is refused for its length, as its value is just 3.
  static const struct {
    const char* name;
    std::string input;
    const char* error;
    std::string body = "";  // what came out before the error
    BeastDiffers beast = nullptr;
  } cases[] = {
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "Invalid Content-Length value"},
      {"a list of two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\nabcd",
       "Invalid Content-Length value"},
      {"an empty item", "HTTP/1.1 200 OK\r\nContent-Length: 3,\r\n\r\nabc",
       "Invalid Content-Length value"},
      {"a sign", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc",
       "Invalid Content-Length value"},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nabc",
       "Invalid Content-Length value"},
      {"twenty digits", "HTTP/1.1 200 OK\r\nContent-Length: 00000000000000000003\r\n\r\nabc",
       "Invalid Content-Length value", "", kLongNumbers},
      {"a bad length beside chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "Invalid Content-Length value"},
      {"a size that is not hex", chunked + "zz\r\nab\r\n0\r\n\r\n",
       "Illegal or missing hexadecimal sequence in chunked-encoding"},
      {"an empty size line", chunked + "\r\n0\r\n\r\n",
       "Illegal or missing hexadecimal sequence in chunked-encoding"},
      {"text after the size", chunked + "2 x\r\nab\r\n0\r\n\r\n",
       "Illegal or missing hexadecimal sequence in chunked-encoding"},
      {"a size line past 4 KiB", chunked + "2;" + std::string(4200, 'x') + "\r\nab\r\n0\r\n\r\n",
       "Illegal or missing hexadecimal sequence in chunked-encoding", "",
       "Beast bounds a chunk's extensions by the head's limit only; a size line is bounded "
       "here so that one line cannot grow without end"},
      {"seventeen hex digits", chunked + "2\r\nab\r\n00000000000000002\r\nab\r\n0\r\n\r\n",
       "Too long hexadecimal number", "ab", kLongNumbers},
      {"no line end after the data", chunked + "2\r\nabc\r\n0\r\n\r\n",
       "Malformed encoding found in chunked-encoding", "ab"},
      {"the next size right after the data", chunked + "2\r\nab1\r\nc\r\n0\r\n\r\n",
       "Malformed encoding found in chunked-encoding", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Http1Outcome outcome = read_http1(c.input, false, c.beast);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.body, c.body);
    EXPECT_FALSE(outcome.keep_alive);
  }
}

TEST(Http1ResponseReaderTest, KeepAliveFollowsTheVersionAndConnectionHeader) {
  // The version that counts is the final head's: an HTTP/1.0 answer behind an HTTP/1.1 100 still
  // needs its own keep-alive. "close" beats "keep-alive" wherever both appear, on one line or on
  // two, and an HTTP/1.0 answer that is chunked isn't reused even when it asks for it.
  static const struct {
    const char* name;
    std::string response;
    bool keep_alive;
    BeastDiffers beast = nullptr;
  } cases[] = {
      {"HTTP/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
      {"HTTP/1.1 204", "HTTP/1.1 204 No Content\r\n\r\n", true},
      {"HTTP/1.1 other tokens",
       "HTTP/1.1 200 OK\r\nConnection: Upgrade\r\nContent-Length: 0\r\n\r\n", true},
      {"close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false},
      {"close in a list, any case",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive , CLOSE\r\nContent-Length: 0\r\n\r\n", false},
      {"chunked and a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n0\r\n\r\n", false,
       kBothFramings},
      {"close on a 304", "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.0 keep-alive in a list",
       "HTTP/1.0 200 OK\r\nConnection: foo, keep-alive\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/1.0 keep-alive after an HTTP/1.1 100",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"
       "Content-Length: 0\r\n\r\n",
       true},
      {"HTTP/1.0 after an HTTP/1.1 100",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"close on a second Connection line",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\n"
       "Content-Length: 0\r\n\r\n",
       false},
      {"HTTP/1.0 keep-alive and close",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.0 chunked",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Http1Outcome outcome = read_http1(c.response, false, c.beast);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.keep_alive, c.keep_alive);
  }
}

TEST(Http1ResponseReaderTest, ACloseBeforeTheEndIsAnErrorThatSaysWhere) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // One text serves for every place in a chunked body, from the first size line to the trailers,
  // as the length still to come isn't known. With a Content-Length the error can count: 10
  // announced and "hel" received leaves 7.
  const char* const chunked_cut = "transfer closed with outstanding read data remaining";
  const char* const head_cut = "Connection closed before the response head was complete";
  static const struct {
    const char* name;
    std::string input;
    const char* error;
    std::string body = "";
  } cases[] = {
      {"nothing", "", "Empty reply from server"},
      {"in the status line", "HTTP/1.", head_cut},
      {"in a header", "HTTP/1.1 200 OK\r\nContent-Le", head_cut},
      {"before the blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", head_cut},
      {"after an informational head", "HTTP/1.1 100 Continue\r\n\r\n", head_cut},
      {"before the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       "transfer closed with 10 bytes remaining to read"},
      {"in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel",
       "transfer closed with 7 bytes remaining to read", "hel"},
      {"a chunked body before its first size", chunked, chunked_cut},
      {"in a size line", chunked + "1", chunked_cut},
      {"in a chunk", chunked + "5\r\nhel", chunked_cut, "hel"},
      {"before a chunk's line end", chunked + "3\r\nhel", chunked_cut, "hel"},
      {"between CR and LF", chunked + "3\r\nhel\r", chunked_cut, "hel"},
      {"before the last chunk", chunked + "3\r\nhel\r\n", chunked_cut, "hel"},
      {"in the trailers", chunked + "3\r\nhel\r\n0\r\nX-A: 1\r\n", chunked_cut, "hel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Beast must call each of these incomplete too, since no reason is given. The body bytes
    // received before the close are still handed out, and the error is what tells the caller that
    // they aren't all.
    const Http1Outcome outcome = read_http1(c.input);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.body, c.body);
  }
}

TEST(Http1ResponseReaderTest, StartedOnceAByteOfTheHeadCame) {
  Http1ResponseReader reader;
  std::size_t used = 0;
  // An empty input is allowed and changes nothing: no byte has been seen, so a close at this point
  // would still be an empty reply.
  EXPECT_EQ(reader.next("", used).kind, Kind::NeedMore);
  EXPECT_FALSE(reader.started());
  EXPECT_EQ(reader.next("H", used).kind, Kind::NeedMore);
  EXPECT_EQ(used, 1u);
  EXPECT_TRUE(reader.started());
  // The single byte is enough to turn the error from "Empty reply from server" into that of a head
  // cut short.
  EXPECT_EQ(reader.at_close().error.message,
            "Connection closed before the response head was complete");
}

// The limit covers informational heads, the final head and trailers. In the trailer case at the
// end the filler alone takes all 307200 bytes, and the blank line after it goes past the limit
// even if the head isn't counted.
TEST(Http1ResponseReaderTest, BoundsTheHeadAndTheTrailers) {
  const std::size_t limit = Http1ResponseReader::kMaxHeadBytes;
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string end = "Content-Length: 0\r\n\r\n";
  // Filler header lines of `size` bytes each, their line ends included.
  const auto fill = [](std::size_t size, std::size_t bytes) {
    std::string text;
    for (int i = 0; bytes > 0; ++i) {
      // The last line takes whatever is left over. What remains for it must be at least 7 bytes,
      // because that is what a line costs before its value.
      const std::size_t line = std::min(size, bytes);
      // The name "X-" with one digit, the colon and blank, and CR LF make 7 bytes, so the value
      // gets the rest. `i % 10` keeps the number to one digit, without which the lines would
      // outgrow their size from the eleventh on.
      text += "X-" + std::to_string(i % 10) + ": " + std::string(line - 7, 'v') + "\r\n";
      bytes -= line;
    }
    return text;
  };
  // With 17 bytes of status line and 21 for the last header and blank line, 307162 are left: 307
  // lines of 1000 bytes and one of 162.
  const std::size_t room = limit - status.size() - end.size();
  const std::string too_large = "Too large response headers";

  const std::string at_the_limit = status + fill(1000, room) + end;
  // Guards the arithmetic of the filler: the next check says that the limit itself is still
  // allowed only if the head is exactly that long.
  ASSERT_EQ(at_the_limit.size(), limit);
  EXPECT_EQ(read_http1(at_the_limit).error, "");

  EXPECT_EQ(read_http1(status + fill(1000, room + 1000) + end).error, too_large);
  // One line that never ends is refused once it passes the limit, before
  // the close.
  const std::string endless = status + "X-Endless: " + std::string(limit, 'v');
  EXPECT_EQ(read_http1(endless).error, too_large);
  {
    Http1ResponseReader reader;
    std::size_t used = 0;
    // The whole line goes in with one call, and the error must come from that call. Through
    // read_http1() alone, a reader that noticed the size only at the close would look the same.
    EXPECT_EQ(reader.next(endless, used).error.message, too_large);
  }
  // Informational heads count towards the limit.
  const BeastDiffers per_head =
      "Beast bounds each head, an informational one and the trailers each by itself; the "
      "reader bounds what a whole answer's heads take";
  // Neither head is too large by itself. The first takes 26 + 307162 + 2 = 307190 bytes, ten below
  // the limit, and the 38 bytes of the second bring the sum to 307228.
  EXPECT_EQ(read_http1("HTTP/1.1 103 Early Hints\r\n" + fill(1000, room) + "\r\n" + status + end,
                       false, per_head)
                .error,
            too_large);
  // Trailers are bounded too.
  EXPECT_EQ(read_http1("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
                           fill(1000, limit) + "\r\n",
                       false, per_head)
                .error,
            too_large);
}

}  // namespace
}  // namespace tarsk::base::http
