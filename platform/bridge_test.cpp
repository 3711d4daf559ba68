#include "platform/bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/loopback_http.hpp"
#include "platform/worker_pool.hpp"
#include "tests/support/json_print.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text.hpp"

namespace tarsk::platform {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Answers every invocation on the bridge thread: "echo_command" returns what
// it got, "fail_command" fails, "object_failure_command" fails with a JSON
// object, "bytes_command" answers bytes, anything else
// is unknown, "drop_command" never answers.
void answer_invocation(Invocation invocation) {
  const auto& name = invocation.command;
  if (name == "echo_command") {
    Json out;
    out["payload"] = invocation.payload;
    out["bytes"] = invocation.bytes_payload;
    invocation.responder->answer(InvokeAnswer::json(base::json::compact(out)));
  } else if (name == "fail_command") {
    invocation.responder->answer(InvokeAnswer::error("it went \"wrong\""));
  } else if (name == "object_failure_command") {
    invocation.responder->answer(InvokeAnswer::error_json(R"({"code":"c","detail":"d"})"));
  } else if (name == "bytes_command") {
    invocation.responder->answer(InvokeAnswer::bytes(std::string("\x00\x01\xff", 3)));
  } else if (name == "drop_command") {
    // The responder goes away unanswered.
  } else {
    invocation.responder->answer(InvokeAnswer::not_found("Command " + name + " not found"));
  }
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(std::size_t buffer = 4096, std::size_t buffer_bytes = 8u << 20) {
    BridgeOptions options;
    options.home = home_.path();
    options.event_buffer = buffer;
    options.event_buffer_bytes = buffer_bytes;
    auto started = Bridge::start(std::move(options), answer_invocation);
    ASSERT_TRUE(started) << started.error();
    bridge_ = std::move(*started);
  }

  HttpReply call(HttpCall request) {
    LoopbackHttpClient client(bridge_->port(), 5s);
    auto reply = client.send(request);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : HttpReply{};
  }

  HttpCall ipc(std::string command, std::string body = "{}") {
    HttpCall request;
    request.method = "POST";
    request.target = "/ipc/" + command;
    request.headers = {{"Authorization", "Bearer " + bridge_->token()},
                       {"Content-Type", "application/json"}};
    request.body = std::move(body);
    return request;
  }

  std::unique_ptr<SseClient> subscribe(std::optional<std::uint64_t> last_event_id = {},
                                       HttpHeaders headers = {}) {
    auto client = SseClient::open(bridge_->port(), bridge_->token(), last_event_id, headers);
    EXPECT_TRUE(client) << client.error();
    if (!client) return nullptr;
    EXPECT_EQ((*client)->status(), 200);
    return std::move(*client);
  }

  // Reads events until `count` arrived; fails the test on a time-out.
  std::vector<SseFrame> read_events(SseClient& client, std::size_t count) {
    std::vector<SseFrame> out;
    while (out.size() < count) {
      auto frame = client.next_event(5s);
      EXPECT_TRUE(frame && *frame) << "event " << out.size() << " did not arrive";
      if (!frame || !*frame) break;
      out.push_back(**frame);
    }
    return out;
  }

  testing::TempDir home_;
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, WritesBridgeFileOwnerOnlyWithNewTokenEachStart) {
  auto file = home_.path() / "bridge.json";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto json = base::json::parse(text.str()).value();
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json.begin().key(), "url");
  EXPECT_EQ(json["url"], "http://127.0.0.1:" + std::to_string(bridge_->port()));
  std::string first_token = json["token"];
  EXPECT_TRUE(testing::is_lower_hex(first_token, 64)) << first_token;
  EXPECT_EQ(first_token, bridge_->token());

  bridge_->stop();
  EXPECT_FALSE(std::filesystem::exists(file));
  start();
  auto again = read_bridge_info(home_.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->token, first_token);
  EXPECT_EQ(again->token, bridge_->token());
  EXPECT_EQ(again->port, bridge_->port());
  EXPECT_EQ(again->host, "127.0.0.1");
}

TEST_F(BridgeTest, RefusesRequestsWithoutTheToken) {
  const std::vector<std::optional<std::string>> authorizations = {
      std::nullopt,
      "Bearer",
      "Bearer " + std::string(64, '0'),
      "Bearer " + bridge_->token() + "0",
      "Basic " + bridge_->token(),
      bridge_->token(),
  };
  for (const auto& authorization : authorizations) {
    auto request = ipc("echo_command");
    request.headers.erase(request.headers.begin());
    if (authorization) request.headers.emplace_back("Authorization", *authorization);
    auto reply = call(request);
    EXPECT_EQ(reply.status, 401) << authorization.value_or("<none>");
    auto events = SseClient::open(
        bridge_->port(), "", {},
        authorization ? HttpHeaders{{"Authorization", *authorization}} : HttpHeaders{});
    ASSERT_TRUE(events) << events.error();
    EXPECT_EQ((*events)->status(), 401);
  }
  // The scheme name is not case-sensitive.
  auto request = ipc("echo_command");
  request.headers[0].second = "bearer " + bridge_->token();
  EXPECT_EQ(call(request).status, 200);
}

TEST_F(BridgeTest, RefusesForeignHostEvenWithTheToken) {
  std::string port = std::to_string(bridge_->port());
  for (const std::string& host : std::vector<std::string>{
           "evil.example:" + port, "127.0.0.1", "localhost", "127.0.0.1:" + port + ".",
           "localhost.:" + port, "LOCALHOST:" + port, "localhost:" + port + "0",
           "127.0.0.1:" + std::to_string(bridge_->port() + 1), "[::1]:" + port,
           "127.0.0.1:" + port + ", evil.example", ""}) {
    auto request = ipc("echo_command");
    request.headers.emplace_back("Host", host);
    auto reply = call(request);
    EXPECT_EQ(reply.status, 403) << host;
    HttpCall page;
    page.headers.emplace_back("Host", host);
    EXPECT_EQ(call(page).status, 403) << host;
  }
}

TEST_F(BridgeTest, AcceptsLocalhostAsHostAndOnlyOneHostHeader) {
  auto request = ipc("echo_command");
  request.headers.emplace_back("Host", "localhost:" + std::to_string(bridge_->port()));
  EXPECT_EQ(call(request).status, 200);
  HttpCall page;
  page.headers.emplace_back("Host", "localhost:" + std::to_string(bridge_->port()));
  EXPECT_EQ(call(page).status, 200);

  // Two Host headers, even both good, are refused.
  auto twice = ipc("echo_command");
  twice.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(bridge_->port()));
  twice.headers.emplace_back("Host", "localhost:" + std::to_string(bridge_->port()));
  EXPECT_EQ(call(twice).status, 403);
}

TEST_F(BridgeTest, AnswersCommandsWithStatusAndJsonText) {
  auto ok = call(ipc("echo_command", R"({"a":1})"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Content-Type"), "application/json");
  EXPECT_EQ(ok.body, R"({"payload":"{\"a\":1}","bytes":false})");

  auto failed = call(ipc("fail_command"));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, R"("it went \"wrong\"")");
  auto object = call(ipc("object_failure_command"));
  EXPECT_EQ(object.status, 400);
  EXPECT_EQ(object.header("Content-Type"), "application/json");
  EXPECT_EQ(object.body, R"({"code":"c","detail":"d"})");

  auto unknown = call(ipc("no_such_command"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"("Command no_such_command not found")");

  // The name is percent-decoded, so a trailing blank reaches the handler.
  auto blank = call(ipc("no_such%20"));
  EXPECT_EQ(blank.body, R"("Command no_such  not found")");

  auto dropped = call(ipc("drop_command"));
  EXPECT_EQ(dropped.status, 400);
  EXPECT_EQ(dropped.body, R"("the command ended without an answer")");

  auto get = ipc("echo_command");
  get.method = "GET";
  EXPECT_EQ(call(get).status, 405);
}

TEST_F(BridgeTest, OctetStreamBodyIsAByteCallAndBytesComeBackUnchanged) {
  auto request = ipc("echo_command", std::string("\x00\x10 raw", 6));
  request.headers[1].second = "application/octet-stream";
  auto reply = call(request);
  auto json = base::json::parse(reply.body).value();
  EXPECT_EQ(json["bytes"], true);
  EXPECT_EQ(json["payload"].get<std::string>(), std::string("\x00\x10 raw", 6));

  auto bytes = call(ipc("bytes_command"));
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(bytes.body, std::string("\x00\x01\xff", 3));
}

TEST_F(BridgeTest, SendsNoCrossOriginHeaders) {
  auto request = ipc("echo_command");
  request.headers.emplace_back("Origin", "https://evil.example");
  auto reply = call(request);
  EXPECT_EQ(reply.status, 200);
  for (const auto& [name, value] : reply.headers) {
    EXPECT_FALSE(name.starts_with("Access-Control")) << name;
  }
  HttpCall preflight;
  preflight.method = "OPTIONS";
  preflight.target = "/ipc/echo_command";
  preflight.headers = {{"Origin", "https://evil.example"},
                       {"Access-Control-Request-Method", "POST"}};
  auto refused = call(preflight);
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.header("Access-Control-Allow-Origin"));
}

TEST_F(BridgeTest, ServesTheEmbeddedPageWithoutToken) {
  auto page = call(HttpCall{});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.body, ::testing::HasSubstr("<title>Tarsk</title>"));
  EXPECT_FALSE(page.header("Content-Security-Policy"));  // no policy configured
}

TEST_F(BridgeTest, EventsCarryIdsNamesAndCompactData) {
  auto events = subscribe();
  ASSERT_TRUE(events);
  // The stream names where it starts.
  auto first = events->next(5s);
  ASSERT_TRUE(first && *first);
  EXPECT_THAT((*first)->comments, ::testing::ElementsAre("connected 0"));

  bridge_->emit("chat-stream-chunk", Json{{"text", "line\nbreak"}, {"n", 0.7}});
  bridge_->emit("app-close-requested", nullptr);
  bridge_->emit("bad\nname", 1);
  auto got = read_events(*events, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 1u);
  EXPECT_EQ(got[0].event, "chat-stream-chunk");
  EXPECT_EQ(got[0].data, R"({"text":"line\nbreak","n":0.7})");
  EXPECT_EQ(got[1].id, 2u);
  EXPECT_EQ(got[1].event, "app-close-requested");
  EXPECT_EQ(got[1].data, "null");
  // A line break in a name cannot forge a field.
  EXPECT_EQ(got[2].event, "bad name");
  EXPECT_EQ(bridge_->last_event_id(), 3u);
}

// Stopping the bridge ends every event stream at once, while the bridge
// object (and the process) lives on: a listener sees its stream close, not
// silence.
TEST_F(BridgeTest, StopEndsTheEventStreams) {
  auto main = subscribe();
  auto other = subscribe({}, {{"X-Tarsk-Window", "popout"}});
  ASSERT_TRUE(main && other);
  for (SseClient* events : {main.get(), other.get()}) {
    auto first = events->next(5s);
    ASSERT_TRUE(first && *first);
  }
  bridge_->stop();
  for (SseClient* events : {main.get(), other.get()}) {
    auto next = events->next(30s);
    ASSERT_FALSE(next) << (*next ? "an event came" : "the stream neither ended nor sent");
  }
  EXPECT_EQ(bridge_->event_listeners(), 0u);
}

TEST_F(BridgeTest, ReconnectWithLastEventIdReplaysWhatWasMissed) {
  auto events = subscribe();
  ASSERT_TRUE(events);
  bridge_->emit("one", 1);
  bridge_->emit("two", 2);
  auto got = read_events(*events, 2);
  ASSERT_EQ(got.size(), 2u);
  events.reset();  // disconnect after id 2
  for (int i = 0; i < 100 && bridge_->event_listeners() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bridge_->event_listeners(), 0u);

  bridge_->emit("three", 3);
  bridge_->emit("four", 4);
  auto again = subscribe(2);
  ASSERT_TRUE(again);
  bridge_->emit("five", 5);
  auto replayed = read_events(*again, 3);
  ASSERT_EQ(replayed.size(), 3u);
  EXPECT_EQ(replayed[0].id, 3u);
  EXPECT_EQ(replayed[0].event, "three");
  EXPECT_EQ(replayed[1].id, 4u);
  EXPECT_EQ(replayed[2].id, 5u);
  EXPECT_EQ(replayed[2].event, "five");

  // Without Last-Event-ID nothing is replayed.
  auto fresh = subscribe();
  ASSERT_TRUE(fresh);
  bridge_->emit("six", 6);
  auto only_new = read_events(*fresh, 1);
  ASSERT_EQ(only_new.size(), 1u);
  EXPECT_EQ(only_new[0].event, "six");
}

TEST_F(BridgeTest, AddressedEventsReachOnlyTheirWindowLiveAndOnReplay) {
  auto open_as = [&](std::optional<std::string> window, std::optional<std::uint64_t> last = {}) {
    HttpHeaders headers;
    if (window) headers.emplace_back("X-Tarsk-Window", *window);
    auto client = SseClient::open(bridge_->port(), bridge_->token(), last, headers);
    EXPECT_TRUE(client) << client.error();
    return client ? std::move(*client) : nullptr;
  };
  auto main_default = open_as(std::nullopt);
  auto toolbar = open_as("selection-toolbar");
  ASSERT_TRUE(main_default && toolbar);

  bridge_->emit_to("selection-toolbar", "for-toolbar", 1);
  bridge_->emit_to("main", "for-main", 2);
  bridge_->emit("for-all", 3);

  auto main_got = read_events(*main_default, 2);
  ASSERT_EQ(main_got.size(), 2u);
  EXPECT_EQ(main_got[0].event, "for-main");
  EXPECT_EQ(main_got[0].id, 2u) << "ids are shared by every window";
  EXPECT_EQ(main_got[1].event, "for-all");
  auto toolbar_got = read_events(*toolbar, 2);
  ASSERT_EQ(toolbar_got.size(), 2u);
  EXPECT_EQ(toolbar_got[0].event, "for-toolbar");
  EXPECT_EQ(toolbar_got[1].event, "for-all");

  // A replay keeps the rule: another window sees only the events to all.
  auto other = open_as("settings", 0);
  ASSERT_TRUE(other);
  auto other_got = read_events(*other, 1);
  ASSERT_EQ(other_got.size(), 1u);
  EXPECT_EQ(other_got[0].event, "for-all");
  auto toolbar_again = open_as("selection-toolbar", 0);
  ASSERT_TRUE(toolbar_again);
  auto replayed = read_events(*toolbar_again, 2);
  ASSERT_EQ(replayed.size(), 2u);
  EXPECT_EQ(replayed[0].id, 1u);
  EXPECT_EQ(replayed[1].id, 3u);
}

TEST_F(BridgeTest, ReplayBufferKeepsOnlyTheNewestEvents) {
  bridge_.reset();
  start(3);
  for (int i = 1; i <= 5; ++i) bridge_->emit("tick", i);
  auto events = subscribe(0);
  ASSERT_TRUE(events);
  auto got = read_events(*events, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 3u);
  EXPECT_EQ(got[2].id, 5u);
  auto more = events->next_event(100ms);
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more) << "nothing beyond the buffer";

  // Bounded in bytes too, but the newest event stays whatever its size.
  bridge_.reset();
  start(4096, 200);
  bridge_->emit("small", 1);
  bridge_->emit("large", std::string(1000, 'x'));
  auto replay = subscribe(0);
  ASSERT_TRUE(replay);
  auto kept = read_events(*replay, 1);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, 2u);
  EXPECT_EQ(kept[0].event, "large");
}

// What an answer names, its window's stream delivers: the newest event sent
// to all or to the window of the request, not one for another window.
TEST_F(BridgeTest, AnswerNamesTheLastEventItsWindowReceives) {
  auto window_header = [](const std::optional<std::string>& window) {
    return window ? HttpHeaders{{"X-Tarsk-Window", *window}} : HttpHeaders{};
  };
  auto named = [&](const std::optional<std::string>& window) {
    auto request = ipc("echo_command");
    for (auto& header : window_header(window)) request.headers.push_back(header);
    return call(request).header("X-Tarsk-Event-Id").value_or("none");
  };
  EXPECT_EQ(named(std::nullopt), "0");
  bridge_->emit("to-all", 1);
  bridge_->emit_to("selection-toolbar", "to-toolbar", 2);
  bridge_->emit_to("settings", "to-settings", 3);
  const struct {
    std::optional<std::string> window;
    std::uint64_t id;
  } cases[] = {
      {std::nullopt, 1}, {"main", 1}, {"selection-toolbar", 2}, {"settings", 3}, {"another", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window.value_or("no window header"));
    EXPECT_EQ(named(c.window), std::to_string(c.id));
    // A listener of that window that asks for everything gets it last.
    auto replay = subscribe(0, window_header(c.window));
    ASSERT_TRUE(replay);
    std::uint64_t last = 0;
    for (;;) {
      auto frame = replay->next_event(200ms);
      ASSERT_TRUE(frame);
      if (!*frame) break;
      last = (*frame)->id.value_or(0);
    }
    EXPECT_EQ(last, c.id);
  }
}

// ---------------------------------------------------------------- hostile clients

class BridgeLimitsTest : public BridgeTest {
 protected:
  void SetUp() override {}

  void start_with(BridgeOptions options) {
    options.home = home_.path();
    auto started = Bridge::start(std::move(options), answer_invocation);
    ASSERT_TRUE(started) << started.error();
    bridge_ = std::move(*started);
  }

  std::unique_ptr<RawHttpConnection> raw() {
    auto connection = RawHttpConnection::open(bridge_->port());
    EXPECT_TRUE(connection) << connection.error();
    return connection ? std::move(*connection) : nullptr;
  }

  // A POST head for `command` with the given extra header lines.
  std::string head(std::string_view command, std::string_view lines, bool with_token = true) {
    std::string text = "POST /ipc/" + std::string(command) +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->port()) + "\r\n";
    if (with_token) text += "Authorization: Bearer " + bridge_->token() + "\r\n";
    text += lines;
    text += "\r\n";
    return text;
  }

  // Waits, without a time limit of its own, until `done` holds (or ten
  // seconds passed, which fails the caller's next check).
  template <typename F>
  void wait_until(F&& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  }
};

TEST_F(BridgeLimitsTest, RefusesOnTheHeadWithoutReadingTheBody) {
  BridgeOptions options;
  options.body_limit = 1000;
  start_with(std::move(options));

  // Only the head is sent: each answer comes without the announced body.
  static const struct {
    bool token;
    std::string host;
    std::string lines;
    int status;
  } cases[] = {
      {false, "", "Content-Length: 200000000\r\n", 401},
      {true, "evil.example", "Content-Length: 200000000\r\n", 403},
      {true, "", "Content-Length: 1001\r\n", 413},
      {true, "", "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n", 0},
      {true, "", "Content-Length: 10\r\nExpect: something-else\r\n", 417},
      {false, "", "Content-Length: 10\r\nExpect: 100-continue\r\n", 401},
  };
  for (const auto& c : cases) {
    auto connection = raw();
    ASSERT_TRUE(connection);
    std::string text = head("echo_command", c.lines, c.token);
    if (!c.host.empty()) {
      auto at = text.find("127.0.0.1:");
      text.replace(at, text.find("\r\n", at) - at, c.host);
    }
    ASSERT_TRUE(connection->write(text));
    auto reply = connection->read_reply(5s);
    ASSERT_TRUE(reply) << c.lines << reply.error();
    if (c.status == 0) {
      EXPECT_EQ(reply->status, 100) << c.lines;
      continue;
    }
    EXPECT_EQ(reply->status, c.status) << c.lines;
    EXPECT_EQ(reply->header("Connection"), "close") << c.lines;
    EXPECT_TRUE(connection->wait_closed(10s)) << c.lines;
  }

  // A chunked body that grows past the limit is cut off there.
  auto chunked = raw();
  ASSERT_TRUE(chunked);
  ASSERT_TRUE(chunked->write(head("echo_command", "Transfer-Encoding: chunked\r\n") + "3e8\r\n" +
                             std::string(1000, 'x') + "\r\n1\r\ny\r\n0\r\n\r\n"));
  auto cut = chunked->read_reply(5s);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->status, 413);
  EXPECT_EQ(cut->body, R"("request body too large")");

  // A broken chunk that came with the head is refused as malformed.
  auto broken = raw();
  ASSERT_TRUE(broken);
  ASSERT_TRUE(broken->write(head("echo_command", "Transfer-Encoding: chunked\r\n") + "zz\r\n"));
  auto refused = broken->read_reply(5s);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, R"("malformed request")");

  // Part of the body comes with the head and the rest later.
  auto split = raw();
  ASSERT_TRUE(split);
  ASSERT_TRUE(split->write(head("echo_command", "Content-Length: 7\r\n") + R"({"a")"));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(split->write(":1}"));
  auto whole = split->read_reply(5s);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, R"({"payload":"{\"a\":1}","bytes":false})");

  // At the limit the body is read and the command runs.
  auto fits = call(ipc("echo_command", std::string(1000, ' ')));
  EXPECT_EQ(fits.status, 200);
}

TEST_F(BridgeLimitsTest, ContinueIsSentOnlyAfterTheChecks) {
  start_with({});
  auto connection = raw();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->write(head("echo_command",
                                     "Content-Length: 7\r\nExpect: 100-Continue\r\n"
                                     "Content-Type: application/json\r\n")));
  auto interim = connection->read_reply(5s, /*head_only=*/true);
  ASSERT_TRUE(interim) << interim.error();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(connection->write(R"({"a":1})"));
  auto reply = connection->read_reply(5s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"payload":"{\"a\":1}","bytes":false})");

  // The connection stays usable, and an unknown command is still answered
  // after the interim answer (the name is no check of the head).
  ASSERT_TRUE(
      connection->write(head("no_such_command", "Content-Length: 2\r\nExpect: 100-continue\r\n")));
  auto second = connection->read_reply(5s, true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, 100);
  ASSERT_TRUE(connection->write("{}"));
  auto unknown = connection->read_reply(5s);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(BridgeLimitsTest, HeadAnswersHeadersOnly) {
  start_with({});
  LoopbackHttpClient client(bridge_->port(), 5s);
  auto page = client.send(HttpCall{});
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->status, 200);

  auto connection = raw();
  ASSERT_TRUE(connection);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge_->port()) + "\r\n";
  // Two requests in a row: a body after the first answer would be read as
  // the second answer's head.
  ASSERT_TRUE(connection->write("HEAD / HTTP/1.1\r\n" + host + "\r\nHEAD /missing HTTP/1.1\r\n" +
                                host + "\r\n"));
  auto head = connection->read_reply(5s, /*head_only=*/true);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(page->body.size()));
  EXPECT_EQ(head->header("Content-Type"), "text/html; charset=utf-8");
  // A path that names no file gets the page, headers only again.
  auto missing = connection->read_reply(5s, true);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 200);
  EXPECT_EQ(missing->header("Content-Length"), std::to_string(page->body.size()));
  EXPECT_EQ(connection->pending(), "");

  HttpCall head_call;
  head_call.method = "HEAD";
  auto through_client = client.send(head_call);
  ASSERT_TRUE(through_client) << through_client.error();
  EXPECT_EQ(through_client->body, "");
  auto after = client.send(HttpCall{});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->body, page->body);
}

TEST_F(BridgeLimitsTest, ConnectionsWithoutTheTokenAreBoundedOldestFirst) {
  BridgeOptions options;
  options.max_unauthenticated = 3;
  start_with(std::move(options));
  std::vector<std::unique_ptr<RawHttpConnection>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(raw());
    ASSERT_TRUE(idle.back());
    // Half a head: the connection waits for the rest.
    ASSERT_TRUE(idle.back()->write("GET / HTTP/1.1\r\nHost: 127"));
    wait_until(
        [&] { return bridge_->unauthenticated_connections() == std::min<std::size_t>(i + 1, 3); });
  }
  EXPECT_EQ(bridge_->unauthenticated_connections(), 3u);
  EXPECT_TRUE(idle[0]->wait_closed(10s));
  EXPECT_TRUE(idle[1]->wait_closed(10s));

  // A caller with the token is not counted and not held back.
  EXPECT_EQ(call(ipc("echo_command")).status, 200);
  auto kept = raw();
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->write(head("echo_command", "Content-Length: 2\r\n") + "{}"));
  ASSERT_TRUE(kept->read_reply(5s));
  for (int i = 0; i < 3; ++i) {
    idle.push_back(raw());
    ASSERT_TRUE(idle.back()->write("GET / HTTP/1.1\r\n"));
  }
  ASSERT_TRUE(kept->write(head("echo_command", "Content-Length: 2\r\n") + "{}"));
  auto again = kept->read_reply(5s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 200);
}

TEST_F(BridgeLimitsTest, AHeadThatDoesNotComeInTimeEndsTheConnection) {
  BridgeOptions options;
  options.head_timeout = 100ms;
  start_with(std::move(options));
  auto slow = raw();
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->write("POST /ipc/echo_command HTTP/1.1\r\n"));
  EXPECT_TRUE(slow->wait_closed(10s));
  wait_until([&] { return bridge_->unauthenticated_connections() == 0; });
  EXPECT_EQ(bridge_->unauthenticated_connections(), 0u);
  // Once the token was shown, an idle keep-alive connection is not a slow
  // head.
  auto kept = raw();
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->write(head("echo_command", "Content-Length: 2\r\n") + "{}"));
  ASSERT_TRUE(kept->read_reply(5s));
  EXPECT_FALSE(kept->wait_closed(300ms));
  ASSERT_TRUE(kept->write(head("echo_command", "Content-Length: 2\r\n") + "{}"));
  auto again = kept->read_reply(5s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 200);
  // A kept connection still ends after a refusal.
  ASSERT_TRUE(kept->write(head("echo_command", "Content-Length: 2000000000\r\n")));
  auto refused = kept->read_reply(5s);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 413);
  EXPECT_TRUE(kept->wait_closed(10s));
}

TEST_F(BridgeLimitsTest, AnIdleConnectionWithTheTokenIsClosedAfterTheIdleTime) {
  BridgeOptions options;
  options.idle_timeout = 300ms;
  start_with(std::move(options));
  auto kept = raw();
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->write(head("echo_command", "Content-Length: 2\r\n") + "{}"));
  ASSERT_TRUE(kept->read_reply(5s));
  wait_until([&] { return bridge_->idle_connections() == 1; });
  EXPECT_EQ(bridge_->idle_connections(), 1u);
  EXPECT_TRUE(kept->wait_closed(10s));
  wait_until([&] { return bridge_->idle_connections() == 0; });
  EXPECT_EQ(bridge_->idle_connections(), 0u);
  // A connection in use is not idle: each request starts the idle time anew.
  auto busy = raw();
  ASSERT_TRUE(busy);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(busy->write(head("echo_command", "Content-Length: 2\r\n") + "{}"));
    auto reply = busy->read_reply(5s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    std::this_thread::sleep_for(150ms);
  }
}

TEST_F(BridgeLimitsTest, ListenerThatFallsBehindIsDroppedAndCanCatchUp) {
  BridgeOptions options;
  options.listener_queue_bytes = 256 * 1024;
  options.event_buffer_bytes = 64 * 1024;
  start_with(std::move(options));
  auto reader = subscribe();
  ASSERT_TRUE(reader);
  auto stalled = subscribe();
  ASSERT_TRUE(stalled);
  wait_until([&] { return bridge_->event_listeners() == 2; });

  // The stalled listener reads nothing: once the socket buffers are full,
  // its queue grows until the bound and it is dropped; the other one reads
  // along and stays.
  const std::string payload(16 * 1024, 'e');
  std::uint64_t read_up_to = 0;
  int emitted = 0;
  while (bridge_->event_listeners() == 2 && emitted < 20000) {
    bridge_->emit("big", payload);
    ++emitted;
    while (read_up_to < bridge_->last_event_id()) {
      auto frame = reader->next_event(5s);
      ASSERT_TRUE(frame && *frame) << "the reading listener lost its stream";
      read_up_to = *(*frame)->id;
    }
  }
  ASSERT_EQ(bridge_->event_listeners(), 1u) << emitted << " events did not drop the stalled one";
  // Its stream ends after what was sent before the drop.
  std::optional<std::uint64_t> last_seen;
  for (;;) {
    auto frame = stalled->next_event(10s);
    if (!frame) break;  // the end of the stream
    ASSERT_TRUE(*frame) << "neither an event nor the end came";
    last_seen = (*frame)->id;
  }
  ASSERT_TRUE(last_seen);
  EXPECT_LT(*last_seen, bridge_->last_event_id());

  // A reconnect gets what is still buffered: a byte-bounded tail, in order.
  auto again = subscribe(*last_seen);
  ASSERT_TRUE(again);
  auto opening = again->next(5s);
  ASSERT_TRUE(opening && *opening);
  std::vector<std::uint64_t> ids;
  for (;;) {
    auto frame = again->next_event(200ms);
    ASSERT_TRUE(frame);
    if (!*frame) break;
    ids.push_back(*(*frame)->id);
  }
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), bridge_->last_event_id());
  EXPECT_LE(ids.size(), 4u) << "64 KiB hold at most four 16 KiB frames";
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
}

// The loop on a worker pool, and commands that run as tasks the way the
// program's dispatcher runs them: on the worker that read the request when
// it can, else on another worker. "thread_command" answers with a number
// naming the thread that ran it, "echo_command" with its argument,
// "large_command" with 4 MiB of bytes, "later_command" from another worker a
// moment later and "soon_command" at once, "slow_command" after a while;
// anything else is unknown and answered in the handler.
class BridgeKeepTest : public BridgeLimitsTest {
 protected:
  void TearDown() override {
    if (bridge_) bridge_->stop();
    bridge_.reset();
  }

  void start_kept(std::chrono::milliseconds wait = 300ms) {
    BridgeOptions options;
    options.home = home_.path();
    options.loop_workers = &pool_;
    options.keep_on_worker = wait;
    options.body_limit = 1000;
    auto started = Bridge::start(std::move(options), [this](Invocation invocation) {
      auto shared = std::make_shared<Invocation>(std::move(invocation));
      const std::string& name = shared->command;
      if (name == "later_command" || name == "soon_command") {
        pool_.spawn([shared] {
          if (shared->command == "later_command") std::this_thread::sleep_for(20ms);
          shared->responder->answer(InvokeAnswer::json(R"("later")"));
        });
        return;
      }
      if (name != "thread_command" && name != "large_command" && name != "slow_command" &&
          name != "echo_command") {
        shared->responder->answer(InvokeAnswer::not_found("Command " + name + " not found"));
        return;
      }
      std::function<void()> work = [shared] {
        const std::string& command = shared->command;
        if (command == "large_command") {
          shared->responder->answer(InvokeAnswer::bytes(std::string(4u << 20, 'x')));
        } else if (command == "echo_command") {
          shared->responder->answer(InvokeAnswer::json(shared->payload));
        } else {
          if (command == "slow_command") std::this_thread::sleep_for(3s);
          const auto id = std::hash<std::thread::id>{}(std::this_thread::get_id());
          shared->responder->answer(InvokeAnswer::json(std::to_string(id % 1000000007)));
        }
      };
      if (!run_here_once_the_loop_moves(work)) pool_.spawn(std::move(work));
    });
    ASSERT_TRUE(started) << started.error();
    bridge_ = std::move(*started);
  }

  std::string request(std::string_view command, std::string_view lines = "",
                      std::string_view body = "{}") {
    return head(command,
                "Content-Length: " + std::to_string(body.size()) + "\r\n" + std::string(lines)) +
           std::string(body);
  }

  // Sends two task commands on a new connection and checks that the second
  // ran on the thread that ran the first: the connection is kept.
  std::unique_ptr<RawHttpConnection> kept_connection() {
    auto connection = raw();
    if (!connection) return nullptr;
    std::string thread;
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(connection->write(request("thread_command")));
      auto reply = connection->read_reply(5s);
      EXPECT_TRUE(reply && reply->status == 200);
      if (!reply) return nullptr;
      if (i == 1) {
        EXPECT_EQ(reply->body, thread) << "the next request ran on another thread";
      }
      thread = reply->body;
    }
    return connection;
  }

  WorkerPool pool_{5};
};

// A connection whose command answered on the worker that ran it stays with
// that worker: the next request runs there too. Whatever else comes on it
// is answered as on any connection, and it goes on serving afterwards.
TEST_F(BridgeKeepTest, TheWorkerThatAnsweredServesTheNextRequestAndHandsBackTheRest) {
  start_kept();
  const std::string token_line = "Authorization: Bearer " + bridge_->token() + "\r\n";
  const std::string host_line = "Host: 127.0.0.1:" + std::to_string(bridge_->port()) + "\r\n";
  const struct {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;  // the answers, in order
    bool closes;
  } cases[] = {
      {"a task", request("thread_command"), {200}, false},
      {"unknown, answered in the handler", request("nothing_here"), {404}, false},
      {"answered later on another worker", request("later_command"), {200}, false},
      {"an answer larger than the socket takes", request("large_command"), {200}, false},
      {"two requests in one write",
       request("thread_command") + request("later_command"),
       {200, 200},
       false},
      {"an expectation", request("thread_command", "Expect: 100-continue\r\n"), {100, 200}, false},
      {"a page", "GET /index.html HTTP/1.1\r\n" + host_line + "\r\n", {200}, false},
      {"a chunked body",
       head("thread_command", "Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n0\r\n\r\n",
       {200},
       false},
      {"the last request", request("thread_command", "Connection: close\r\n"), {200}, true},
      {"a request behind the last one",
       request("thread_command", "Connection: close\r\n") + request("thread_command"),
       {200},
       true},
      {"HTTP/1.0",
       "POST /ipc/thread_command HTTP/1.0\r\n" + host_line + token_line +
           "Content-Length: 2\r\n\r\n{}",
       {200},
       true},
      {"without the token",
       head("thread_command", "Content-Length: 2\r\n", false) + "{}",
       {401},
       true},
      {"a foreign host",
       "POST /ipc/thread_command HTTP/1.1\r\nHost: example.com\r\n" + token_line +
           "Content-Length: 2\r\n\r\n{}",
       {403},
       true},
      {"a body over the limit", head("thread_command", "Content-Length: 2000\r\n"), {413}, true},
      {"a head over the limit",
       request("thread_command", "X-Filler: " + std::string(20000, 'f') + "\r\n"),
       {431},
       true},
      {"another expectation", request("thread_command", "Expect: later\r\n"), {417}, true},
      {"a malformed head", "POST /ipc/thread_command HTTP/1.1\r\nHost\r\n\r\n", {400}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = kept_connection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->write(c.bytes));
    for (int status : c.statuses) {
      auto reply = connection->read_reply(5s, status == 100);
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, status);
      if (std::string_view(c.name).starts_with("an answer larger")) {
        EXPECT_EQ(reply->body, std::string(4u << 20, 'x'));
      }
    }
    if (c.closes) {
      // Nothing more is answered, and the connection ends.
      EXPECT_FALSE(connection->read_reply(5s));
      EXPECT_TRUE(connection->wait_closed(5s));
      continue;
    }
    ASSERT_TRUE(connection->write(request("thread_command")));
    auto after = connection->read_reply(5s);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->status, 200);
  }
}

// An answer sent by the worker that keeps the connection names the events
// of its window, as the loop's answers do.
TEST_F(BridgeKeepTest, AnswersOnAKeptConnectionNameTheEventsOfTheirWindow) {
  start_kept();
  auto connection = kept_connection();
  ASSERT_TRUE(connection);
  bridge_->emit("to-all", 1);
  bridge_->emit_to("selection-toolbar", "to-toolbar", 2);
  const struct {
    const char* lines;
    const char* named;
  } cases[] = {{"", "1"}, {"X-Tarsk-Window: selection-toolbar\r\n", "2"}, {"", "1"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(connection->write(request("thread_command", c.lines)));
    auto reply = connection->read_reply(5s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->header("X-Tarsk-Event-Id"), c.named) << c.lines;
  }
}

// A worker that waits on a kept connection goes to queued tasks at once
// when no other worker is free for them, however long it would have waited,
// and the connection goes on serving from the loop.
TEST_F(BridgeKeepTest, AWaitingWorkerGoesToTasksThatFindNoFreeWorker) {
  start_kept(60s);
  auto connection = kept_connection();
  ASSERT_TRUE(connection);
  // The loop holds one worker and the connection another: these take the
  // other three.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy{0};
  // The tasks hold their own copies of what they wait on and signal: a
  // worker may still be inside `wait` or `set_value` when the test's
  // locals go.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool_.spawn([&busy, released] {
      ++busy;
      released.wait();
    }));
  }
  wait_until([&] { return busy.load() == 3; });
  auto ran = std::make_shared<std::promise<void>>();
  auto queued = ran->get_future();
  ASSERT_TRUE(pool_.spawn([ran] { ran->set_value(); }));
  EXPECT_EQ(queued.wait_for(5s), std::future_status::ready) << "the task waited for the keeper";
  release.set_value();

  ASSERT_TRUE(connection->write(request("echo_command", "", "[7]")));
  auto reply = connection->read_reply(5s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "[7]");
}

// Requests that the loop read in one go with the first: the worker that
// takes the connection over takes the bytes too.
TEST_F(BridgeKeepTest, PipelinedRequestsGoWithTheConnection) {
  start_kept();
  auto connection = raw();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->write(request("thread_command") + request("echo_command", "", "[1]") +
                                request("echo_command", "", "[2]")));
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    auto reply = connection->read_reply(5s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    bodies.push_back(reply->body);
  }
  EXPECT_EQ(bodies[1], "[1]");
  EXPECT_EQ(bodies[2], "[2]");
}

// A request that comes in pieces, slower than the worker waits, is read
// whole by the io thread; a connection with no request within the wait goes
// back and is counted as idle.
TEST_F(BridgeKeepTest, ARequestAfterTheWaitIsReadByTheLoop) {
  start_kept(100ms);
  auto connection = raw();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->write(request("thread_command")));
  ASSERT_TRUE(connection->read_reply(5s));
  const std::string text = request("thread_command");
  ASSERT_TRUE(connection->write(text.substr(0, 40)));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(connection->write(text.substr(40, text.size() - 41)));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(connection->write(text.substr(text.size() - 1)));
  auto reply = connection->read_reply(5s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  wait_until([&] { return bridge_->idle_connections() == 1; });
  EXPECT_EQ(bridge_->idle_connections(), 1u);
}

// Stopping the bridge closes the connections workers keep, at once, and a
// command still running there answers nothing.
TEST_F(BridgeKeepTest, StopClosesKeptConnections) {
  start_kept(60s);
  auto waiting = kept_connection();
  auto running = kept_connection();
  ASSERT_TRUE(waiting && running);
  ASSERT_TRUE(running->write(request("slow_command")));
  std::this_thread::sleep_for(50ms);
  bridge_->stop();
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "bridge.json"));
  EXPECT_TRUE(waiting->wait_closed(10s));
  // Closed while its command still runs (for seconds yet), without an answer.
  auto reply = running->read_reply(2s);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), ::testing::Not(::testing::HasSubstr("timed out")));
}

// Clients on many connections at once, more than the workers that may keep
// one: every answer reaches its own client.
TEST_F(BridgeKeepTest, ManyClientsAtOnceEachGetTheirOwnAnswers) {
  start_kept();
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      auto connection = RawHttpConnection::open(bridge_->port());
      if (!connection) return (void)++wrong;
      for (int i = 0; i < 60; ++i) {
        const std::string body = "[" + std::to_string(c) + "," + std::to_string(i) + "]";
        const bool elsewhere = (i + c) % 5 == 0;
        const char* command =
            elsewhere ? ((i + c) % 2 == 0 ? "soon_command" : "later_command") : "echo_command";
        if (!(*connection)->write(request(command, "", body))) return (void)++wrong;
        auto reply = (*connection)->read_reply(10s);
        if (!reply || reply->status != 200) return (void)++wrong;
        if (reply->body != (elsewhere ? std::string(R"("later")") : body)) ++wrong;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(BridgeInfo, MissingOrMalformedFileIsAnError) {
  testing::TempDir home;
  auto missing = read_bridge_info(home.path());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), ::testing::HasSubstr("no running instance"));
  for (std::string text : std::vector<std::string>{"{", R"({"url":"http://127.0.0.1"})",
                                                   R"({"url":"http://127.0.0.1:0","token":"x"})",
                                                   R"({"url":"ftp://127.0.0.1:5","token":"x"})"}) {
    std::ofstream(home.path() / "bridge.json") << text;
    auto read = read_bridge_info(home.path());
    EXPECT_FALSE(read) << text;
  }
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  static const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"xbc", "abc", false},
      {std::string_view("a\0c", 3), std::string_view("a\0d", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a;
}

}  // namespace
}  // namespace tarsk::platform
