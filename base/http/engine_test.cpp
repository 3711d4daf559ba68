/*
 * Drives the HTTP client end to end over loopback: a test starts a scripted server on its own
 * port, sends a request through fetch, for a whole response, or open, for a stream, then compares
 * what the server recorded with what the caller got. Handlers run beside the test body, so tests
 * that depend on order use signals, sleeps or atomics to keep the two sides in step. Streamed
 * tests rely on one protocol: an optional wait for the head, Data items, then one Error or a
 * lasting End. The last tests check method classification and address parsing without any network.
 */
#include "base/http/engine.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/sse.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_engine_calls.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/throttled_relay.hpp"

namespace tarsk::base::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeHttpServer;
using testing::in;
using testing::open_ok;
using testing::pattern;
using testing::request_to;
using testing::Signal;

// The error that ends the stream, after any body bytes.
HttpError read_to_error(ResponseStream& stream, std::string* body = nullptr) {
  // The 10-second deadline starts afresh for each item, so a long body is fine as long as bytes
  // keep coming. An End or TimedOut item leaves the loop too and is recorded as a failure.
  while (true) {
    StreamItem item = stream.next(in(10s));
    if (item.kind == StreamItem::Kind::Data) {
      if (body != nullptr) *body += item.data;
      continue;
    }
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_EQ(item.kind, StreamItem::Kind::Error);
    return item.error;
  }
}

// --- Requests on the wire --------------------------------------------------

TEST(HttpEngineTest, SendsTheRequestByteForByteAndReturnsTheResponse) {
  FakeHttpServer server([](FakeConnection& connection) {
    if (!connection.read_request()) return;
    // The explicit length of 7 keeps the bytes after the NUL; built from the pointer alone, the
    // string would end after "made".
    connection.respond(201, std::string("made\0it", 7),
                       {{"X-Reply", "yes"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}});
  });
  // The length counts 3 raw bytes, 13 of JSON and the CR LF, 18 in all, which is the
  // Content-Length expected below. The leading NUL would make the string empty if the length were
  // left out.
  const std::string body("\x00\x01\xff{\"model\":\"m\"}\r\n", 18);
  HttpRequest request = request_to(server.url("/v1/chat/completions?x=1&y=%20"), "POST");
  // A repeated name and an empty value are both legal and have to reach the wire as given, in this
  // order, neither merged nor dropped.
  request.headers = {{"Authorization", "Bearer sk-1"},
                     {"X-Custom", "a b\tc"},
                     {"X-Dup", "1"},
                     {"X-Dup", "2"},
                     {"X-Empty", ""}};
  request.body = body;

  auto response = fetch(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, std::string("made\0it", 7));
  EXPECT_EQ(response->header("x-reply"), "yes");
  std::vector<Header> cookies;
  // Names are compared exactly here, unlike in header(), which found "X-Reply" as "x-reply". This
  // shows that both cookies survive as separate entries with the spelling the server used.
  for (const Header& header : response->headers) {
    if (header.name == "Set-Cookie" || header.name == "set-cookie") cookies.push_back(header);
  }
  EXPECT_EQ(cookies, (std::vector<Header>{{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}));

  ASSERT_EQ(server.requests().size(), 1u);
  const testing::RecordedRequest seen = server.requests()[0];
  // Comparing the raw head as one string pins what a lookup by name would miss: the order of the
  // lines, the spelling of names, and the absence of extra headers such as User-Agent or a default
  // Content-Type. The port is put in at run time because each server has its own.
  EXPECT_EQ(seen.raw_head,
            "POST /v1/chat/completions?x=1&y=%20 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "Accept: */*\r\n"
                "Authorization: Bearer sk-1\r\n"
                "X-Custom: a b\tc\r\n"
                "X-Dup: 1\r\n"
                "X-Dup: 2\r\n"
                "X-Empty:\r\n"
                "Content-Length: 18\r\n"
                "\r\n");
  EXPECT_EQ(seen.body, body);
}

TEST(HttpEngineTest, LargeBodiesGoOutWithoutExpectAndCallerContentTypeIsKept) {
  FakeHttpServer server([](FakeConnection& connection) {
    if (connection.read_request()) connection.respond(200, "ok");
  });
  HttpRequest request = request_to(server.url("/upload"), "POST");
  request.headers = {{"Content-Type", "application/json"}};
  // 3 MiB is large enough for libcurl, left to itself, to send "Expect: 100-continue" and wait for
  // an answer that this handler never gives.
  request.body = pattern(0, 3 << 20);
  auto response = fetch(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header_count("Expect"), 0u);
  EXPECT_EQ(seen.header_count("Content-Type"), 1u);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 3 MiB strings.
  EXPECT_TRUE(seen.body == request.body);
}

TEST(HttpEngineTest, BodiesFromAFileGoOutWholeWithTheirLength) {
  FakeHttpServer server([](FakeConnection& connection) {
    while (connection.read_request()) connection.respond(201, "made");
  });
  testing::TempDir dir;
  // The 17 bytes over 5 MiB make the length no multiple of a usual buffer size, so the last read
  // from the file is a partial one and a lost or padded tail would show.
  const std::string bytes = pattern(3, (5 << 20) + 17);
  testing::write_file(dir / "body.bin", bytes);
  // PUT and POST have upload handling of their own in libcurl, while PROPFIND is a custom method;
  // the file must go out the same way for each.
  for (const char* method : {"PUT", "POST", "PROPFIND"}) {
    HttpRequest request = request_to(server.url("/file"), method);
    request.headers = {{"Content-Type", "application/octet-stream"}};
    request.body_file = (dir / "body.bin").string();
    auto response = fetch(request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 201);
  }
  // The fetches ran one after another, so the records stand in the order of the method list and
  // index 2 is PROPFIND.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("Content-Length"), std::to_string(bytes.size())) << request.method;
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(request.header_count("Expect"), 0u);
    EXPECT_TRUE(request.body == bytes) << request.method;
  }
  EXPECT_EQ(seen[2].method, "PROPFIND");

  // A file that cannot be opened is reported as an invalid request, with the system's reason, and
  // not as a transport failure.
  HttpRequest missing = request_to(server.url("/file"), "PUT");
  missing.body_file = (dir / "missing.bin").string();
  auto refused = fetch(missing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::InvalidRequest);
  EXPECT_EQ(refused.error().message, "cannot read request body file: No such file or directory");
}

TEST(HttpEngineTest, MethodsAndBodies) {
  // An empty body is announced as "Content-Length: 0" for PATCH and POST, while GET, DELETE and
  // OPTIONS send no length at all. DELETE appears twice to show that a body, not the method alone,
  // brings the header in: "{}" gives "2".
  static const struct {
    const char* method;
    const char* body;
    const char* content_length;  // nullptr: no Content-Length header
  } cases[] = {
      {"GET", "", nullptr}, {"DELETE", "", nullptr}, {"DELETE", "{}", "2"},    {"PUT", "x", "1"},
      {"PATCH", "", "0"},   {"POST", "", "0"},       {"OPTIONS", "", nullptr},
  };
  FakeHttpServer server([](FakeConnection& connection) {
    while (connection.read_request()) connection.respond(200, "ok");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " '" + c.body + "'");
    HttpRequest request = request_to(server.url("/m"), c.method);
    request.body = c.body;
    // One server serves all rows and its record keeps growing, so each row checks for exactly one
    // new entry, which also rules out a silent retry.
    const std::size_t before = server.requests().size();
    auto response = fetch(request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "ok");
    ASSERT_EQ(server.requests().size(), before + 1);
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    // An absent header compares as nullopt, which differs from a header with the value "0"; the
    // two cases must not be mixed up.
    EXPECT_EQ(seen.header("Content-Length"),
              c.content_length ? std::optional<std::string>(c.content_length) : std::nullopt);
    // libcurl labels POST data as a form by default; a caller who names no type must get no such
    // header.
    EXPECT_EQ(seen.header_count("Content-Type"), 0u);
  }

  // HEAD: the head only, although the response announces a length.
  FakeHttpServer head_server([](FakeConnection& connection) {
    // The five announced bytes are never written. A client that treated this as an ordinary
    // response would wait for them or report a short body.
    if (connection.read_request()) connection.write_head(200, {{"Content-Length", "5"}});
  });
  auto response = fetch(request_to(head_server.url("/"), "HEAD"));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(head_server.requests().at(0).method, "HEAD");
}

// Header text is checked before any connection is made, since a CR or LF inside a name or value
// would end the line early and let the rest pass as further headers or as the body.
TEST(HttpEngineTest, RejectsHeadersThatWouldBreakTheRequestBeforeSending) {
  static const struct {
    const char* method;
    // Name and value are std::string rather than const char* because some rows contain a NUL,
    // which would cut a C string short.
    std::string name;
    std::string value;
    const char* message;
  } cases[] = {
      {"GET", "X-Bad\r\n", "v", R"(invalid HTTP header name: "X-Bad\r\n")"},
      {"GET", "", "v", R"(invalid HTTP header name: "")"},
      {"GET", "A:B", "v", R"(invalid HTTP header name: "A:B")"},
      {"GET", "A B", "v", R"(invalid HTTP header name: "A B")"},
      {"GET", std::string("A\0B", 3), "v", R"(invalid HTTP header name: "A\0B")"},
      {"GET", "X-Key", "secret\r\nX-Injected: 1", R"(invalid value for HTTP header "X-Key")"},
      {"GET", "X-Key", "secret\n", R"(invalid value for HTTP header "X-Key")"},
      {"GET", "X-Key", std::string("sec\0ret", 7), R"(invalid value for HTTP header "X-Key")"},
      {"GET", "X-Key", "sec\x7fret", R"(invalid value for HTTP header "X-Key")"},
      {"GE T", "X-Ok", "v", R"(invalid HTTP method: "GE T")"},
  };
  FakeHttpServer server([](FakeConnection& connection) {
    if (connection.read_request()) connection.respond(200, "");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    HttpRequest request = request_to(server.url("/"), c.method);
    // A valid header stands first, so the check has to go through the whole list and not just its
    // first entry.
    request.headers = {{"X-Fine", "ok"}, {c.name, c.value}};
    auto stream = HttpEngine::shared().open(request);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().kind, HttpError::Kind::InvalidRequest);
    EXPECT_EQ(stream.error().message, c.message);
    // Header values may hold credentials, so the message names the header but never repeats its
    // value. Names and methods are quoted in escaped form instead.
    EXPECT_EQ(stream.error().message.find("secret"), std::string::npos);
    EXPECT_FALSE(fetch(request).has_value());
  }
  // Ten rows, each tried through open and through fetch, and the server has not accepted a single
  // connection.
  EXPECT_EQ(server.connection_count(), 0u);

  // Tab and bytes above 0x7f are fine in values.
  HttpRequest request = request_to(server.url("/"));
  // The last two bytes are one character in UTF-8; they must arrive unchanged, neither rejected
  // nor re-encoded.
  request.headers = {{"X-Fine", "a\tb \xc3\xa9"}};
  auto response = fetch(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(server.requests().at(0).header("X-Fine"), "a\tb \xc3\xa9");
}

TEST(HttpEngineTest, RefusesOtherSchemesAndExplicitProxiesWithoutAddress) {
  // libcurl can read local files through file URLs, so the scheme has to be refused explicitly.
  auto file = fetch(request_to("file:///etc/passwd"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind, HttpError::Kind::InvalidRequest);

  // The target port plays no part here: both proxy settings are turned down by open itself, first
  // for the empty address and then for port 0. Falling back to a direct connection would bypass
  // the proxy the caller asked for.
  HttpRequest request = request_to("http://127.0.0.1:1/");
  request.proxy = ProxySettings::http("", 8080);
  auto stream = HttpEngine::shared().open(request);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message, "invalid proxy settings: an address and a port are required");
  request.proxy = ProxySettings::socks5("127.0.0.1", 0);
  EXPECT_FALSE(HttpEngine::shared().open(request).has_value());
}

// --- Streaming -------------------------------------------------------------

TEST(HttpEngineTest, DeliversHeadAndEachChunkAsSoonAsTheyArrive) {
  // The signals are declared before the server and so are destroyed after it, which matters
  // because the handler holds references to them.
  Signal head_seen;
  Signal first_seen;
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    // The handler sends nothing more until the test has seen the head, and later nothing until it
    // has seen the first event. An engine that held bytes back to gather more would leave both
    // sides waiting, and the test would fail at a deadline.
    if (!head_seen.wait()) return;
    connection.write_sse("one");
    if (!first_seen.wait()) return;
    connection.write_sse("two\nlines", "delta");
    connection.end_chunks();
  });
  ResponseStream stream = open_ok(request_to(server.url("/stream"), "POST"));

  HeadWait head = stream.wait_head(in(5s));
  ASSERT_EQ(head.kind, HeadWait::Kind::Head) << head.error.message;
  EXPECT_EQ(head.head.status, 200);
  EXPECT_EQ(head.head.header("content-type"), "text/event-stream");
  // Nothing of the body yet: the wait ends at its deadline.
  const auto before = Clock::now();
  // Running into a deadline does not end the stream: the same stream goes on to deliver both
  // events below.
  EXPECT_EQ(stream.next(in(100ms)).kind, StreamItem::Kind::TimedOut);
  // Ten milliseconds of slack allow for timer granularity around the 100 ms deadline.
  EXPECT_GE(Clock::now() - before, 90ms);
  head_seen.notify();

  StreamItem first = stream.next(in(5s));
  ASSERT_EQ(first.kind, StreamItem::Kind::Data);
  EXPECT_EQ(first.data, "data: one\n\n");
  first_seen.notify();
  StreamItem second = stream.next(in(5s));
  ASSERT_EQ(second.kind, StreamItem::Kind::Data);
  EXPECT_EQ(second.data, "event: delta\ndata: two\ndata: lines\n\n");
  EXPECT_EQ(stream.next(in(5s)).kind, StreamItem::Kind::End);
  // End is lasting, so a caller may ask again without blocking. The head likewise stays available
  // after the body is over.
  EXPECT_EQ(stream.next(in(5s)).kind, StreamItem::Kind::End);
  EXPECT_EQ(stream.wait_head(in(1s)).head.status, 200);
}

TEST(HttpEngineTest, SseFramesCutAnywhereReadThroughTheSseReader) {
  FakeHttpServer server([](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    // The cuts fall inside the JSON, between CR and LF twice, and inside a three-byte UTF-8
    // character (e4, then bd a0). The last event has no blank line after it, so only the end of
    // the stream completes it.
    for (const char* part : {": keep-alive\r\ndata: {\"a\"", ":1}\r", "\n\r", "\ndata: \xe4",
                             "\xbd\xa0\n\n", "event: done\ndata: [DONE]"}) {
      connection.write_chunk(part);
      // The pause makes it likely that each part arrives as its own read instead of being joined
      // with the next.
      connection.sleep(10ms);
    }
    connection.end_chunks();
  });
  ResponseStream stream = open_ok(request_to(server.url("/sse")));
  SseReader reader;
  std::vector<SseEvent> events;
  while (true) {
    StreamItem item = stream.next(in(5s));
    if (item.kind != StreamItem::Kind::Data) {
      ASSERT_EQ(item.kind, StreamItem::Kind::End);
      break;
    }
    ASSERT_TRUE(reader.feed(item.data, events).has_value());
  }
  // finish must be called once after End: it gives out the "done" event, which feed could not yet
  // know to be complete.
  ASSERT_TRUE(reader.finish(events).has_value());
  EXPECT_EQ(events, (std::vector<SseEvent>{{"", "{\"a\":1}", {}, {}},
                                           {"", "\xe4\xbd\xa0", {}, {}},
                                           {"done", "[DONE]", {}, {}}}));
}

TEST(HttpEngineTest, SkipsInformationalResponses) {
  FakeHttpServer server([](FakeConnection& connection) {
    if (!connection.read_request()) return;
    // Both interim heads go out in one write, so the parser has to pass over two complete heads
    // before it reaches the real status line.
    connection.write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n");
    connection.respond(404, "missing", {{"X-Folded", "a"}});
  });
  auto response = fetch(request_to(server.url("/")));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 404);
  // Headers of an interim response must not leak into the final one. The 404 itself counts as a
  // normal response, not as an error.
  EXPECT_FALSE(response->header("Link").has_value());
  EXPECT_EQ(response->body, "missing");
}

TEST(HttpEngineTest, FollowsRedirectsUpToTheLimitOverHttpOnly) {
  // /r/N redirects to /r/N-1; /r/0 answers.
  FakeHttpServer server([](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      if (request->target == "/ftp") {
        connection.respond(301, "", {{"Location", "ftp://127.0.0.1/x"}});
        continue;
      }
      // The number starts after "/r/": "/r/5" gives 5, which is odd and answers 302 to "/r/4",
      // which answers 308 to "/r/3", and so on. Both kinds of redirect are thus met on the way.
      const int n = std::stoi(request->target.substr(3));
      if (n == 0)
        connection.respond(200, "done", {{"X-Final", "1"}});
      else
        connection.respond(n % 2 ? 302 : 308, "moved",
                           {{"Location", "/r/" + std::to_string(n - 1)}});
    }
  });
  auto with_limit = [&](std::string path, std::size_t limit) {
    HttpRequest request = request_to(server.url(path));
    request.max_redirects = limit;
    return fetch(std::move(request));
  };
  // From /r/5 to /r/0 takes exactly five redirects, so the limit is inclusive; /r/6 needs a sixth
  // and fails below.
  auto five = with_limit("/r/5", 5);
  ASSERT_TRUE(five.has_value()) << five.error().message;
  EXPECT_EQ(five->status, 200);
  EXPECT_EQ(five->body, "done");
  EXPECT_EQ(five->header("X-Final"), "1");
  // Only the last response's headers are returned, none from the hops before it.
  EXPECT_FALSE(five->header("Location").has_value());

  auto six = with_limit("/r/6", 5);
  ASSERT_FALSE(six.has_value());
  EXPECT_EQ(six.error().kind, HttpError::Kind::Transport);
  EXPECT_EQ(six.error().message, "Maximum (5) redirects followed");

  // A limit of 0 means that redirects are not followed at all: the 302 comes back as an ordinary
  // response with its own body, not as an error about the limit.
  auto unfollowed = with_limit("/r/1", 0);
  ASSERT_TRUE(unfollowed.has_value()) << unfollowed.error().message;
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->body, "moved");

  // The first hop is plain HTTP and allowed; it is the scheme in Location that must be refused,
  // even with redirects to spare.
  auto ftp = with_limit("/ftp", 5);
  ASSERT_FALSE(ftp.has_value());
  EXPECT_NE(ftp.error().message.find("ftp"), std::string::npos) << ftp.error().message;
}

TEST(HttpEngineTest, ConnectionsEndingEarlyAreTransportErrorsAfterTheBytesThatCame) {
  static const struct {
    const char* name;
    bool chunked;
    bool reset;
    const char* message;  // nullptr: not pinned
  } cases[] = {
      {"short Content-Length, closed", false, false,
       "transfer closed with 90 bytes remaining to read"},
      {"chunked, closed", true, false, nullptr},
      {"chunked, reset", true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](FakeConnection& connection) {
      if (!connection.read_request()) return;
      if (c.chunked) {
        connection.write_chunked_head(200);
        connection.write_chunk("0123456789");
      } else {
        // 100 bytes are announced and 10 are sent, which leaves the 90 named in the expected
        // message.
        connection.write_head(200, {{"Content-Length", "100"}});
        connection.write("0123456789");
      }
      // Gives the client time to read the ten bytes first, because a TCP reset can discard data
      // the receiver has not yet taken.
      connection.sleep(50ms);
      c.reset ? connection.reset() : connection.close();
    });
    ResponseStream stream = open_ok(request_to(server.url("/")));
    std::string body;
    HttpError error = read_to_error(stream, &body);
    EXPECT_EQ(body, "0123456789");
    EXPECT_EQ(error.kind, HttpError::Kind::Transport);
    if (c.message != nullptr) {
      EXPECT_EQ(error.message, c.message);
    }
    EXPECT_FALSE(error.message.empty());
    // The error is delivered once; after it the stream reports End instead of repeating the error
    // or blocking.
    EXPECT_EQ(stream.next(in(1s)).kind, StreamItem::Kind::End);
  }
}

// --- Cancellation ----------------------------------------------------------

TEST(HttpEngineTest, DroppingTheStreamClosesTheConnectionAtOnce) {
  Signal disconnected;
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_chunked_head(200);
    connection.write_chunk("first");
    // The signal is given only if the disconnect was really seen, so a handler that ran into its
    // own 10 seconds does not count as success.
    if (connection.wait_for_disconnect(10s)) disconnected.notify();
  });
  // Held in an optional so that reset() can destroy the stream at a chosen moment, before the end
  // of the scope.
  std::optional<ResponseStream> stream = open_ok(request_to(server.url("/")));
  StreamItem item = stream->next(in(5s));
  ASSERT_EQ(item.kind, StreamItem::Kind::Data);
  EXPECT_EQ(item.data, "first");

  const auto dropped = Clock::now();
  stream.reset();
  ASSERT_TRUE(disconnected.wait(5s));
  EXPECT_LT(Clock::now() - dropped, 1s);
}

TEST(HttpEngineTest, CancelFromAnotherThreadWakesABlockedReader) {
  Signal disconnected;
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_chunked_head(200);
    if (connection.wait_for_disconnect(10s)) disconnected.notify();
  });
  ResponseStream stream = open_ok(request_to(server.url("/")));
  // With the head taken and no body ever sent, the next read has nothing to return and must block.
  ASSERT_EQ(stream.wait_head(in(5s)).kind, HeadWait::Kind::Head);
  std::thread canceller([&] {
    // The delay lets the main thread get into next() first, so that cancel has a blocked reader to
    // wake.
    std::this_thread::sleep_for(100ms);
    stream.cancel();
  });
  const auto started = Clock::now();
  StreamItem item = stream.next();  // no deadline
  // Joined before any ASSERT, because returning early with a joinable thread would terminate the
  // program.
  canceller.join();
  EXPECT_LT(Clock::now() - started, 2s);
  ASSERT_EQ(item.kind, StreamItem::Kind::Error);
  EXPECT_EQ(item.error, (HttpError{HttpError::Kind::Cancelled, "request cancelled"}));
  EXPECT_EQ(stream.next(in(1s)).kind, StreamItem::Kind::End);
  EXPECT_TRUE(disconnected.wait(5s));
}

TEST(HttpEngineTest, FetchStopsOnRequestAndCapsTheBody) {
  FakeHttpServer stalled([](FakeConnection& connection) {
    // The server reads the request and never answers, so only the stop request can end the fetch
    // soon.
    if (connection.read_request()) connection.wait_for_disconnect(10s);
  });
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  FetchOptions stoppable;
  stoppable.stop = stop.get_token();
  auto cancelled = fetch(request_to(stalled.url("/")), stoppable);
  stopper.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, HttpError::Kind::Cancelled);

  FakeHttpServer big([](FakeConnection& connection) {
    if (connection.read_request()) connection.respond(200, std::string(2000, 'x'));
  });
  FetchOptions capped;
  capped.max_body_bytes = 1000;
  auto too_large = fetch(request_to(big.url("/")), capped);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(),
            (HttpError{HttpError::Kind::TooLarge, "response body exceeds 1000 bytes"}));
  // A body of exactly the limit is accepted: 2000 bytes pass with a limit of 2000, and only more
  // than that is too large.
  capped.max_body_bytes = 2000;
  auto fits = fetch(request_to(big.url("/")), capped);
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_EQ(fits->body.size(), 2000u);
}

// --- Time-outs -------------------------------------------------------------

TEST(HttpEngineTest, ConnectFailuresAndTheConnectTimeOut) {
  // Nothing listens on this port, so the attempt fails at once and is reported as Connect, while
  // an attempt that runs out of time, as below, is reported as Timeout.
  HttpRequest refused =
      request_to("http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/");
  auto error = fetch(refused);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().kind, HttpError::Kind::Connect);
  EXPECT_TRUE(error.error().message.starts_with("Failed to connect to 127.0.0.1 port"))
      << error.error().message;

  testing::BlackholePort blackhole;
  HttpRequest hanging = request_to("http://127.0.0.1:" + std::to_string(blackhole.port()) + "/");
  hanging.connect_timeout = 200ms;
  const auto started = Clock::now();
  auto timed_out = fetch(hanging);
  // Well under the 30-second default: the request's own limit ended it.
  EXPECT_LT(Clock::now() - started, 20s);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, HttpError::Kind::Timeout);
  // curl's own text, which names the phase the limit fell in: usually
  // "Failed to connect to 127.0.0.1 port N after 201 ms: Timeout was reached",
  // on a loaded machine sometimes "Connection timeout after 200 ms".
  const std::string& message = timed_out.error().message;
  const bool while_connecting = message.starts_with("Failed to connect to 127.0.0.1 port " +
                                                    std::to_string(blackhole.port()) + " after ") &&
                                message.ends_with(" ms: Timeout was reached");
  EXPECT_TRUE(while_connecting || message.starts_with("Connection timeout after ")) << message;
}

TEST(HttpEngineTest, LowSpeedLimitEndsAStalledBodyAndAStalledHead) {
  FakeHttpServer server([](FakeConnection& connection) {
    auto request = connection.read_request();
    if (!request) return;
    if (request->target == "/body") {
      connection.write_chunked_head(200);
      connection.write_chunk("some");
    }
    // For "/head" this is reached without a byte sent, for "/body" after four bytes; the speed
    // limit has to cover the wait for the head as well as a stalled body.
    connection.wait_for_disconnect(10s);
  });
  for (const char* path : {"/body", "/head"}) {
    SCOPED_TRACE(path);
    HttpRequest request = request_to(server.url(path));
    request.low_speed_limit = 1000;
    request.low_speed_window = 300ms;
    // Taken before open, so the lower bound of 300 ms covers the entire window no matter when the
    // transfer begins.
    const auto started = Clock::now();
    ResponseStream stream = open_ok(request);
    HttpError error = read_to_error(stream);
    EXPECT_LT(Clock::now() - started, 3s);
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_EQ(error, (HttpError{HttpError::Kind::Timeout,
                                "Operation too slow. Less than 1000 bytes/sec transferred the "
                                "last 0.3 seconds"}));
  }
}

TEST(HttpEngineTest, TotalTimeOutEndsABodyThatKeepsComing) {
  FakeHttpServer server([](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_chunked_head(200);
    while (connection.write_chunk("tick\n")) connection.sleep(20ms);
  });
  HttpRequest request = request_to(server.url("/"));
  // Bytes arrive about every 20 ms, so no wait for a single item runs long; only a limit on the
  // whole transfer can end this one.
  request.total_timeout = 400ms;
  ResponseStream stream = open_ok(request);
  const auto started = Clock::now();
  std::string body;
  HttpError error = read_to_error(stream, &body);
  EXPECT_LT(Clock::now() - started, 3s);
  // What arrived before the limit is still handed over ahead of the error.
  EXPECT_FALSE(body.empty());
  EXPECT_EQ(error.kind, HttpError::Kind::Timeout);
  EXPECT_TRUE(error.message.starts_with("Operation timed out after")) << error.message;
}

// --- Back-pressure ---------------------------------------------------------

TEST(HttpEngineTest, ASlowReaderPausesTheTransferAndHoldsABoundedBuffer) {
  // 64 MiB in pieces of 64 KiB makes 1024 writes with no remainder, so the handler's loop ends
  // exactly at the announced length.
  constexpr std::size_t kBody = 64 << 20;
  constexpr std::size_t kPiece = 64 << 10;
  std::atomic<std::size_t> written{0};
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_head(200, {{"Content-Length", std::to_string(kBody)}});
    for (std::size_t offset = 0; offset < kBody; offset += kPiece) {
      // The content depends on the offset, which lets the reader detect lost, repeated or swapped
      // bytes and not just a wrong total.
      if (!connection.write(pattern(offset, kPiece))) return;
      written += kPiece;
    }
  });
  StreamOptions options;
  options.max_buffered_bytes = 256 << 10;
  HttpRequest request = request_to(server.url("/big"));
  // The pause lasts far longer than the window; paused time does not count.
  request.low_speed_limit = 1000;
  request.low_speed_window = 200ms;
  ResponseStream stream = open_ok(request, options);
  ASSERT_EQ(stream.wait_head(in(5s)).kind, HeadWait::Kind::Head);

  // The server is held back by TCP: it stops once the stream's buffer and
  // the kernel's socket buffers are full, far below the body. However slow
  // the machine (a sanitizer's build on a loaded one), the test waits until
  // it has written nothing for half a second.
  std::size_t written_while_paused = written.load();
  const auto give_up = Clock::now() + 60s;
  // Each change of the counter restarts the half second, so the loop ends only after an unbroken
  // stretch without writes. The 60-second limit keeps an unbounded buffer or a slow trickle from
  // holding the test up for good.
  for (auto still_since = Clock::now(); Clock::now() - still_since < 500ms;) {
    ASSERT_LT(Clock::now(), give_up) << "the server never stopped writing";
    std::this_thread::sleep_for(50ms);
    if (const std::size_t now = written.load(); now != written_while_paused) {
      written_while_paused = now;
      still_since = Clock::now();
    }
  }
  EXPECT_LT(written_while_paused, kBody / 2);

  // Every other read hands its bytes back, whose storage takes later ones.
  std::size_t received = 0;
  bool intact = true;
  std::string spent;
  for (int read = 0;; ++read) {
    // Even reads pass the last item's string back and odd reads pass an empty one, so the stream
    // is tested with and without recycled storage. Old content must not show through in later
    // items.
    StreamItem item = stream.next(in(10s), read % 2 == 0 ? std::move(spent) : std::string());
    if (item.kind != StreamItem::Kind::Data) {
      ASSERT_EQ(item.kind, StreamItem::Kind::End) << item.error.message;
      break;
    }
    // The position is the count of bytes received so far, so the check does not depend on how the
    // body was split into items.
    intact = intact && item.data == pattern(received, item.data.size());
    received += item.data.size();
    spent = std::move(item.data);
  }
  EXPECT_EQ(received, kBody);
  EXPECT_TRUE(intact);
  // The limit may be passed by at most one receive piece: the buffer's size is not a hard cap on
  // each byte but the point at which the transfer pauses.
  EXPECT_LE(stream.peak_buffered_bytes_for_testing(),
            options.max_buffered_bytes + kReceivePieceBytes);
}

// --- Connection reuse ------------------------------------------------------

TEST(HttpEngineTest, SequentialRequestsReuseOneConnection) {
  FakeHttpServer server([](FakeConnection& connection) {
    while (auto request = connection.read_request()) connection.respond(200, request->target);
  });
  // Each fetch reads its response to the end before the next begins, which leaves the connection
  // free to be taken again.
  for (const char* path : {"/one", "/two", "/three"}) {
    auto response = fetch(request_to(server.url(path)));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, path);
  }
  EXPECT_EQ(server.connection_count(), 1u);
  for (const auto& seen : server.requests()) EXPECT_EQ(seen.connection, 0u);
}

// Many connections at once, each body coming in pieces, while further
// requests keep being sent: every stream gets all of its own bytes in order,
// and every whole answer comes.
TEST(HttpEngineTest, ManyStreamsAtOnceEachGetTheirOwnBodyWhileRequestsKeepComing) {
  constexpr int kStreams = 48;
  constexpr int kPieces = 20;
  FakeHttpServer server([](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      if (request->target == "/whole") {
        connection.respond(200, "whole");
        continue;
      }
      connection.write_chunked_head(200);
      for (int i = 0; i < kPieces; ++i) {
        // Every piece carries its stream's target and its index, such as "/s7#3;", so bytes given
        // to the wrong stream or out of order cannot go unnoticed.
        connection.write_chunk(request->target + "#" + std::to_string(i) + ";");
        // Twenty pauses of 2 ms keep each stream open for at least 40 ms, so that the streams
        // overlap with each other and with the short requests.
        connection.sleep(2ms);
      }
      connection.end_chunks();
    }
  });
  std::vector<ResponseStream> streams;
  // All 48 are opened before any is read, so the later ones have to make progress while the loop
  // below is still busy with the first.
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(open_ok(request_to(server.url("/s" + std::to_string(i)))));
  }
  std::atomic<int> whole_answers{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto response = fetch(request_to(server.url("/whole")));
        // Successes are counted in an atomic and judged on the main thread: 4 threads with 25
        // requests each must give 100.
        if (response && response->body == "whole") ++whole_answers;
      }
    });
  }
  for (int i = 0; i < kStreams; ++i) {
    std::string expected;
    const std::string target = "/s" + std::to_string(i);
    for (int piece = 0; piece < kPieces; ++piece) {
      expected += target + "#" + std::to_string(piece) + ";";
    }
    std::string body;
    StreamItem item;
    while ((item = streams[static_cast<std::size_t>(i)].next(in(10s))).kind ==
           StreamItem::Kind::Data) {
      body += item.data;
    }
    EXPECT_EQ(item.kind, StreamItem::Kind::End) << target << ": " << item.error.message;
    EXPECT_EQ(body, expected);
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(whole_answers.load(), 100);
}

TEST(HttpEngineTest, AConnectGuardSeesEachAddressAndNeverSharesConnections) {
  FakeHttpServer server([](FakeConnection& connection) {
    while (auto request = connection.read_request()) connection.respond(200, request->target);
  });
  std::mutex mutex;
  std::vector<std::string> seen;
  auto guarded = [&](std::string path, std::optional<std::string> refusal) {
    HttpRequest request = request_to(server.url(path));
    // The guard returns nullopt to allow the address or a text to refuse it. It takes the mutex
    // because the engine need not call it on the test's own thread.
    request.connect_guard = [&, refusal](const IpAddress& address) {
      std::lock_guard lock(mutex);
      seen.push_back(address.text());
      return refusal;
    };
    return fetch(std::move(request));
  };

  // A plain request leaves its connection for reuse; guarded ones neither
  // take it nor leave their own.
  ASSERT_TRUE(fetch(request_to(server.url("/plain"))));
  for (const char* path : {"/a", "/b"}) {
    auto response = guarded(path, std::nullopt);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, path);
  }
  // One connection for the plain request and one for each guarded one. Reuse would give a smaller
  // number and would mean that a guard was never asked about the connection it used.
  EXPECT_EQ(server.connection_count(), 3u);

  auto refused = guarded("/c", "not this one");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (HttpError{HttpError::Kind::Refused, "not this one"}));
  // Still three connections and three requests: the refusal came before anything reached the
  // server, and the guard's text became the error message.
  EXPECT_EQ(server.connection_count(), 3u);
  EXPECT_EQ(server.requests().size(), 3u);
  std::lock_guard lock(mutex);
  // One entry each for "/a", "/b" and the refused "/c"; the plain request had no guard to record
  // it.
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.1"}));
}

TEST(HttpRequestTest, IdempotentMethods) {
  for (const char* method : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE", "PROPFIND"})
    EXPECT_TRUE(is_idempotent_method(method)) << method;
  // Matching is case-sensitive, so "get" does not count as GET, and unlisted or empty methods are
  // treated as not repeatable.
  for (const char* method : {"POST", "PATCH", "MKCOL", "CONNECT", "get", ""})
    EXPECT_FALSE(is_idempotent_method(method)) << method;
}

TEST(IpAddressTest, ParsesLiteralsOnly) {
  EXPECT_EQ(parse_ip_address("10.1.2.3")->text(), "10.1.2.3");
  // Brackets, as used around IPv6 addresses in URLs, are accepted and left out of the text.
  EXPECT_EQ(parse_ip_address("[fd00::1]")->text(), "fd00::1");
  EXPECT_EQ(parse_ip_address("::ffff:127.0.0.1")->mapped_v4()->text(), "127.0.0.1");
  EXPECT_FALSE(parse_ip_address("::1")->mapped_v4());
  EXPECT_FALSE(parse_ip_address("1.2.3.4")->mapped_v4());
  for (const char* text : {"", "example.com", "127.1", "2130706433", "[::1", "fe80::1%eth0"}) {
    EXPECT_FALSE(parse_ip_address(text)) << text;
  }
}

}  // namespace
}  // namespace tarsk::base::http
