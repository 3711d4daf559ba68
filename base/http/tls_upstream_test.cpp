// HTTPS through the engine against a real TLS server (Node's https and
// http2 modules, tests/support/tls_upstream.cjs) whose certificate the test
// makes and trusts: what the engine's trust store verifies, directly and
// through an HTTPS proxy, and how a stream an HTTP/2 server refused is sent
// again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/engine.hpp"
#include "base/http/trust_store.hpp"
#include "base/json/parse.hpp"
#include "tests/support/http_engine_calls.hpp"
#include "tests/support/loopback_socket.hpp"
#include "tests/support/tls_upstream.hpp"

namespace tarsk::base::http {
namespace {

using testing::request_to;

using testing::TestCertificate;
using testing::TlsUpstream;

constexpr const char* kWhole = R"({"model":"m","messages":[]})";

HttpRequest chat(const TlsUpstream& upstream, const std::string& query = "") {
  HttpRequest request = request_to(upstream.url("/v1/chat/completions" + query), "POST");
  request.body = kWhole;
  request.headers.push_back({"Content-Type", "application/json"});
  request.send_at_most_once = true;  // as every provider call
  return request;
}

// The engine verifies the server, and an HTTPS proxy, against the trusted
// certificates (here the test's own, in place of the system's): trusted,
// the answer comes, directly and through the proxy's tunnel; a server whose
// certificate is not among them is refused, however the request goes.
TEST(HttpEngineTlsTest, VerifiesServersAndProxiesAgainstTheTrustedCertificates) {
  TlsUpstream upstream({"--proxy"});
  for (const bool through_proxy : {false, true}) {
    SCOPED_TRACE(through_proxy ? "through the HTTPS proxy" : "directly");
    HttpRequest request = chat(upstream);
    if (through_proxy) request.proxy = ProxySettings::from_url(upstream.proxy_url());
    auto answer = HttpEngine::shared().fetch(request);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("Hello there"), std::string::npos);
  }
  const TestCertificate other(upstream.dir(), "other");
  trust_certificates_for_testing(other.cert);
  for (const bool through_proxy : {false, true}) {
    SCOPED_TRACE(through_proxy ? "untrusted, through the HTTPS proxy" : "untrusted, directly");
    HttpRequest request = chat(upstream);
    request.connection_scope = "fresh";  // no connection kept from above
    if (through_proxy) request.proxy = ProxySettings::from_url(upstream.proxy_url());
    auto answer = HttpEngine::shared().fetch(request);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message.find("certificate"), std::string::npos)
        << answer.error().message;
  }
}

// A request sent at most once whose HTTP/2 stream the server refused
// unprocessed (RST_STREAM with REFUSED_STREAM, or a GOAWAY that names an
// earlier stream as its last) goes out again, after a short pause, until it
// is served, before its caller hears anything: more often than libcurl's
// own five resends, and for each of a burst of requests at once. Refused
// for longer than its connect time-out allows, counted from the first
// refusal, it fails with the count.
TEST(HttpEngineTlsTest, AStreamTheServerRefusedIsSentAgainUntilServed) {
  TlsUpstream upstream({"--h2", "--max-streams", "10", "--window", "16384"});
  // Refused eight times; then one of a kept connection's streams, refused
  // by a GOAWAY that names the stream before it (the one served first).
  ASSERT_TRUE(HttpEngine::shared().fetch(chat(upstream)));
  int requests = 1;
  for (const char* query : {"?refuse=8", "?goaway=1"}) {
    SCOPED_TRACE(query);
    auto answer = HttpEngine::shared().fetch(chat(upstream, query));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("Hello there"), std::string::npos);
    requests += query[1] == 'r' ? 9 : 2;
    EXPECT_EQ(upstream.count("requests"), requests);
  }

  // 200 at once, each refused three times.
  constexpr int kBurst = 200;
  std::mutex mutex;
  std::condition_variable ended;
  int served = 0;
  int failed = 0;
  std::vector<PushTransfer> transfers;
  for (int i = 0; i < kBurst; ++i) {
    PushHandler handler;
    handler.on_end = [&] {
      std::lock_guard lock(mutex);
      ++served;
      ended.notify_all();
    };
    handler.on_error = [&](const HttpError& error) {
      std::lock_guard lock(mutex);
      ++failed;
      ADD_FAILURE() << error.message;
      ended.notify_all();
    };
    auto pushed = HttpEngine::shared().push(chat(upstream, "?refuse=3&burst=" + std::to_string(i)),
                                            std::move(handler));
    ASSERT_TRUE(pushed) << pushed.error().message;
    transfers.push_back(std::move(*pushed));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        ended.wait_for(lock, std::chrono::seconds(60), [&] { return served + failed == kBurst; }));
  }
  EXPECT_EQ(served, kBurst);
  requests += kBurst * 4;
  EXPECT_EQ(upstream.count("requests"), requests);

  HttpRequest refused = chat(upstream, "?refuse=100000");
  refused.connect_timeout = std::chrono::milliseconds(400);
  auto failure = HttpEngine::shared().fetch(refused);
  ASSERT_FALSE(failure);
  int refusals = 0;
  int spent = 0;
  ASSERT_EQ(std::sscanf(failure.error().message.c_str(),
                        "The server refused the stream %d times in %d ms", &refusals, &spent),
            2)
      << failure.error().message;
  EXPECT_GE(refusals, 2);
  EXPECT_EQ(upstream.count("requests"), requests + refusals);
}

// A stream the server closed cleanly before any answer (RST_STREAM with
// NO_ERROR, as a server that answers before reading the body may close it)
// goes out again when the request may be sent again, its body whole; a
// request to be sent at most once fails with the stream error.
TEST(HttpEngineTlsTest, AStreamClosedBeforeAnyAnswerIsSentAgainWhenTheRequestAllowsIt) {
  TlsUpstream upstream({"--h2"});
  HttpRequest again = chat(upstream, "?reset=3");
  again.send_at_most_once = false;
  auto answer = HttpEngine::shared().fetch(again);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("Hello there"), std::string::npos);
  EXPECT_EQ(upstream.count("requests"), 4);

  auto once = HttpEngine::shared().fetch(chat(upstream, "?reset=1"));
  ASSERT_FALSE(once);
  EXPECT_THAT(once.error().message, ::testing::HasSubstr("was closed cleanly, but before getting"));
  EXPECT_EQ(upstream.count("requests"), 5);

  HttpRequest always = chat(upstream, "?reset=100000");
  always.send_at_most_once = false;
  always.connect_timeout = std::chrono::milliseconds(300);
  auto failure = HttpEngine::shared().fetch(always);
  ASSERT_FALSE(failure);
  EXPECT_THAT(failure.error().message,
              ::testing::HasSubstr("was closed cleanly, but before getting"));
  EXPECT_GE(upstream.count("requests"), 7);
}

// A kept connection its HTTPS server closes once it has been idle is closed
// and freed at once, HTTP/2 (watched for its close alone: its server may
// send it frames meanwhile) as HTTP/1.1.
TEST(HttpEngineTlsTest, AKeptConnectionItsServerClosedIsFreedAtOnce) {
  for (const bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    std::vector<std::string> flags{"--idle-close", "300"};
    if (http2) flags.push_back("--h2");
    TlsUpstream upstream(flags);
    HttpRequest request = chat(upstream);
    request.connection_scope = "one credential";
    ASSERT_TRUE(HttpEngine::shared().fetch(request));
    // Then requests at once, which HTTP/2 carries on that one connection,
    // their ends listing it again together.
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] { EXPECT_TRUE(HttpEngine::shared().fetch(request)); });
    }
    for (auto& caller : callers) caller.join();
    const std::uint16_t port = upstream.port();
    // On a busy machine the server may have closed the first connection
    // before the four went out, and they opened their own.
    if (http2 && upstream.count("connections") == 1) {
      EXPECT_LE(testing::open_sockets_to(port), 1u);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (testing::open_sockets_to(port) > 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(testing::open_sockets_to(port), 0u);
  }
}

}  // namespace
}  // namespace tarsk::base::http
