// The HTTP engine's pushed transfers, its engines driven from a thread of
// the caller's, and its own connections beside libcurl's.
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

#include "base/http/engine.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_engine_calls.hpp"
#include "tests/support/loopback_socket.hpp"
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

// The first connection answers one request ("first") and closes once the
// next is on it, unanswered; later connections answer "fresh".
void answer_then_close_the_kept_connection_unanswered(FakeConnection& connection) {
  if (connection.index() == 0) {
    if (auto first = connection.read_request()) connection.respond(200, "first");
    connection.read_request();
    connection.close();
    return;
  }
  while (auto request = connection.read_request()) connection.respond(200, "fresh");
}

// The kept connection's second request is read and left unanswered; a fresh
// connection answers. A resend would reach the server twice.
void expect_sent_at_most_once_as_asked(HttpEngine& engine) {
  static const struct {
    const char* method;
    bool at_most_once;
    bool resent;
  } cases[] = {
      {"POST", true, false}, {"GET", true, false}, {"POST", false, true}, {"GET", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.at_most_once ? " at most once" : ""));
    FakeHttpServer server(answer_then_close_the_kept_connection_unanswered);
    ASSERT_TRUE(engine.fetch(request_to(server.url("/warm"))).has_value());
    HttpRequest request = request_to(server.url("/call"), c.method);
    request.body = R"({"model":"m"})";
    request.send_at_most_once = c.at_most_once;
    auto answer = engine.fetch(request);
    const auto seen = server.requests();
    if (c.resent) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(answer->body, "fresh");
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(seen[2].connection, 1u);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), (HttpError{HttpError::Kind::Transport, "Empty reply from server"}));
      ASSERT_EQ(seen.size(), 2u);  // the fresh connection was opened, but sent nothing
    }
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].body, R"({"model":"m"})");
    // The next request goes out as usual.
    request.url = server.url("/after");
    auto after = engine.fetch(request);
    ASSERT_TRUE(after.has_value()) << after.error().message;
    EXPECT_EQ(after->body, "fresh");
  }
}

TEST(HttpEngineTest, ARequestSentAtMostOnceIsNotResentWhenItsKeptConnectionClosesUnanswered) {
  expect_sent_at_most_once_as_asked(HttpEngine::shared());
}

TEST(HttpEngineTest, ARequestSentAtMostOnceThroughAnHttpProxyTakesAConnectionOfItsOwn) {
  // A proxy that keeps no client connection but does not say so (as
  // tinyproxy does): its kept connection closes unanswered once the next
  // request is on it.
  FakeHttpServer proxy(answer_then_close_the_kept_connection_unanswered);
  auto through_proxy = [&](const char* method, bool at_most_once) {
    HttpRequest request = request_to("http://models.example/v1/chat", method);
    request.proxy = ProxySettings::http("127.0.0.1", proxy.port());
    request.send_at_most_once = at_most_once;
    return fetch(request);
  };
  ASSERT_TRUE(through_proxy("GET", false).has_value());
  auto call = through_proxy("POST", true);
  ASSERT_TRUE(call.has_value()) << call.error().message;
  EXPECT_EQ(call->body, "fresh");
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "http://models.example/v1/chat");
  EXPECT_EQ(seen[1].connection, 1u);
}

// --- Push face -------------------------------------------------------------

struct PushRecord {
  std::mutex mutex;
  int status = 0;
  std::string data;
  int ends = 0;
  std::vector<HttpError> errors;
  Signal first_data;
  Signal finished;

  PushHandler handler() {
    return PushHandler{
        .on_head =
            [this](const ResponseHead& head) {
              std::lock_guard lock(mutex);
              status = head.status;
            },
        .on_data =
            [this](std::string_view bytes) {
              std::lock_guard lock(mutex);
              data += bytes;
              first_data.notify();
            },
        .on_end =
            [this] {
              std::lock_guard lock(mutex);
              ++ends;
              finished.notify();
            },
        .on_error =
            [this](const HttpError& error) {
              std::lock_guard lock(mutex);
              errors.push_back(error);
              finished.notify();
            },
    };
  }
  std::string received() {
    std::lock_guard lock(mutex);
    return data;
  }
};

// A body of "A", then "B" once the transfer was paused from this thread:
// "B" is held back until the resume, and the body then ends whole. `wrap`
// may look at the handlers as they are called.
void expect_pause_and_resume_honoured(
    HttpEngine& engine,
    const std::function<PushHandler(PushHandler)>& wrap = [](PushHandler h) { return h; }) {
  Signal paused;
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_chunked_head(200);
    connection.write_chunk("A");
    if (!paused.wait()) return;
    connection.write_chunk("B");
    connection.end_chunks();
  });
  PushRecord record;
  auto transfer = engine.push(request_to(server.url("/")), wrap(record.handler()));
  ASSERT_TRUE(transfer.has_value()) << transfer.error().message;
  ASSERT_TRUE(record.first_data.wait(5s));
  transfer->pause();
  paused.notify();

  // The rest of the body is on its way but held back.
  EXPECT_FALSE(record.finished.wait(300ms));
  EXPECT_EQ(record.received(), "A");

  transfer->resume();
  ASSERT_TRUE(record.finished.wait(5s));
  std::lock_guard lock(record.mutex);
  EXPECT_EQ(record.status, 200);
  EXPECT_EQ(record.data, "AB");
  EXPECT_EQ(record.ends, 1);
  EXPECT_TRUE(record.errors.empty());
}

TEST(HttpEngineTest, PushDeliversAndHonoursPauseAndResumeFromAnotherThread) {
  expect_pause_and_resume_honoured(HttpEngine::shared());
}

TEST(HttpEngineTest, PushCancelStopsHandlersAndTheConnection) {
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "cancel" : "cancel_without_waiting");
    Signal disconnected;
    FakeHttpServer server([&](FakeConnection& connection) {
      if (!connection.read_request()) return;
      connection.write_chunked_head(200);
      while (connection.write_chunk("x")) connection.sleep(5ms);
      disconnected.notify();
    });
    PushRecord record;
    auto transfer = HttpEngine::shared().push(request_to(server.url("/")), record.handler());
    ASSERT_TRUE(transfer.has_value());
    ASSERT_TRUE(record.first_data.wait(5s));
    if (wait) {
      transfer->cancel();
    } else {
      transfer->cancel_without_waiting();
    }
    // A handler running at that moment may still finish without waiting.
    if (!wait) std::this_thread::sleep_for(50ms);
    const std::string at_cancel = record.received();
    EXPECT_TRUE(disconnected.wait(5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(record.received(), at_cancel);
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.ends, 0);
    EXPECT_TRUE(record.errors.empty());
  }
}

TEST(HttpEngineTest, PushReportsTransportErrors) {
  PushRecord record;
  auto transfer = HttpEngine::shared().push(
      request_to("http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/"),
      record.handler());
  ASSERT_TRUE(transfer.has_value());
  ASSERT_TRUE(record.finished.wait(5s));
  std::lock_guard lock(record.mutex);
  ASSERT_EQ(record.errors.size(), 1u);
  EXPECT_EQ(record.errors[0].kind, HttpError::Kind::Connect);
  EXPECT_EQ(record.ends, 0);
}

// A handle moved onto another cancels the transfer it held and takes over
// the other's, on both faces.
TEST(HttpEngineTest, MoveAssignmentCancelsTheReplacedTransferAndKeepsTheOther) {
  Signal pull_closed;
  Signal push_closed;
  FakeHttpServer server([&](FakeConnection& connection) {
    auto request = connection.read_request();
    if (!request) return;
    connection.write_chunked_head(200);
    if (request->target == "/kept") {
      connection.write_chunk("kept");
      connection.end_chunks();
      return;
    }
    connection.write_chunk("old");
    if (connection.wait_for_disconnect(10s)) {
      (request->target == "/pull" ? pull_closed : push_closed).notify();
    }
  });

  ResponseStream stream = open_ok(request_to(server.url("/pull")));
  ASSERT_EQ(stream.next(in(5s)).data, "old");
  stream = open_ok(request_to(server.url("/kept")));
  EXPECT_TRUE(pull_closed.wait(5s));
  std::string body;
  StreamItem item = stream.next(in(5s));
  for (; item.kind == StreamItem::Kind::Data; item = stream.next(in(5s))) body += item.data;
  EXPECT_EQ(item.kind, StreamItem::Kind::End);
  EXPECT_EQ(body, "kept");

  PushRecord replaced;
  PushRecord taken;
  auto transfer = HttpEngine::shared().push(request_to(server.url("/push")), replaced.handler());
  ASSERT_TRUE(transfer.has_value());
  ASSERT_TRUE(replaced.first_data.wait(5s));
  auto other = HttpEngine::shared().push(request_to(server.url("/kept")), taken.handler());
  ASSERT_TRUE(other.has_value());
  *transfer = std::move(*other);
  EXPECT_TRUE(push_closed.wait(5s));
  ASSERT_TRUE(taken.finished.wait(5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(taken.received(), "kept");
  std::lock_guard replaced_lock(replaced.mutex);
  EXPECT_EQ(replaced.data, "old");
  EXPECT_EQ(replaced.ends, 0);
  EXPECT_TRUE(replaced.errors.empty());
}

// --- Shutdown --------------------------------------------------------------

TEST(HttpEngineTest, ShutdownEndsOpenTransfersAndStreamsMayOutliveTheEngine) {
  Signal disconnected;
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_chunked_head(200);
    if (connection.wait_for_disconnect(10s)) disconnected.notify();
  });
  auto engine = std::make_unique<HttpEngine>();
  auto opened = engine->open(request_to(server.url("/")));
  ASSERT_TRUE(opened.has_value());
  ResponseStream stream = std::move(opened).value();
  ASSERT_EQ(stream.wait_head(in(5s)).kind, HeadWait::Kind::Head);
  EXPECT_EQ(engine->active_transfers_for_testing(), 1u);

  engine->shutdown();
  StreamItem item = stream.next(in(5s));
  ASSERT_EQ(item.kind, StreamItem::Kind::Error);
  EXPECT_EQ(item.error, (HttpError{HttpError::Kind::Shutdown, "HTTP engine shut down"}));
  EXPECT_TRUE(disconnected.wait(5s));
  auto later = engine->open(request_to(server.url("/")));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind, HttpError::Kind::Shutdown);

  engine.reset();
  stream.cancel();  // after the engine is gone
  EXPECT_EQ(stream.next(in(1s)).kind, StreamItem::Kind::End);
}

// --- Driven engine -----------------------------------------------------------

// An engine without a thread of its own, made and driven on a thread of the
// test's, as an event loop would: poll(2) on its descriptor until the turn's
// timer is due.
class DrivingThread {
 public:
  explicit DrivingThread(bool own_connections = false, KeptConnectionLimits kept = {})
      : own_connections_(own_connections), kept_(kept), thread_([this] { run(); }) {
    started_.wait(5s);
  }
  ~DrivingThread() {
    stop_ = true;
    thread_.join();
  }
  HttpEngine& engine() { return *engine_; }
  std::thread::id id() const { return id_; }
  // Runs `work` there between two turns and waits for it.
  void run_there(std::function<void()> work) {
    Signal done;
    {
      std::lock_guard lock(mutex_);
      work_.push_back([&] {
        work();
        done.notify();
      });
    }
    ASSERT_TRUE(done.wait(5s));
  }

 private:
  void run() {
    engine_ = std::make_unique<HttpEngine>(
        HttpEngine::Driven{.wake = {}, .own_connections = own_connections_, .kept = kept_});
    id_ = std::this_thread::get_id();
    started_.notify();
    HttpEngine::Turn turn;
    while (!stop_) {
      std::vector<std::function<void()>> work;
      {
        std::lock_guard lock(mutex_);
        work.swap(work_);
      }
      for (auto& item : work) item();
      // A short wait at most, so that work and the stop are seen.
      auto wait = std::chrono::milliseconds(10);
      if (turn.more) wait = 0ms;
      if (turn.due != Clock::time_point::max()) {
        wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(turn.due - Clock::now()),
                          0ms, wait);
      }
      pollfd ready{engine_->descriptor(), POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(wait.count()));
      turn = engine_->drive();
    }
    engine_.reset();  // shut down where it was driven
  }

  const bool own_connections_;
  const KeptConnectionLimits kept_;
  std::unique_ptr<HttpEngine> engine_;
  std::thread::id id_;
  Signal started_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> work_;
  std::thread thread_;
};

// The push face on a driven engine: the handlers run on the driving thread;
// pause and resume come from another; the low-speed window is looked at
// when its turn is due; shutdown on the driving thread ends what is open.
TEST(HttpEngineTest, ADrivenEngineRunsItsTransfersOnTheThreadThatDrivesIt) {
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_chunked_head(200);
    connection.write_chunk("A");
    connection.wait_for_disconnect(10s);
  });
  DrivingThread driver;
  std::atomic<bool> elsewhere{false};
  auto on_driver = [&](PushHandler handler) {
    const auto check = [&driver, &elsewhere] {
      if (std::this_thread::get_id() != driver.id()) elsewhere = true;
    };
    auto data = std::move(handler.on_data);
    handler.on_data = [check, data](std::string_view bytes) {
      check();
      data(bytes);
    };
    auto end = std::move(handler.on_end);
    handler.on_end = [check, end] {
      check();
      end();
    };
    return handler;
  };

  expect_pause_and_resume_honoured(driver.engine(), on_driver);

  PushRecord slow;
  HttpRequest stalled = request_to(server.url("/stalled"));
  stalled.low_speed_limit = 1000;
  stalled.low_speed_window = 300ms;
  auto slow_transfer = driver.engine().push(stalled, slow.handler());
  ASSERT_TRUE(slow_transfer.has_value());
  ASSERT_TRUE(slow.finished.wait(5s));
  {
    std::lock_guard lock(slow.mutex);
    ASSERT_EQ(slow.errors.size(), 1u);
    EXPECT_EQ(slow.errors[0].kind, HttpError::Kind::Timeout);
  }

  PushRecord open;
  auto open_transfer = driver.engine().push(request_to(server.url("/open")), open.handler());
  ASSERT_TRUE(open_transfer.has_value());
  ASSERT_TRUE(open.first_data.wait(5s));
  driver.run_there([&] { driver.engine().shutdown(); });
  ASSERT_TRUE(open.finished.wait(5s));
  {
    std::lock_guard lock(open.mutex);
    ASSERT_EQ(open.errors.size(), 1u);
    EXPECT_EQ(open.errors[0], (HttpError{HttpError::Kind::Shutdown, "HTTP engine shut down"}));
  }
  EXPECT_EQ(driver.engine().push(request_to(server.url("/open")), {}).error().kind,
            HttpError::Kind::Shutdown);
  EXPECT_FALSE(elsewhere.load());
}

bool descriptor_readable(const HttpEngine& engine, std::chrono::milliseconds wait) {
  pollfd ready{engine.descriptor(), POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(wait.count())) > 0;
}

// Turns a driven engine until `done` holds and nothing is left to do at once.
bool drive_engine_until(HttpEngine& engine, const Signal& done) {
  const auto end = Clock::now() + 5s;
  HttpEngine::Turn turn;
  while (Clock::now() < end) {
    if (!turn.more) descriptor_readable(engine, 5ms);
    turn = engine.drive();
    if (done.is_set() && !turn.more && !descriptor_readable(engine, 0ms)) return true;
  }
  return false;
}

// A transfer's handle dropped once the transfer has ended (as a caller does
// from its last handler) leaves a driven engine's descriptor quiet, with no
// turn to run for it; dropped while the transfer is open, it still stops
// the transfer.
TEST(HttpEngineTest, ADrivenEngineIsNotWokenForTheHandleOfAnEndedTransfer) {
  FakeHttpServer server([](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      if (request->target == "/open") {
        connection.write_chunked_head(200);
        connection.write_chunk("A");
        connection.wait_for_disconnect(10s);
        return;
      }
      connection.respond(200, "ok");
    }
  });
  HttpEngine engine{HttpEngine::Driven{}};

  PushRecord whole;
  {
    auto transfer = engine.push(request_to(server.url("/whole")), whole.handler());
    ASSERT_TRUE(transfer.has_value());
    ASSERT_TRUE(drive_engine_until(engine, whole.finished));
  }  // the handle goes
  EXPECT_FALSE(descriptor_readable(engine, 0ms));
  EXPECT_EQ(whole.ends, 1);

  PushRecord open;
  {
    auto transfer = engine.push(request_to(server.url("/open")), open.handler());
    ASSERT_TRUE(transfer.has_value());
    ASSERT_TRUE(drive_engine_until(engine, open.first_data));
    EXPECT_EQ(engine.active_transfers_for_testing(), 1u);
  }
  EXPECT_TRUE(descriptor_readable(engine, 0ms));
  engine.drive();
  EXPECT_EQ(engine.active_transfers_for_testing(), 0u);
  EXPECT_FALSE(open.finished.is_set());  // a cancelled transfer calls no handler
}

// With a wake of its driver's, a transfer the driving thread starts asks the
// driver for a turn and leaves the descriptor quiet; one started on another
// thread makes the descriptor readable, as without it.
TEST(HttpEngineTest, ADrivenEngineAsksItsDriverForATurnForWorkFromTheDrivingThread) {
  FakeHttpServer server([](FakeConnection& connection) {
    while (connection.read_request()) connection.respond(200, "ok");
  });
  std::atomic<int> wakes = 0;
  HttpEngine engine{HttpEngine::Driven{[&wakes] { ++wakes; }}};

  PushRecord here;
  auto started_here = engine.push(request_to(server.url("/here")), here.handler());
  ASSERT_TRUE(started_here.has_value());
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(descriptor_readable(engine, 0ms));
  ASSERT_TRUE(drive_engine_until(engine, here.finished));
  EXPECT_EQ(here.data, "ok");

  PushRecord there;
  std::optional<PushTransfer> started_there;
  std::thread([&] {
    auto started = engine.push(request_to(server.url("/there")), there.handler());
    if (started) started_there.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(started_there.has_value());
  EXPECT_TRUE(descriptor_readable(engine, 1s));
  ASSERT_TRUE(drive_engine_until(engine, there.finished));
  EXPECT_EQ(there.data, "ok");
  EXPECT_EQ(wakes, 1);
}

// A transfer's end is handed to its handler before the engine lets go of
// the transfer's connection; a request started from that handler to the
// same server is still sent on the kept connection.
TEST(HttpEngineTest, ARequestStartedFromTheEndOfAnotherReusesItsConnection) {
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "own connections" : "libcurl's");
    FakeHttpServer server([](FakeConnection& connection) {
      while (auto request = connection.read_request()) connection.respond(200, request->target);
    });
    HttpEngine engine{HttpEngine::Driven{.wake = {}, .own_connections = own}};
    PushRecord second;
    std::optional<PushTransfer> started_second;
    PushRecord first;
    PushHandler handler = first.handler();
    handler.on_end = [&, end = handler.on_end] {
      end();
      auto started = engine.push(request_to(server.url("/second")), second.handler());
      if (started) started_second.emplace(std::move(*started));
    };
    auto started_first = engine.push(request_to(server.url("/first")), std::move(handler));
    ASSERT_TRUE(started_first.has_value());
    ASSERT_TRUE(drive_engine_until(engine, first.finished));
    ASSERT_TRUE(started_second.has_value());
    ASSERT_TRUE(drive_engine_until(engine, second.finished));
    EXPECT_EQ(first.received(), "/first");
    EXPECT_EQ(second.received(), "/second");
    EXPECT_EQ(server.connection_count(), 1u);
  }
}

// --- The engine's own connections --------------------------------------------

// What a fetch gave, to set one engine's beside another's.
struct FetchOutcome {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  std::optional<HttpError> error;
  bool operator==(const FetchOutcome&) const = default;
};

void PrintTo(const FetchOutcome& outcome, std::ostream* out) {
  *out << outcome.status << " body \"" << outcome.body << "\"";
  for (const Header& header : outcome.headers)
    *out << " [" << header.name << ": " << header.value << "]";
  if (outcome.error)
    *out << " error " << static_cast<int>(outcome.error->kind) << " " << outcome.error->message;
}

void expect_failure(const FetchOutcome& outcome, HttpError::Kind kind, std::string_view prefix) {
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->kind, kind);
  EXPECT_TRUE(outcome.error->message.starts_with(prefix)) << outcome.error->message;
}

FetchOutcome fetch_on(HttpEngine& engine, HttpRequest request) {
  auto response = engine.fetch(std::move(request));
  if (!response) return {0, {}, {}, response.error()};
  return {response->status, std::move(response->headers), std::move(response->body), std::nullopt};
}

// Requests to a plain-HTTP address go out over the engine's own connections
// byte for byte as libcurl writes them.
TEST(HttpEngineOwnConnectionsTest, WritesEachRequestAsLibcurlDoes) {
  static const struct {
    const char* name;
    const char* method;
    const char* path;
    std::vector<Header> headers;
    std::string body;
  } cases[] = {
      {"POST with headers and a binary body",
       "POST",
       "/v1/chat/completions?x=1&y=%20",
       {{"Authorization", "Bearer sk-1"},
        {"X-Custom", "a b\tc"},
        {"X-Dup", "1"},
        {"X-Dup", "2"},
        {"X-Empty", ""}},
       std::string("\x00\x01\xff{\"model\":\"m\"}\r\n", 18)},
      {"GET", "GET", "/v1/models", {}, ""},
      {"PUT without a body", "PUT", "/put", {}, ""},
      {"DELETE with a body", "DELETE", "/item", {{"Content-Type", "application/json"}}, "{}"},
      {"the caller's Host, Accept and Content-Length",
       "POST",
       "/x",
       {{"host", "example.test"}, {"Accept", "text/event-stream"}, {"Content-Length", "2"}},
       "{}"},
      {"dot segments and no path", "GET", "/a/../b/./c", {}, ""},
      {"HEAD", "HEAD", "/", {}, ""},
  };
  DrivingThread driving(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<testing::RecordedRequest> seen;
    for (HttpEngine* engine : {&HttpEngine::shared(), &driving.engine()}) {
      FakeHttpServer server([](FakeConnection& connection) {
        if (auto request = connection.read_request()) connection.respond(200, "ok");
      });
      HttpRequest request = request_to(server.url(c.path), c.method);
      request.headers = c.headers;
      request.body = c.body;
      const FetchOutcome outcome = fetch_on(*engine, request);
      EXPECT_EQ(outcome.status, 200) << (outcome.error ? outcome.error->message : "");
      ASSERT_EQ(server.requests().size(), 1u);
      testing::RecordedRequest request_seen = server.requests()[0];
      // The port differs from one server to the next.
      const std::string port = std::to_string(server.port());
      for (std::size_t at; (at = request_seen.raw_head.find(port)) != std::string::npos;) {
        request_seen.raw_head.replace(at, port.size(), "PORT");
      }
      seen.push_back(request_seen);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].raw_head, seen[0].raw_head);
    EXPECT_EQ(seen[1].body, seen[0].body);
  }
}

// Answers in every framing, and those that end too early, read over the
// engine's own connections as libcurl reads them.
TEST(HttpEngineOwnConnectionsTest, ReadsEachAnswerAsLibcurlDoes) {
  static const struct {
    const char* name;
    std::string answer;  // written once the request is read, then the connection closes
    bool reset = false;
    bool same_message = true;  // an error's text too, not its kind alone
  } cases[] = {
      {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello"},
      {"chunked with an extension and trailers",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"},
      {"up to the close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it"},
      {"an informational head first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nX-B: 2\r\n\r\n"},
      {"HTTP/1.0", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\nnone"},
      {"a folded header and bare line feeds",
       "HTTP/1.1 200 OK\nX-Long: one\n  two\nContent-Length: 1\n\nx"},
      {"a cut Content-Length body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"},
      {"a cut chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n"},
      {"a reset chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n", true},
      {"nothing", ""},
      {"a NUL in a header",
       std::string("HTTP/1.1 200 OK\r\nX-Nul: a\0b\r\nContent-Length: 2\r\n\r\nok", 52)},
      {"a bare CR in a header",
       "HTTP/1.1 200 OK\r\nX-Cr: a\rX-Injected: yes\r\nContent-Length: 2\r\n\r\nok"},
      {"a control character in the reason", "HTTP/1.1 200 O\x01K\r\nContent-Length: 2\r\n\r\nok"},
      {"a line without a colon", "HTTP/1.1 200 OK\r\nnot a header\r\nContent-Length: 2\r\n\r\nok"},
      {"an empty header name", "HTTP/1.1 200 OK\r\n: v\r\nContent-Length: 2\r\n\r\nok"},
      {"a control character in a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: \x1b\r\n\r\n"},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       false},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, false},
  };
  DrivingThread driving(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FetchOutcome> outcomes;
    for (HttpEngine* engine : {&HttpEngine::shared(), &driving.engine()}) {
      FakeHttpServer server([&](FakeConnection& connection) {
        if (!connection.read_request()) return;
        connection.write(c.answer);
        connection.sleep(20ms);
        c.reset ? connection.reset() : connection.close();
      });
      outcomes.push_back(fetch_on(*engine, request_to(server.url("/"))));
    }
    if (!c.same_message && outcomes[0].error && outcomes[1].error) {
      EXPECT_EQ(outcomes[1].error->kind, HttpError::Kind::Transport);
      outcomes[1].error->message = outcomes[0].error->message;
      // libcurl calls an answer that is not HTTP an unsupported protocol.
      outcomes[1].error->kind = outcomes[0].error->kind;
    }
    EXPECT_EQ(outcomes[1], outcomes[0]);
  }
}

// A kept connection carries the next request; one that closed while kept,
// or closes as it is reused, is replaced as libcurl replaces it, and a
// request to be sent at most once is not sent a second time.
TEST(HttpEngineOwnConnectionsTest, KeepsConnectionsAndSendsAgainAsLibcurlDoes) {
  DrivingThread driving(true);
  HttpEngine& engine = driving.engine();
  {
    SCOPED_TRACE("kept, then closed by the server");
    Signal closed;
    FakeHttpServer server([&closed](FakeConnection& connection) {
      while (auto request = connection.read_request()) {
        if (request->target == "/close") {
          connection.respond(200, "bye", {{"Connection", "close"}});
          return;
        }
        if (request->target == "/idle-close") {
          connection.respond(200, "later");
          connection.sleep(50ms);  // the connection is kept by then
          connection.close();
          closed.notify();
          return;
        }
        connection.respond(200, request->target);
      }
    });
    for (const char* path : {"/1", "/2", "/3"}) {
      EXPECT_EQ(fetch_on(engine, request_to(server.url(path))).body, path);
    }
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(fetch_on(engine, request_to(server.url("/close"))).body, "bye");
    EXPECT_EQ(fetch_on(engine, request_to(server.url("/4"))).body, "/4");
    EXPECT_EQ(server.connection_count(), 2u);
    EXPECT_EQ(fetch_on(engine, request_to(server.url("/idle-close"))).body, "later");
    ASSERT_TRUE(closed.wait(5s));
    // Two turns of the engine from here: the second began once the close
    // had come, and so saw the kept connection end.
    driving.run_there([] {});
    driving.run_there([] {});
    HttpRequest post = request_to(server.url("/5"), "POST");
    post.send_at_most_once = true;
    EXPECT_EQ(fetch_on(engine, post).body, "/5");
    EXPECT_EQ(server.connection_count(), 3u);
  }
  expect_sent_at_most_once_as_asked(engine);
}

// An upstream that sends what it was not asked for leaves it on a kept
// connection: the next request there, from any caller, would take it for
// its answer. Neither transport uses such a connection again, however soon
// or late the next request comes; the request goes out once, on a fresh
// connection, even one to be sent at most once (it had not gone out).
// (Bytes that come in the same read as the answer end the connection, or
// are dropped with it: libcurl drops what follows a 204 there.)
TEST(HttpEngineOwnConnectionsTest, NeitherTransportReusesAConnectionHoldingUnreadBytes) {
  const std::string stale = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale";
  static const struct {
    const char* name;
    std::string first;   // the first answer, all that follows its end included
    bool later = false;  // `stale` is written a moment after it
  } cases[] = {
      {"a second answer after the first", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n/first",
       true},
      {"a body longer than its Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n/first" + stale},
      {"a body after a 204", "HTTP/1.1 204 No Content\r\n\r\n" + stale},
  };
  DrivingThread driving(true);
  for (const auto& c : cases) {
    for (const auto pause : {0ms, 2ms, 5ms, 20ms, 1200ms}) {
      for (HttpEngine* engine : {&HttpEngine::shared(), &driving.engine()}) {
        SCOPED_TRACE(std::string(c.name) + ", the next request after " +
                     std::to_string(pause.count()) + " ms, " +
                     (engine == &HttpEngine::shared() ? "libcurl" : "own connections"));
        Signal written;
        FakeHttpServer server([&](FakeConnection& connection) {
          while (auto request = connection.read_request()) {
            if (request->target != "/first") {
              connection.respond(200, request->target);
              continue;
            }
            connection.write(c.first);
            if (c.later) {
              connection.sleep(1ms);
              connection.write(stale);
            }
            written.notify();
          }
        });
        const FetchOutcome first = fetch_on(*engine, request_to(server.url("/first")));
        EXPECT_FALSE(first.error) << first.error->message;
        ASSERT_TRUE(written.wait(5s));
        std::this_thread::sleep_for(pause);
        HttpRequest next = request_to(server.url("/second"), "POST");
        next.send_at_most_once = true;
        const FetchOutcome second = fetch_on(*engine, next);
        EXPECT_EQ(second.status, 200);
        EXPECT_EQ(second.body, "/second");
        EXPECT_EQ(server.requests().size(), 2u);
        if (c.later) {
          EXPECT_EQ(server.connection_count(), 2u);
        }
      }
    }
  }
}

// Bytes that come after a request went out cannot be told from its answer,
// so a server out of step misleads whoever's request goes out next on that
// connection. Here the server answers each request after the first on a
// connection with an answer for the one before it first: each scope keeps
// connections of its own, so only that scope's requests are misled, and
// requests without a scope share none with them, on both transports.
TEST(HttpEngineOwnConnectionsTest, KeptConnectionsAreSharedOnlyWithinAScope) {
  DrivingThread driving(true);
  for (HttpEngine* engine : {&HttpEngine::shared(), &driving.engine()}) {
    SCOPED_TRACE(engine == &HttpEngine::shared() ? "libcurl" : "own connections");
    FakeHttpServer server([](FakeConnection& connection) {
      std::optional<std::string> previous;
      while (auto request = connection.read_request()) {
        const std::string scope(request->header("x-scope").value_or("none"));
        if (previous) connection.respond(200, *previous + " (answered late)");
        connection.respond(200, scope);
        previous = scope;
      }
    });
    for (int round = 0; round < 3; ++round) {
      for (const char* scope : {"a", "b", ""}) {
        HttpRequest request = request_to(server.url("/"));
        request.connection_scope = scope;
        if (*scope != '\0') request.headers.push_back({"X-Scope", scope});
        const FetchOutcome outcome = fetch_on(*engine, request);
        EXPECT_FALSE(outcome.error);
        EXPECT_TRUE(outcome.body.starts_with(*scope == '\0' ? "none" : scope))
            << "round " << round << " scope " << scope << ": " << outcome.body;
      }
    }
    // Each scope kept a connection of its own: the first round opened three
    // (one per scope), and none was shared.
    EXPECT_GE(server.connection_count(), 3u);
  }
  for (HttpEngine* engine : {&HttpEngine::shared(), &driving.engine()}) {
    SCOPED_TRACE(engine == &HttpEngine::shared() ? "libcurl, one scope" : "own, one scope");
    FakeHttpServer server([](FakeConnection& connection) {
      while (auto request = connection.read_request()) connection.respond(200, request->target);
    });
    for (const char* path : {"/1", "/2", "/3"}) {
      HttpRequest request = request_to(server.url(path));
      request.connection_scope = "a";
      EXPECT_EQ(fetch_on(*engine, request).body, path);
    }
    EXPECT_EQ(server.connection_count(), 1u);
  }
  // A hundred scopes (credentials) at one address, one after the other:
  // each keeps its warm connection for its next request, on both
  // transports, which is no longer given up to make room for the others.
  for (HttpEngine* engine : {&HttpEngine::shared(), &driving.engine()}) {
    SCOPED_TRACE(engine == &HttpEngine::shared() ? "libcurl, many scopes" : "own, many scopes");
    FakeHttpServer server([](FakeConnection& connection) {
      while (auto request = connection.read_request()) connection.respond(200, request->target);
    });
    constexpr int kScopes = 100;
    for (int round = 0; round < 3; ++round) {
      for (int scope = 0; scope < kScopes; ++scope) {
        HttpRequest request = request_to(server.url("/" + std::to_string(scope)));
        request.connection_scope = "many-" + std::to_string(scope);
        EXPECT_EQ(fetch_on(*engine, request).body, "/" + std::to_string(scope));
      }
    }
    EXPECT_EQ(server.connection_count(), static_cast<std::size_t>(kScopes));
  }
}

// A credential with many requests at once keeps a connection for each: 96
// callers of one scope, each asking three times in a row, find their
// connections kept, on both transports (while each address and scope kept
// 32, each answer past them closed a connection, and most later requests
// made one again).
TEST(HttpEngineOwnConnectionsTest, KeepsAConnectionForEachRequestOneScopeHasAtOnce) {
  constexpr int kAtOnce = 96;
  DrivingThread driving(true);
  for (HttpEngine* engine : {&HttpEngine::shared(), &driving.engine()}) {
    SCOPED_TRACE(engine == &HttpEngine::shared() ? "libcurl" : "own connections");
    FakeHttpServer server([](FakeConnection& connection) {
      while (auto request = connection.read_request()) {
        connection.sleep(100ms);  // so that the callers' requests overlap
        connection.respond(200, request->target);
      }
    });
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    for (int i = 0; i < kAtOnce; ++i) {
      callers.emplace_back([&, i] {
        for (int turn = 0; turn < 3; ++turn) {
          const std::string path = "/" + std::to_string(i) + "-" + std::to_string(turn);
          HttpRequest request = request_to(server.url(path));
          request.connection_scope = "one credential";
          if (fetch_on(*engine, request).body == path) ++answered;
        }
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(answered.load(), 3 * kAtOnce);
    // Some callers may come back after others are done and find each
    // connection taken, or the bound lowered as the others' requests ended
    // (on a busy machine the callers drift apart: up to 120 were seen).
    // With 32 kept, most answers past the first 32 made one again.
    EXPECT_LE(server.connection_count(), static_cast<std::size_t>(kAtOnce * 3 / 2));
  }
}

// Whether `count` holds within `limit`.
bool comes_to(const std::function<std::size_t()>& seen, std::size_t count,
              std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (seen() != count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A kept connection that its server closes is closed and freed at once,
// on both transports (libcurl does not watch what it keeps: the socket sat
// in CLOSE-WAIT until the next request of its credential).
TEST(HttpEngineKeptConnectionsTest, AConnectionItsServerClosedIsFreedAtOnce) {
  DrivingThread driving(true);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host[0] == 'l' ? "libcurl" : "own connections");
    FakeHttpServer server([](FakeConnection& connection) {
      if (connection.read_request()) connection.respond(200, "kept");
      connection.sleep(100ms);
      connection.close();
    });
    HttpRequest request =
        request_to("http://" + std::string(host) + ":" + std::to_string(server.port()) + "/");
    request.connection_scope = "one credential";
    EXPECT_EQ(fetch_on(driving.engine(), request).body, "kept");
    EXPECT_TRUE(comes_to([&] { return testing::open_sockets_to(server.port()); }, 0, 2s))
        << testing::open_sockets_to(server.port()) << " still open";
  }
}

// Connections kept past the pool close once no request has come for the
// idle time (here a second): over the own connections the pool's one
// stays, libcurl's cache of the credential goes whole.
TEST(HttpEngineKeptConnectionsTest, IdleConnectionsPastThePoolCloseAfterTheIdleTime) {
  KeptConnectionLimits limits;
  limits.idle_time = 1s;
  limits.pool = 1;
  DrivingThread driving(true, limits);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const bool libcurl = host[0] == 'l';
    SCOPED_TRACE(libcurl ? "libcurl" : "own connections");
    FakeHttpServer server([](FakeConnection& connection) {
      while (auto request = connection.read_request()) {
        connection.sleep(100ms);  // so that the requests overlap
        connection.respond(200, request->target);
      }
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        HttpRequest request =
            request_to("http://" + std::string(host) + ":" + std::to_string(server.port()) + "/");
        request.connection_scope = "one credential";
        EXPECT_EQ(fetch_on(driving.engine(), request).body, "/");
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(testing::open_sockets_to(server.port()), 4u);
    EXPECT_TRUE(
        comes_to([&] { return testing::open_sockets_to(server.port()); }, libcurl ? 0 : 1, 5s))
        << testing::open_sockets_to(server.port()) << " still open";
  }
}

// A redirect followed to another server leaves the first connection kept
// by libcurl; what its server sends after the redirect does not reach the
// next request there either. Sent once the redirect has been followed, it
// waits on the kept connection, which is not used again. Sent a moment after
// the redirect, it may instead come in the same read as the redirect's end,
// when the client reads late: libcurl then drops it with the skipped body
// and keeps the connection, which holds nothing any more. Either way the
// next request gets its own answer.
TEST(HttpEngineTest, AConnectionARedirectLeftHoldingUnreadBytesIsNotUsedAgain) {
  for (const bool after_follow : {true, false}) {
    SCOPED_TRACE(after_follow ? "written once the redirect was followed"
                              : "written a moment after the redirect");
    Signal followed;
    FakeHttpServer target([&](FakeConnection& connection) {
      while (auto request = connection.read_request()) {
        followed.notify();
        connection.respond(200, "moved here");
      }
    });
    Signal written;
    FakeHttpServer server([&](FakeConnection& connection) {
      while (auto request = connection.read_request()) {
        if (request->target != "/hop") {
          connection.respond(200, request->target);
          continue;
        }
        connection.respond(302, "", {{"Location", target.url("/there")}});
        if (after_follow) {
          followed.wait(5s);
        } else {
          connection.sleep(1ms);
        }
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale");
        written.notify();
      }
    });
    HttpRequest hop = request_to(server.url("/hop"));
    hop.max_redirects = 1;
    EXPECT_EQ(fetch_on(HttpEngine::shared(), hop).body, "moved here");
    ASSERT_TRUE(written.wait(5s));
    EXPECT_EQ(fetch_on(HttpEngine::shared(), request_to(server.url("/next"))).body, "/next");
    EXPECT_EQ(server.requests().size(), 2u);
    if (after_follow) {
      EXPECT_EQ(server.connection_count(), 2u);
    }
  }
}

// Back-pressure, cancellation and every time limit hold on the engine's own
// connections as on libcurl's.
TEST(HttpEngineOwnConnectionsTest, PausesCancelsAndKeepsItsTimeLimits) {
  DrivingThread driving(true);
  HttpEngine& engine = driving.engine();
  {
    SCOPED_TRACE("a slow reader");
    constexpr std::size_t kBody = 16 << 20;
    constexpr std::size_t kPiece = 64 << 10;
    FakeHttpServer server([&](FakeConnection& connection) {
      if (!connection.read_request()) return;
      connection.write_head(200, {{"Content-Length", std::to_string(kBody)}});
      for (std::size_t offset = 0; offset < kBody; offset += kPiece) {
        if (!connection.write(pattern(offset, kPiece))) return;
      }
    });
    StreamOptions options;
    options.max_buffered_bytes = 256 << 10;
    HttpRequest request = request_to(server.url("/big"));
    request.low_speed_limit = 1000;
    request.low_speed_window = 200ms;
    auto stream = engine.open(request, options);
    ASSERT_TRUE(stream.has_value());
    ASSERT_EQ(stream->wait_head(in(5s)).kind, HeadWait::Kind::Head);
    std::this_thread::sleep_for(500ms);
    std::size_t received = 0;
    bool intact = true;
    while (true) {
      StreamItem item = stream->next(in(10s));
      if (item.kind != StreamItem::Kind::Data) {
        ASSERT_EQ(item.kind, StreamItem::Kind::End) << item.error.message;
        break;
      }
      intact = intact && item.data == pattern(received, item.data.size());
      received += item.data.size();
    }
    EXPECT_EQ(received, kBody);
    EXPECT_TRUE(intact);
    EXPECT_LE(stream->peak_buffered_bytes_for_testing(),
              options.max_buffered_bytes + kReceivePieceBytes);
  }
  {
    SCOPED_TRACE("a dropped stream");
    Signal gone;
    FakeHttpServer server([&](FakeConnection& connection) {
      if (!connection.read_request()) return;
      connection.write_chunked_head(200);
      connection.write_chunk("part");
      if (connection.wait_for_disconnect(5s)) gone.notify();
    });
    auto stream = engine.open(request_to(server.url("/")));
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->next(in(5s)).kind, StreamItem::Kind::Data);
    stream->cancel();
    EXPECT_TRUE(gone.wait(2s));
  }
  {
    SCOPED_TRACE("the total time-out");
    FakeHttpServer server([](FakeConnection& connection) {
      if (!connection.read_request()) return;
      connection.write_chunked_head(200);
      while (connection.write_chunk("tick\n")) connection.sleep(20ms);
    });
    HttpRequest request = request_to(server.url("/"));
    request.total_timeout = 300ms;
    expect_failure(fetch_on(engine, request), HttpError::Kind::Timeout,
                   "Operation timed out after 3");
  }
  {
    SCOPED_TRACE("the low-speed limit on a silent server");
    FakeHttpServer server([](FakeConnection& connection) {
      if (connection.read_request()) connection.wait_for_disconnect(10s);
    });
    HttpRequest request = request_to(server.url("/"));
    request.low_speed_limit = 1000;
    request.low_speed_window = 300ms;
    EXPECT_EQ(fetch_on(engine, request).error,
              (HttpError{HttpError::Kind::Timeout,
                         "Operation too slow. Less than 1000 bytes/sec transferred the last 0.3 "
                         "seconds"}));
  }
  {
    SCOPED_TRACE("connect failures");
    const std::string port = std::to_string(testing::unused_port());
    const FetchOutcome refused = fetch_on(engine, request_to("http://127.0.0.1:" + port + "/"));
    expect_failure(refused, HttpError::Kind::Connect,
                   "Failed to connect to 127.0.0.1 port " + port + " after ");
    EXPECT_TRUE(refused.error &&
                refused.error->message.ends_with(" ms: Couldn't connect to server"));
    testing::BlackholePort blackhole;
    HttpRequest hanging = request_to("http://127.0.0.1:" + std::to_string(blackhole.port()) + "/");
    hanging.connect_timeout = 200ms;
    expect_failure(fetch_on(engine, hanging), HttpError::Kind::Timeout,
                   "Connection timeout after ");
  }
  {
    SCOPED_TRACE("what only libcurl does: a proxy");
    FakeHttpServer proxy([](FakeConnection& connection) {
      if (auto request = connection.read_request()) connection.respond(200, request->target);
    });
    HttpRequest request = request_to("http://10.255.0.1:9/through");
    request.proxy = ProxySettings::http("127.0.0.1", proxy.port());
    EXPECT_EQ(fetch_on(engine, request).body, "http://10.255.0.1:9/through");
  }
}

// --- Slow uploads ------------------------------------------------------------

// An upload read at a slow pace through a relay that leaves the socket
// buffers as the system sets them: once the last byte is handed to the
// socket, seconds of the pace still wait in the buffers of both ends. Those
// bytes move while the amount waiting falls, so the transfer is not stalled
// for the windows they take, and the answer, which comes once the server has
// the whole body, is waited for from then on. A server that stops reading is
// refused once nothing has moved for the window. `make` gives the request
// for a body, and `upload` sends it on the transport under test.
void expect_slow_uploads_move_and_stalls_fail(
    const std::function<HttpRequest(std::string url, const std::string& body)>& make,
    const std::function<FetchOutcome(HttpRequest)>& upload) {
  // Loopback's segments are 64 KiB: the sender's queue falls in steps of
  // one, four a second at this pace.
  constexpr std::size_t kPace = 256 << 10;  // bytes a second
  constexpr auto kWindow = 1s;
  FakeHttpServer server([](FakeConnection& connection) {
    while (auto request = connection.read_request(60s))
      connection.respond(200, std::to_string(request->body.size()));
  });
  const auto through = [&](const testing::ThrottledRelay& relay, const std::string& body) {
    HttpRequest request = make("http://127.0.0.1:" + std::to_string(relay.port()) + "/up", body);
    request.low_speed_limit = 1;
    request.low_speed_window = kWindow;
    return request;
  };
  {
    SCOPED_TRACE("a slow upload");
    testing::ThrottledRelay relay(server.port(), kPace, testing::RelayBuffers::System);
    // Five seconds of the pace, five windows.
    const std::string body = pattern(1, 5 * kPace);
    const auto started = Clock::now();
    const FetchOutcome outcome = upload(through(relay, body));
    EXPECT_FALSE(outcome.error.has_value()) << outcome.error->message;
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, std::to_string(body.size()));
    EXPECT_GT(Clock::now() - started, 3 * kWindow);
    EXPECT_EQ(relay.accepted(), 1u);
  }
  {
    SCOPED_TRACE("a server that stops reading");
    testing::ThrottledRelay relay(server.port(), kPace, testing::RelayBuffers::System);
    const std::string body = pattern(2, 32 * kPace);
    std::thread stopper([&] {
      relay.wait_for_relayed(kPace / 2);
      relay.stop_reading();
    });
    const FetchOutcome outcome = upload(through(relay, body));
    stopper.join();
    EXPECT_EQ(outcome.error, (HttpError{HttpError::Kind::Timeout,
                                        "Operation too slow. Less than 1 bytes/sec transferred the "
                                        "last 1 seconds"}));
    EXPECT_LT(relay.relayed(), body.size());
  }
}

// libcurl's transfers, a body read from its file as backups send theirs.
TEST(HttpEngineTest, ASlowUploadIsNotStalledWhileItsBufferedBytesDrain) {
  testing::TempDir dir;
  int files = 0;
  expect_slow_uploads_move_and_stalls_fail(
      [&](std::string url, const std::string& body) {
        const auto file = dir / ("body" + std::to_string(files++) + ".bin");
        testing::write_file(file, body);
        HttpRequest request = request_to(std::move(url), "PUT");
        request.body_file = file.string();
        return request;
      },
      [](HttpRequest request) { return fetch_on(HttpEngine::shared(), std::move(request)); });
}

// The engine's own connections, a body held in the request.
TEST(HttpEngineOwnConnectionsTest, ASlowUploadIsNotStalledWhileItsBufferedBytesDrain) {
  DrivingThread driving(true);
  expect_slow_uploads_move_and_stalls_fail(
      [](std::string url, const std::string& body) {
        HttpRequest request = request_to(std::move(url), "POST");
        request.body = body;
        return request;
      },
      [&](HttpRequest request) { return fetch_on(driving.engine(), std::move(request)); });
}
}  // namespace
}  // namespace tarsk::base::http
