// One whole answer after another on a kept connection, through an engine
// driven on the benchmark's thread as a gateway I/O thread drives its own:
// with the engine's own connections, and through libcurl. The server is a
// loopback fake on threads of its own; the figure to read is the CPU time,
// which is the driving thread's alone (the engine's work on a call, system
// calls included).

#include <benchmark/benchmark.h>
#include <poll.h>

#include <string>

#include "base/http/engine.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk::bench {
namespace {

using base::http::HttpEngine;
using base::http::HttpError;
using base::http::HttpRequest;
using base::http::PushHandler;
using testing::FakeConnection;
using testing::FakeHttpServer;

constexpr const char* kAnswer =
    R"({"id":"cmpl-1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"Hello there, how can I help?"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":7,"total_tokens":16}})";

void BM_HttpEngineWholeAnswer(benchmark::State& state) {
  const bool own = state.range(0) != 0;
  // The whole answer in one write: the fake's socket keeps Nagle's delay,
  // which a head and a body written apart would meet.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(std::string_view(kAnswer).size()) + "\r\n\r\n" + kAnswer;
  FakeHttpServer server([&answer](FakeConnection& connection) {
    while (connection.read_request()) connection.write(answer);
  });
  server.keep_requests(false);
  HttpEngine engine{HttpEngine::Driven{.wake = {}, .own_connections = own}};
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/v1/chat/completions");
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}};
  request.body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  request.send_at_most_once = true;
  std::size_t failures = 0;
  for (auto _ : state) {
    bool done = false;
    PushHandler handler;
    handler.on_end = [&done] { done = true; };
    handler.on_error = [&done, &failures](const HttpError&) {
      done = true;
      ++failures;
    };
    auto transfer = engine.push(request, std::move(handler));
    if (!transfer) {
      state.SkipWithError(transfer.error().message.c_str());
      return;
    }
    HttpEngine::Turn turn = engine.drive();
    while (!done) {
      if (!turn.more) {
        pollfd ready{engine.descriptor(), POLLIN, 0};
        ::poll(&ready, 1, 100);
      }
      turn = engine.drive();
    }
  }
  if (failures > 0) state.SkipWithError("a call failed");
  state.SetLabel(own ? "own connections" : "libcurl");
}
BENCHMARK(BM_HttpEngineWholeAnswer)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace tarsk::bench
