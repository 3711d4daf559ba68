// The interface bridge's request handling, driven as a client drives it: the
// input is sent as raw bytes over a real loopback connection to a running
// bridge, the client then ends its side, and the answer is read to the end.
// In the input, "$HOST" stands for the bridge's address and port and
// "$TOKEN" for its token, so that requests can pass the checks.
//
// Whatever the bytes: the bridge answers with HTTP (or nothing) and closes
// the connection once the client has ended its side; a request that does
// not carry the token never reaches a command and never opens the event
// stream; the bridge goes on serving.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/bridge.hpp"
#include "platform/worker_pool.hpp"

namespace tarsk::fuzz::bridge_target {
namespace {

using namespace tarsk;
using platform::InvokeAnswer;

std::atomic<int> invocations{0};
platform::Bridge* running = nullptr;

// Commands by name: a JSON echo, a parse of the argument, the byte payload
// back, an event emitted under the window's name, no answer at all, and
// anything else unknown.
void answer(platform::Invocation& invocation) {
  auto& responder = *invocation.responder;
  const std::string& name = invocation.command;
  if (name == "echo") {
    responder.answer(InvokeAnswer::json(invocation.payload.empty() ? "{}" : invocation.payload));
  } else if (name == "parse") {
    auto value = base::json::parse(invocation.payload);
    responder.answer(value ? InvokeAnswer::json(base::json::compact(*value))
                           : InvokeAnswer::error(value.error().message));
  } else if (name == "bytes") {
    responder.answer(InvokeAnswer::bytes(invocation.payload));
  } else if (name == "emit") {
    running->emit(invocation.window_label, base::json::Json(invocation.payload));
    responder.answer(InvokeAnswer::json("null"));
  } else if (name == "silent") {
    // The responder answers an error itself when dropped.
  } else {
    responder.answer(InvokeAnswer::not_found("Command " + name + " not found"));
  }
}

// The echo, the parse and the bytes run as the program's task commands do:
// on the worker that read the request, which then keeps the connection
// for the requests that follow on it; the others answer at once.
void handle(platform::Invocation invocation) {
  invocations.fetch_add(1);
  auto shared = std::make_shared<platform::Invocation>(std::move(invocation));
  std::function<void()> work = [shared] { answer(*shared); };
  const std::string& name = shared->command;
  const bool task = name == "echo" || name == "parse" || name == "bytes";
  if (task && platform::run_here_once_the_loop_moves(work)) return;
  work();
}

platform::Bridge& bridge() {
  static const std::unique_ptr<platform::Bridge> instance = [] {
    base::log::set_threshold(base::log::Level::Error);
    static platform::WorkerPool workers(5);
    platform::BridgeOptions options;
    options.event_buffer = 16;
    options.loop_workers = &workers;
    options.media = [](platform::MediaRequest request, platform::MediaResponder respond) {
      platform::MediaResponse response;
      if (request.uri.find("missing") != std::string::npos) {
        response.status = 404;
      } else {
        response.status = 200;
        response.headers.emplace_back("Content-Type", "text/plain");
        response.body = request.uri;
      }
      respond(std::move(response));
    };
    auto started = platform::Bridge::start(std::move(options), handle);
    if (!started) {
      std::fprintf(stderr, "bridge did not start: %s\n", started.error().c_str());
      std::abort();
    }
    running = started->get();
    return std::move(*started);
  }();
  return *instance;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(bridge)(const std::uint8_t* data, std::size_t size) {
  platform::Bridge& server = bridge();
  const std::string host = "127.0.0.1:" + std::to_string(server.port());

  std::string request(fuzz::as_text(data, size));
  replace_all(request, "$HOST", host);
  replace_all(request, "$TOKEN", server.token());
  const bool has_token = request.find(server.token()) != std::string::npos;

  const int before = invocations.load();
  const auto reply = fuzz::exchange_over_loopback(server.port(), request);
  // The bridge closes a connection whose client has ended its side.
  FUZZ_CHECK(reply.has_value());
  FUZZ_CHECK(reply->empty() || reply->starts_with("HTTP/1."));
  if (!has_token) {
    FUZZ_CHECK(invocations.load() == before);
    FUZZ_CHECK(reply->find("Content-Type: text/event-stream\r\n") == std::string::npos);
  }

  // Still serving: a well-formed request is answered.
  static unsigned count = 0;
  if (++count % 64 == 0) {
    const std::string probe = "POST /ipc/echo HTTP/1.1\r\nHost: " + host +
                              "\r\nAuthorization: Bearer " + server.token() +
                              "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    const auto answer = fuzz::exchange_over_loopback(server.port(), probe);
    FUZZ_CHECK(answer.has_value() && answer->starts_with("HTTP/1.1 200"));
  }
  return 0;
}

}  // namespace tarsk::fuzz::bridge_target
