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
// Whatever the bytes: the gateway answers with HTTP/1.x, or after the
// HTTP/2 preface with whole HTTP/2 frames that begin with its SETTINGS (or
// with nothing), and closes the connection once the client has ended its
// side; an authenticated handler runs only for a request whose first
// authorization header is "Bearer " and the key, and sees that key; the
// gateway goes on serving.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

struct Fixture;
Fixture& fixture();

// A handler behind the key check sees the key's record, and the request's
// first authorization header is exactly "Bearer " and the key.
void check_authenticated(const GatewayRequest& request);

GatewayResponse counted(const GatewayState&, GatewayRequest& request) {
  check_authenticated(request);
  authenticated_calls.fetch_add(1);
  return GatewayResponse::text(200, "text/plain", request.target);
}

// Reads the body and sends it back in pieces of at most 7 bytes.
GatewayResponse echo_stream(const GatewayState& state, GatewayRequest& request) {
  check_authenticated(request);
  authenticated_calls.fetch_add(1);
  auto body = request.body.read_all(64 * 1024);
  if (!body) return GatewayResponse::text(413, "text/plain", body.error().text);
  auto channel = std::make_shared<gateway::BodyChannel>(4);
  state.executor->post(
      [text = std::move(*body), sender = gateway::BodySender(channel)](std::stop_token) mutable {
        for (std::size_t at = 0; at < text.size(); at += 7) {
          if (!sender->send(text.substr(at, 7))) return;
        }
        sender.close();
      });
  return GatewayResponse::streamed(200, channel);
}

struct Fixture {
  gateway::testing::KeyedDatabase database;
  std::unique_ptr<gateway::testing::TestGateway> gateway;
};

void check_authenticated(const GatewayRequest& request) {
  const auto& database = fixture().database;
  FUZZ_CHECK(request.key.has_value() && request.key->key.id == database.key_id());
  FUZZ_CHECK(request.header("authorization") == "Bearer " + database.key());
}

Fixture& fixture() {
  static Fixture* made = [] {
    base::log::set_threshold(base::log::Level::Error);
    auto* f = new Fixture;
    gateway::testing::TestGatewayConfig config;
    config.handlers.chat_completions = echo_stream;
    for (auto* handler :
         {&config.handlers.responses, &config.handlers.messages, &config.handlers.count_tokens,
          &config.handlers.list_models, &config.handlers.gemini_list_models,
          &config.handlers.gemini_model_action}) {
      *handler = counted;
    }
    // Short limits keep a stalled input from holding the run.
    config.options.head_timeout = std::chrono::seconds(2);
    config.options.body_timeout = std::chrono::seconds(2);
    f->gateway = std::make_unique<gateway::testing::TestGateway>(f->database.pool(), config);
    // The gateway goes first, then the database and its folder.
    std::atexit([] {
      fixture().gateway.reset();
      delete &fixture();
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

// What an HTTP/2 server sends: its SETTINGS first (on stream 0, not an
// acknowledgement, whole six-byte entries), then whole frames to the end.
bool whole_http2_frames(std::string_view reply) {
  constexpr std::size_t kFrameHead = 9;
  std::size_t at = 0;
  bool first = true;
  while (at < reply.size()) {
    if (reply.size() - at < kFrameHead) return false;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(reply[at + i]); };
    const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
    const std::uint8_t type = byte(3);
    const std::uint8_t flags = byte(4);
    const std::uint32_t stream = (std::uint32_t{byte(5)} << 24) | (std::uint32_t{byte(6)} << 16) |
                                 (std::uint32_t{byte(7)} << 8) | byte(8);
    if (stream & 0x80000000u) return false;  // the reserved bit is sent as 0
    if (first && (type != 0x4 || stream != 0 || (flags & 0x1) || length % 6 != 0)) return false;
    first = false;
    if (reply.size() - at - kFrameHead < length) return false;
    at += kFrameHead + length;
  }
  return !first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  const std::uint16_t port = f.gateway->port();
  std::string request(fuzz::as_text(data, size));
  replace_all(request, "$KEY", f.database.key());
  const bool has_key = request.find(f.database.key()) != std::string::npos;
  // The listener speaks HTTP/2 only after the whole preface; a part of it
  // and nothing more gets no answer.
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const bool http2 = request.starts_with(kPreface);

  const int before = authenticated_calls.load();
  const auto reply = fuzz::exchange_over_loopback(port, request);
  // The gateway closes a connection whose client has ended its side.
  FUZZ_CHECK(reply.has_value());
  if (http2) {
    FUZZ_CHECK(whole_http2_frames(*reply));
  } else if (kPreface.starts_with(request)) {
    FUZZ_CHECK(reply->empty());
  } else {
    FUZZ_CHECK(reply->empty() || reply->starts_with("HTTP/1."));
  }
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
