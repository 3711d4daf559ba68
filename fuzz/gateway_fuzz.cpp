// The gateway's request handling, driven as a client drives it: the input is
// sent as raw bytes over a real loopback connection to a running gateway
// listener (HTTP/1.1, or HTTP/2 when the input begins with its connection
// preface), the client then ends its side, and the answer is read to the
// end. In the input, "$KEY" stands for a valid gateway key.
//
// The route table is the gateway's own, over a migrated database; the chat
// route's handler reads the body (at most 64 KiB) and streams it back in
// pieces, the other authenticated routes count their calls.
//
// Whatever the bytes: the gateway answers with HTTP/1.x or HTTP/2 (or
// nothing) and closes the connection once the client has ended its side; a
// request without the key never reaches an authenticated handler; the
// gateway goes on serving.

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "core/db.hpp"
#include "fuzz/fuzz_check.hpp"
#include "gateway/body_channel.hpp"
#include "gateway/testing/test_gateway.hpp"

namespace {

using namespace tarsk;
using gateway::GatewayRequest;
using gateway::GatewayResponse;
using gateway::GatewayState;

std::atomic<int> authenticated_calls{0};

GatewayResponse counted(const GatewayState&, GatewayRequest& request) {
  FUZZ_CHECK(request.key.has_value());
  authenticated_calls.fetch_add(1);
  return GatewayResponse::text(200, "text/plain", request.target);
}

// Reads the body and sends it back in pieces of at most 7 bytes.
GatewayResponse echo_stream(const GatewayState& state, GatewayRequest& request) {
  FUZZ_CHECK(request.key.has_value());
  authenticated_calls.fetch_add(1);
  auto body = request.body.read_all(64 * 1024);
  if (!body) return GatewayResponse::text(413, "text/plain", body.error().text);
  auto channel = std::make_shared<gateway::BodyChannel>(4);
  state.executor->post([text = std::move(*body),
                        sender = gateway::BodySender(channel)](std::stop_token) mutable {
    for (std::size_t at = 0; at < text.size(); at += 7) {
      if (!sender->send(text.substr(at, 7))) return;
    }
    sender.close();
  });
  return GatewayResponse::streamed(200, channel);
}

struct Fixture {
  std::filesystem::path dir;
  std::optional<core::DbPool> pool;
  std::string key;
  std::unique_ptr<gateway::testing::TestGateway> gateway;
};

Fixture& fixture() {
  static Fixture* made = [] {
    base::log::set_threshold(base::log::Level::Error);
    auto* f = new Fixture;
    std::string pattern = (std::filesystem::temp_directory_path() / "tarsk-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    f->dir = pattern;
    auto pool = core::open_database((f->dir / "app.db").string());
    if (!pool) {
      std::fprintf(stderr, "fixture: %s\n", pool.error().display().c_str());
      std::abort();
    }
    f->pool.emplace(std::move(*pool));
    f->key = gateway::testing::create_test_key(*f->pool);
    gateway::testing::TestGatewayConfig config;
    config.handlers.chat_completions = echo_stream;
    for (auto* handler : {&config.handlers.responses, &config.handlers.messages,
                          &config.handlers.count_tokens, &config.handlers.list_models,
                          &config.handlers.gemini_list_models,
                          &config.handlers.gemini_model_action}) {
      *handler = counted;
    }
    // Short limits keep a stalled input from holding the run.
    config.options.head_timeout = std::chrono::seconds(2);
    config.options.body_timeout = std::chrono::seconds(2);
    f->gateway = std::make_unique<gateway::testing::TestGateway>(*f->pool, config);
    std::atexit([] {
      fixture().gateway.reset();
      std::error_code ignored;
      std::filesystem::remove_all(fixture().dir, ignored);
    });
    return f;
  }();
  return *made;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  const std::uint16_t port = f.gateway->port();
  std::string request(fuzz::as_text(data, size));
  replace_all(request, "$KEY", f.key);
  const bool has_key = request.find(f.key) != std::string::npos;
  const bool http2 = request.starts_with("PRI * HTTP/2.0");

  const int before = authenticated_calls.load();
  const auto reply = fuzz::exchange_over_loopback(port, request);
  // The gateway closes a connection whose client has ended its side.
  FUZZ_CHECK(reply.has_value());
  if (!http2) FUZZ_CHECK(reply->empty() || reply->starts_with("HTTP/1."));
  // HTTP/2 may carry a key the input spells differently (HPACK); HTTP/1.1
  // cannot.
  if (!has_key && !http2) FUZZ_CHECK(authenticated_calls.load() == before);

  // Still serving: a well-formed request is answered.
  static unsigned count = 0;
  if (++count % 64 == 0) {
    const auto answer = fuzz::exchange_over_loopback(
        port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    FUZZ_CHECK(answer.has_value() && answer->starts_with("HTTP/1.1 200"));
  }
  return 0;
}
