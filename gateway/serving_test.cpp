// The gateway under many waiting requests at once, over real sockets:
// providers that accept and never answer, clients that upload slowly,
// streams left open and pipelined streams whose clients end their side, each
// in the hundreds, while a healthy request is still answered; the stop and restart of a gateway
// whose provider hangs; and the limits of a provider call.

#include <dirent.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/repo/gateway/gateway_traffic_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "core/testing/migrated_database.hpp"
#include "gateway/gateway_control.hpp"
#include "gateway/testing/chat_upstreams.hpp"
#include "gateway/testing/test_gateway.hpp"
#include "platform/loopback_http.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/holding_server.hpp"

namespace tarsk::gateway {
namespace {

using namespace std::chrono_literals;
using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;
using tarsk::testing::HoldingServer;
using testing::TestProvider;

constexpr std::size_t kMany = 300;

const std::string kWholeAnswer =
    R"({"id":"c1","object":"chat.completion","model":"fast","choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";

// An event stream's head and one event, left open.
const std::string kOpenStream = [] {
  const std::string event =
      tarsk::testing::sse_frame(R"({"choices":[{"index":0,"delta":{"content":"hi"}}]})");
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", event.size());
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
         "chunked\r\n\r\n" +
         std::string(size) + event + "\r\n";
}();

// The entries of a folder of /proc/self.
std::size_t entries_in(const char* folder) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

std::size_t thread_count() { return entries_in("/proc/self/task"); }
std::size_t open_descriptor_count() { return entries_in("/proc/self/fd"); }

// The bytes the allocator has handed out and not taken back.
std::size_t allocated_bytes() { return ::mallinfo2().uordblks; }

// Whether `done` holds within 30 seconds.
bool comes_to_pass(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Raw client connections, each with its request written, closed with the
// set or one by one.
class Clients {
 public:
  ~Clients() {
    for (int fd : fds_) ::close(fd);
  }
  // With `end_sending`, the client ends its side once the bytes are out.
  void open(std::uint16_t port, const std::string& bytes, bool end_sending = false) {
    auto connection = platform::RawHttpConnection::open(port);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE((*connection)->write(bytes));
    fds_.push_back(::dup((*connection)->fd()));
    if (end_sending) ::shutdown(fds_.back(), SHUT_WR);
  }
  // Waits until the gateway has closed every client's connection (what
  // came before is read and dropped).
  bool all_closed() {
    for (int fd : fds_) {
      char buffer[4096];
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (n < 0) std::this_thread::sleep_for(1ms);
      }
    }
    return true;
  }
  // Waits until every client has received `text` (the start of its answer).
  bool all_received(std::string_view text) {
    for (int fd : fds_) {
      std::string seen;
      char buffer[4096];
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (seen.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          seen.append(buffer, static_cast<std::size_t>(n));
        } else {
          std::this_thread::sleep_for(1ms);
        }
      }
    }
    return true;
  }
  // Resets the first connections (a client that only closed its side
  // still waits for its answer).
  void reset_first(std::size_t count) {
    for (std::size_t i = 0; i < count && !fds_.empty(); ++i) {
      const linger reset{1, 0};
      ::setsockopt(fds_.front(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fds_.front());
      fds_.erase(fds_.begin());
    }
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// A chat body that also serves the native Messages route.
std::string chat_body(std::string_view model, bool stream = false) {
  return R"({"model":")" + std::string(model) +
         R"(","max_tokens":8,"messages":[{"role":"user","content":"hi"}])" +
         (stream ? R"(,"stream":true})" : "}");
}

std::string post(std::string_view path, const std::string& key, const std::string& body,
                 std::optional<std::size_t> length = std::nullopt) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: "
         "Bearer " +
         key + "\r\nContent-Length: " + std::to_string(length.value_or(body.size())) + "\r\n\r\n" +
         body;
}

class GatewayServingTest : public core::db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    tarsk::testing::raise_descriptor_limit();
    key_ = testing::create_test_key(pool(), "cli");
    testing::add_test_provider(
        pool(), TestProvider{"Fast", healthy_.url(""), "sk-fast", {{"fast"}}, "openai"});
  }

  // Points the providers of the waiting requests at `upstream`.
  void add_stuck_providers(const HoldingServer& upstream) {
    testing::add_test_provider(pool(),
                               TestProvider{"Stuck", upstream.host(), "sk-stuck", {{"slow"}}});
    testing::add_test_provider(
        pool(), TestProvider{"Claude", upstream.host(), "sk-ant", {{"claude-slow"}}, "anthropic"});
  }

  // A healthy chat completion and the model list, each answered.
  void expect_healthy_answers(std::uint16_t port) {
    auto connection = platform::RawHttpConnection::open(port);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE((*connection)->write(post("/v1/chat/completions", key_, chat_body("fast"))));
    auto reply = (*connection)->read_reply(20s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_THAT(reply->body, ::testing::HasSubstr(R"("content":"Hello")"));
    ASSERT_TRUE((*connection)
                    ->write("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            key_ + "\r\n\r\n"));
    reply = (*connection)->read_reply(20s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
  }

  // Waits until the log holds `count` rows with `status`.
  bool logged(std::size_t count, int status) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto rows = core::list_gateway_request_logs(pool(), 1000, 0);
      std::size_t seen = 0;
      for (const auto& row : rows.value_or(std::vector<core::GatewayRequestLogRow>{})) {
        if (row.status_code == status) ++seen;
      }
      if (seen >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string logs_by_path() {
    std::map<std::string, int> counts;
    auto rows = core::list_gateway_request_logs(pool(), 1000, 0);
    for (const auto& row : rows.value_or(std::vector<core::GatewayRequestLogRow>{})) {
      counts[row.path + " " + std::to_string(row.status_code)]++;
    }
    std::string text;
    for (const auto& [key, n] : counts) text += key + ": " + std::to_string(n) + "\n";
    return text;
  }

  FakeHttpServer healthy_{[](FakeConnection& c) {
    while (auto request = c.read_request(30s)) {
      if (request->target.ends_with("/models")) {
        c.respond(200, R"({"data":[]})", {{"Content-Type", "application/json"}});
        continue;
      }
      c.respond(200, kWholeAnswer, {{"Content-Type", "application/json"}});
    }
  }};
  std::string key_;
};

TEST_F(GatewayServingTest, HungProvidersHoldNoThreadAndGoWithTheirClients) {
  HoldingServer stuck;
  add_stuck_providers(stuck);
  testing::TestGateway gateway(pool());
  expect_healthy_answers(gateway.port());
  const std::size_t threads = thread_count();

  Clients clients;
  for (std::size_t i = 0; i < kMany; ++i) {
    if (i % 6 == 5) {
      clients.open(gateway.port(), post("/v1/messages", key_, chat_body("claude-slow")));
    } else {
      clients.open(gateway.port(), post("/v1/chat/completions", key_, chat_body("slow")));
    }
  }
  // Every one reached the provider at once, and nothing else waits.
  ASSERT_TRUE(stuck.wait_for_requests(kMany)) << stuck.requests();
  expect_healthy_answers(gateway.port());
  EXPECT_LE(thread_count(), threads + 8);

  // A client that resets its connection takes its provider call with it,
  // whole answers too.
  clients.reset_first(kMany / 2);
  EXPECT_TRUE(stuck.wait_for_closed(kMany / 2)) << stuck.closed();
  expect_healthy_answers(gateway.port());
  clients.reset_first(kMany);
  EXPECT_TRUE(stuck.wait_for_closed(kMany)) << stuck.closed();
  EXPECT_TRUE(logged(kMany, 502));
}

TEST_F(GatewayServingTest, AGatewayWhoseProviderHangsServesAgainAfterAStopAndAStart) {
  HoldingServer stuck;
  add_stuck_providers(stuck);
  auto settings = core::load_settings(pool());
  ASSERT_TRUE(settings);
  auto bound = BoundListener::bind(*parse_socket_address("127.0.0.1:0"), 1);
  settings->gateway_port = bound->local_address()->port();
  bound = BoundListener();
  ASSERT_TRUE(core::store_settings(pool(), *settings));
  GatewayService::Options options;
  options.grace = 500ms;
  GatewayService service(pool(), testing::test_master_key(), options);
  ASSERT_TRUE(service.start());
  const std::uint16_t port = settings->gateway_port;

  Clients clients;
  for (std::size_t i = 0; i < 260; ++i) {
    clients.open(port, post("/v1/chat/completions", key_, chat_body("slow")));
  }
  ASSERT_TRUE(stuck.wait_for_requests(260)) << stuck.requests();
  expect_healthy_answers(port);

  // The stop ends every call of its listeners; the next start serves.
  service.stop();
  EXPECT_TRUE(stuck.wait_for_closed(260)) << stuck.closed();
  ASSERT_TRUE(service.start());
  expect_healthy_answers(port);
  for (std::size_t i = 0; i < 260; ++i) {
    clients.open(port, post("/v1/chat/completions", key_, chat_body("slow")));
  }
  ASSERT_TRUE(stuck.wait_for_requests(520)) << stuck.requests();
  expect_healthy_answers(port);
  service.stop();
  EXPECT_TRUE(stuck.wait_for_closed(520)) << stuck.closed();
}

TEST_F(GatewayServingTest, ARuntimeThatEndsGivesUpItsCallsInFlight) {
  HoldingServer stuck;
  add_stuck_providers(stuck);
  HoldingServer streaming(kOpenStream);
  testing::add_test_provider(pool(),
                             TestProvider{"Streaming", streaming.host(), "sk-s", {{"open"}}});
  Clients clients;
  {
    testing::TestGateway gateway(pool());
    for (std::size_t i = 0; i < 30; ++i) {
      clients.open(gateway.port(), post("/v1/chat/completions", key_, chat_body("slow")));
      clients.open(gateway.port(), post("/v1/messages", key_, chat_body("claude-slow")));
      clients.open(gateway.port(), post("/v1/chat/completions", key_, chat_body("open", true)));
    }
    ASSERT_TRUE(stuck.wait_for_requests(60)) << stuck.requests();
    ASSERT_TRUE(streaming.wait_for_requests(30)) << streaming.requests();
  }
  EXPECT_TRUE(stuck.wait_for_closed(60)) << stuck.closed();
  EXPECT_TRUE(streaming.wait_for_closed(30)) << streaming.closed();
  // The HTTP engine the calls ran on serves the next gateway.
  testing::TestGateway next(pool());
  expect_healthy_answers(next.port());
}

TEST_F(GatewayServingTest, SlowUploadsHoldNoThread) {
  testing::TestGateway gateway(pool());
  expect_healthy_answers(gateway.port());
  const std::size_t threads = thread_count();
  Clients clients;
  for (std::size_t i = 0; i < kMany; ++i) {
    // A valid key, and a tenth of the body announced.
    const std::string_view path = i % 2 ? "/v1/messages" : "/v1/chat/completions";
    clients.open(gateway.port(), post(path, key_, R"({"model":)", 100));
  }
  expect_healthy_answers(gateway.port());
  EXPECT_LE(thread_count(), threads + 8);
}

TEST_F(GatewayServingTest, OpenStreamsHoldNoThreadAndGoWithTheirClients) {
  HoldingServer streaming(kOpenStream);
  add_stuck_providers(streaming);
  testing::TestGateway gateway(pool());
  expect_healthy_answers(gateway.port());
  const std::size_t threads = thread_count();
  Clients clients;
  for (std::size_t i = 0; i < kMany; ++i) {
    if (i % 2) {
      clients.open(gateway.port(), post("/v1/messages", key_, chat_body("claude-slow", true)));
    } else {
      clients.open(gateway.port(), post("/v1/chat/completions", key_, chat_body("slow", true)));
    }
  }
  ASSERT_TRUE(clients.all_received("hi"));
  expect_healthy_answers(gateway.port());
  EXPECT_LE(thread_count(), threads + 8);
  clients.reset_first(kMany);
  EXPECT_TRUE(streaming.wait_for_closed(kMany)) << streaming.closed();
  // A stream whose client went keeps the status it was answered with.
  EXPECT_TRUE(logged(kMany + 2, 200)) << logs_by_path();
}

// A stream its client leaves after its first event (of twenty) is logged
// with the status it was answered with and why it ended there, in one text
// on every streamed route.
TEST_F(GatewayServingTest, AStreamItsClientLeftIsLoggedSoOnEveryRoute) {
  FakeHttpServer streaming([](FakeConnection& c) {
    while (auto request = c.read_request(30s)) {
      c.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
      for (int i = 0; i < 20; ++i) {
        if (!c.write_sse(R"({"choices":[{"index":0,"delta":{"content":"hi"}}],"n":)" +
                         std::to_string(i) + "}")) {
          return;
        }
        std::this_thread::sleep_for(50ms);
      }
      c.write_sse("[DONE]");
      c.end_chunks();
    }
  });
  const std::string host = "http://127.0.0.1:" + std::to_string(streaming.port());
  testing::add_test_provider(pool(), TestProvider{"Chat", host, "sk-s", {{"chat-open"}}});
  testing::add_test_provider(
      pool(), TestProvider{"Resp", host, "sk-r", {{"resp-open"}}, "openai_responses"});
  testing::add_test_provider(
      pool(), TestProvider{"Claude", host, "sk-ant", {{"claude-open"}}, "anthropic"});
  testing::add_test_provider(pool(), TestProvider{"Gem", host, "AIza-g", {{"gem-open"}}, "gemini"});
  testing::TestGateway gateway(pool());
  const struct {
    std::string path, body;
  } routes[] = {
      {"/v1/chat/completions", chat_body("chat-open", true)},
      {"/v1/responses", R"({"model":"resp-open","input":"x","stream":true})"},
      {"/v1/messages", chat_body("claude-open", true)},
      {"/v1beta/models/gem-open:streamGenerateContent?alt=sse", "{}"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    Clients client;
    client.open(gateway.port(), post(route.path, key_, route.body));
    ASSERT_TRUE(client.all_received("\"hi\""));
    client.reset_first(1);
  }
  std::vector<core::GatewayRequestLogRow> rows;
  ASSERT_TRUE(comes_to_pass([&] {
    rows = core::list_gateway_request_logs(pool(), 100, 0).value_or(rows);
    return rows.size() == std::size(routes);
  })) << logs_by_path();
  for (const auto& row : rows) {
    EXPECT_EQ(row.status_code, 200) << row.path;
    EXPECT_EQ(row.error_message.value_or(""), "The client went away") << row.path;
  }
}

// Clients that pipeline a health probe behind a streamed request and end
// their side: each connection is closed, its stream ended and its provider
// call given up (the provider's stream stays open and silent; a call given
// up early never reaches it), and the connections, the calls, the threads
// and the memory come back to where they were.
TEST_F(GatewayServingTest, PipelinedStreamsGoWhenTheirClientsEndTheirSide) {
  HoldingServer streaming(kOpenStream);
  add_stuck_providers(streaming);
  testing::TestGateway gateway(pool());
  const auto serve = [&](std::size_t count) {
    Clients clients;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view path = i % 2 ? "/v1/messages" : "/v1/chat/completions";
      const std::string model = i % 2 ? "claude-slow" : "slow";
      clients.open(gateway.port(),
                   post(path, key_, chat_body(model, true)) +
                       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                   true);
    }
    EXPECT_TRUE(clients.all_closed());
    EXPECT_TRUE(comes_to_pass([&] { return gateway.state().calls->in_flight() == 0; }))
        << gateway.state().calls->in_flight() << " calls in flight";
    EXPECT_TRUE(comes_to_pass([&] { return streaming.closed() == streaming.requests(); }))
        << streaming.requests() << " provider calls, " << streaming.closed() << " closed";
    EXPECT_TRUE(logged(count, 200)) << logs_by_path();
  };
  // A first round opens what the gateway keeps (its database connections,
  // its pool's threads).
  serve(30);
  const std::size_t threads = thread_count();
  const std::size_t descriptors = open_descriptor_count();
  const std::size_t allocated = allocated_bytes();
  serve(kMany);
  // A stream kept would hold its client's and its provider's sockets, and
  // some kilobytes (its connection, its channel, the provider call); what
  // the gateway keeps for itself (database connections, threads) may grow
  // a little with the load.
  EXPECT_TRUE(comes_to_pass([&] { return open_descriptor_count() <= descriptors + 16; }))
      << open_descriptor_count() << " open, " << descriptors << " before";
  EXPECT_LE(thread_count(), threads + 8);
  EXPECT_LT(allocated_bytes(), allocated + kMany * 8 * 1024)
      << allocated_bytes() << " bytes in use, " << allocated << " before";
  expect_healthy_answers(gateway.port());
}

TEST_F(GatewayServingTest, AProviderCallEndsAtItsIdleAndOverallLimits) {
  HoldingServer silent;
  HoldingServer streaming(kOpenStream);
  const struct {
    std::string name;
    const HoldingServer& upstream;
    std::string type;
    std::string path;
    bool stream;
    providers::ClientLimits limits;
    std::string expected;
  } cases[] = {
      {"whole chat, idle",
       silent,
       "openai",
       "/v1/chat/completions",
       false,
       {30s, 1, 500ms, std::nullopt},
       "Request failed: Operation too slow"},
      {"native, idle",
       silent,
       "anthropic",
       "/v1/messages",
       false,
       {30s, 1, 500ms, std::nullopt},
       "Operation too slow"},
      {"chat stream, overall",
       streaming,
       "openai",
       "/v1/chat/completions",
       true,
       {30s, 1, 60s, 1s},
       "Stream error: "},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = "m" + std::to_string(index++);
    testing::add_test_provider(
        pool(), TestProvider{"Stuck " + model, c.upstream.host(), "sk-stuck", {{model}}, c.type});
    testing::TestGatewayConfig config;
    config.provider_limits = c.limits;
    testing::TestGateway gateway(pool(), config);
    auto connection = platform::RawHttpConnection::open(gateway.port());
    ASSERT_TRUE(connection);
    const std::string body = chat_body(model, c.stream);
    ASSERT_TRUE((*connection)->write(post(c.path, key_, body)));
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (seen.find(c.expected) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      char buffer[4096];
      const ssize_t n = ::recv((*connection)->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        seen.append(buffer, static_cast<std::size_t>(n));
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    EXPECT_THAT(seen, ::testing::HasSubstr(c.expected));
    EXPECT_THAT(seen, ::testing::StartsWith(c.stream ? "HTTP/1.1 200" : "HTTP/1.1 502"));
  }
}

}  // namespace
}  // namespace tarsk::gateway
