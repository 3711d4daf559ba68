// The cost of the bridge: a trivial command's round trip (HTTP on loopback,
// token and Host checks, the main loop, the worker pool, argument decoding,
// JSON answer) against a bare loopback HTTP round trip of the same request
// and answer sizes, both over one kept-alive connection. The third benchmark
// runs both back to back and reports their ratio.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "app/dispatch/shell_host.hpp"
#include "app/state/managed_state.hpp"
#include "base/json/value.hpp"
#include "platform/bridge.hpp"
#include "platform/loopback_http.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using tarsk::app::CommandContext;
using tarsk::app::CommandResult;
using tarsk::app::Json;

const std::string kText(64, 'x');
const std::string kRequestBody = R"({"text":")" + kText + R"("})";

// The program's host with one trivial command that echoes its argument.
class BridgeFixture {
 public:
  BridgeFixture() {
    tarsk::app::CommandTable table;
    (void)table.add(
        tarsk::app::task_command("bench_echo_text", [](CommandContext& ctx) -> CommandResult {
          auto text = TRY(ctx.string("text"));
          return Json{{"text", text}};
        }));
    tarsk::app::ShellHostOptions options;
    options.states = &states_;
    options.workers = 4;
    auto host = tarsk::app::ShellHost::start(std::move(options), std::move(table));
    if (!host) {
      std::fprintf(stderr, "bridge did not start: %s\n", host.error().c_str());
      std::abort();
    }
    host_ = std::move(*host);
    runner_ = std::thread([this] { host_->run(); });
    call_.method = "POST";
    call_.target = "/ipc/bench_echo_text";
    call_.headers = {{"Authorization", "Bearer " + host_->bridge().token()},
                     {"Content-Type", "application/json"}};
    call_.body = kRequestBody;
    client_ = std::make_unique<tarsk::platform::LoopbackHttpClient>(host_->bridge().port());
  }
  ~BridgeFixture() {
    client_.reset();
    host_->loop().exit_now(0);
    runner_.join();
  }

  std::size_t round_trip() {
    auto reply = client_->send(call_);
    if (!reply || reply->status != 200) std::abort();
    return reply->body.size();
  }

 private:
  tarsk::app::ManagedState states_;
  std::unique_ptr<tarsk::app::ShellHost> host_;
  std::thread runner_;
  tarsk::platform::HttpCall call_;
  std::unique_ptr<tarsk::platform::LoopbackHttpClient> client_;
};

// A bare HTTP server on loopback that answers every request at once with the
// body the bridge gives for the same call.
class BareFixture {
 public:
  BareFixture() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    answer_ = tarsk::base::json::compact(Json{{"text", kText}});
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
    call_.method = "POST";
    call_.target = "/ipc/bench_echo_text";
    call_.headers = {{"Authorization", "Bearer " + std::string(64, '0')},
                     {"Content-Type", "application/json"}};
    call_.body = kRequestBody;
    client_ =
        std::make_unique<tarsk::platform::LoopbackHttpClient>(acceptor_.local_endpoint().port());
  }
  ~BareFixture() {
    client_.reset();
    ioc_.stop();
    thread_.join();
  }

  std::size_t round_trip() {
    auto reply = client_->send(call_);
    if (!reply || reply->status != 200) std::abort();
    return reply->body.size();
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket socket, const std::string& answer)
        : stream(std::move(socket)), answer(answer) {}
    void read() {
      request = {};
      http::async_read(
          stream, buffer, request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            auto response =
                std::make_shared<http::response<http::string_body>>(http::status::ok, 11);
            response->set(http::field::server, "tarsk");
            response->set(http::field::cache_control, "no-store");
            response->set(http::field::content_type, "application/json");
            response->set("X-Tarsk-Event-Id", "0");
            response->keep_alive(true);
            response->body() = self->answer;
            response->prepare_payload();
            http::async_write(self->stream, *response,
                              [self, response](beast::error_code ec, std::size_t) {
                                if (!ec) self->read();
                              });
          });
    }
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    const std::string& answer;
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(socket), answer_)->read();
      accept();
    });
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::string answer_;
  std::thread thread_;
  tarsk::platform::HttpCall call_;
  std::unique_ptr<tarsk::platform::LoopbackHttpClient> client_;
};

void BM_BridgeCommandRoundTrip(benchmark::State& state) {
  BridgeFixture bridge;
  for (auto _ : state) benchmark::DoNotOptimize(bridge.round_trip());
}
BENCHMARK(BM_BridgeCommandRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_BareLoopbackRoundTrip(benchmark::State& state) {
  BareFixture bare;
  for (auto _ : state) benchmark::DoNotOptimize(bare.round_trip());
}
BENCHMARK(BM_BareLoopbackRoundTrip)->Unit(benchmark::kMicrosecond);

// Both, interleaved in rounds so that machine noise hits them alike; the
// counters give each mean and the ratio bridge / bare.
void BM_BridgeOverBareRatio(benchmark::State& state) {
  BridgeFixture bridge;
  BareFixture bare;
  using Clock = std::chrono::steady_clock;
  constexpr int kRound = 200;
  double bridge_seconds = 0;
  double bare_seconds = 0;
  long calls = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRound; ++i) benchmark::DoNotOptimize(bridge.round_trip());
    auto t1 = Clock::now();
    for (int i = 0; i < kRound; ++i) benchmark::DoNotOptimize(bare.round_trip());
    auto t2 = Clock::now();
    bridge_seconds += std::chrono::duration<double>(t1 - t0).count();
    bare_seconds += std::chrono::duration<double>(t2 - t1).count();
    calls += kRound;
  }
  double bridge_us = bridge_seconds / static_cast<double>(calls) * 1e6;
  double bare_us = bare_seconds / static_cast<double>(calls) * 1e6;
  state.counters["bridge_us"] = bridge_us;
  state.counters["bare_us"] = bare_us;
  state.counters["ratio"] = bridge_us / bare_us;
  std::fprintf(stderr, "bridge round trip %.1f us, bare loopback %.1f us, ratio %.2f\n", bridge_us,
               bare_us, bridge_us / bare_us);
}
BENCHMARK(BM_BridgeOverBareRatio)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
