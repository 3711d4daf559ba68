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
// side; an authenticated handler runs only for a request that presents the
// key (its first authorization header is "Bearer " and the key, or with no
// authorization header the first key header of the route's family,
// x-goog-api-key or x-api-key), and sees that key; the gateway goes on
// serving.
//
// Pipelining: the input is sent a second time behind two health probes in
// the same write; both probes are answered first, in order, whatever
// follows them, and what comes after their answers is HTTP/1.x or nothing.

#include <atomic>
#include <chrono>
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

namespace tarsk::fuzz::gateway_target {
namespace {

using namespace tarsk;
using gateway::GatewayRequest;
using gateway::GatewayResponse;
using gateway::GatewayState;

std::atomic<int> authenticated_calls{0};

struct Fixture;
Fixture& fixture();

// A handler behind the key check sees the key's record, and the request
// presents exactly that key.
void check_authenticated(const GatewayRequest& request);

GatewayResponse counted(const GatewayState&, GatewayRequest& request) {
  check_authenticated(request);
  authenticated_calls.fetch_add(1);
  return GatewayResponse::text(200, "text/plain", request.target);
}

// Reads the body and sends it back in pieces of at most 7 bytes.
void echo_stream(const GatewayState& state, GatewayRequest request, gateway::Responder responder) {
  check_authenticated(request);
  authenticated_calls.fetch_add(1);
  auto answer = std::make_shared<gateway::Responder>(std::move(responder));
  request.body.read_all_async(64 * 1024, [pool = state.executor, answer](gateway::BodyRead body) {
    if (!body) return answer->send(GatewayResponse::text(413, "text/plain", body.error().text));
    auto channel = std::make_shared<gateway::BodyChannel>(4);
    // The producer waits for room a slice at a time, so that the pool's
    // shutdown (its stop token) ends it whatever the connection does.
    pool->post([text = std::move(*body),
                sender = gateway::BodySender(channel)](std::stop_token stop) mutable {
      for (std::size_t at = 0; at < text.size(); at += 7) {
        std::optional<bool> sent;
        while (!sent) {
          if (stop.stop_requested()) return;
          sent = sender->send_until(
              text.substr(at, 7), std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        }
        if (!*sent) return;
      }
      sender.close();
    });
    answer->send(GatewayResponse::streamed(200, channel));
  });
}

struct Fixture {
  // In the process folder (fuzz::process_folder), which a later process
  // removes when this one was killed.
  gateway::testing::KeyedDatabase database{fuzz::process_folder()};
  std::unique_ptr<gateway::testing::TestGateway> gateway;
};

void check_authenticated(const GatewayRequest& request) {
  const auto& database = fixture().database;
  FUZZ_CHECK(request.key.has_value() && request.key->key.id == database.key_id());
  FUZZ_CHECK(database.presented_by(request));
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
      *handler = gateway::immediate_handler(counted);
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

// Takes one whole HTTP/1.1 answer with a Content-Length body off the front
// of `reply`: its status and body, none when it is not one.
struct Answer {
  int status = 0;
  std::string body;
};
std::optional<Answer> take_answer(std::string_view& reply) {
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 ") || head_end == std::string_view::npos || head_end < 12) {
    return std::nullopt;
  }
  const std::string_view head = reply.substr(0, head_end);
  Answer answer;
  for (std::size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return std::nullopt;
    answer.status = answer.status * 10 + (head[i] - '0');
  }
  constexpr std::string_view kLength = "\r\nContent-Length: ";
  const std::size_t at = head.find(kLength);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = at + kLength.size(); i < head.size() && head[i] != '\r'; ++i) {
    if (head[i] < '0' || head[i] > '9') return std::nullopt;
    length = length * 10 + static_cast<std::size_t>(head[i] - '0');
  }
  if (reply.size() - head_end - 4 < length) return std::nullopt;
  answer.body = std::string(reply.substr(head_end + 4, length));
  reply.remove_prefix(head_end + 4 + length);
  return answer;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(gateway)(const std::uint8_t* data, std::size_t size) {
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

  // Two probes pipelined in front of the input are answered first.
  constexpr std::string_view kProbe = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto pipelined =
      fuzz::exchange_over_loopback(port, std::string(kProbe) + std::string(kProbe) + request);
  FUZZ_CHECK(pipelined.has_value());
  std::string_view rest = *pipelined;
  for (int i = 0; i < 2; ++i) {
    const auto answer = take_answer(rest);
    FUZZ_CHECK(answer && answer->status == 200 && answer->body == R"({"status":"ok"})");
  }
  FUZZ_CHECK(rest.empty() || rest.starts_with("HTTP/1."));

  // Still serving: a well-formed request is answered.
  static unsigned count = 0;
  if (++count % 64 == 0) {
    const auto answer = fuzz::exchange_over_loopback(
        port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    FUZZ_CHECK(answer.has_value() && answer->starts_with("HTTP/1.1 200"));
  }
  return 0;
}

}  // namespace tarsk::fuzz::gateway_target
