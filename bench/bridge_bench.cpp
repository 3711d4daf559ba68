// The cost of the bridge, side by side with the floor it stands on:
// - a bare keep-alive loopback round trip to a minimal blocking server (one
//   thread per connection, read the request, write a canned answer: what a
//   small C server does, and the same request and answer sizes);
// - a trivial command through the bridge (HTTP on loopback, head checks, the
//   worker pool, on whose worker that read the request the command runs,
//   argument decoding, the JSON answer);
// - `get_settings` through the bridge on a migrated database (every settings
//   row read, decoded and written out as JSON);
// - `get_settings` run in place, without the bridge, to split the handler's
//   own time from the transport's, and its answer alone, written through a
//   tree and straight from the record.
// - the floor of a design that hands each request from its receiving thread
//   to a worker thread and back, and does nothing else (the bridge did until
//   its loop ran on the workers, which hand nothing over).
// BM_SideBySide runs the round trips in interleaved rounds, so that machine
// noise hits them alike, and reports the median and mean of each and their
// ratios to the bare round trip and to the floor (the counters hold the
// medians): BM_SideBySide/0 back to back, BM_SideBySide/5 with every call
// 5 ms after the last, as a person's clicks and keys space them (each
// server's threads have gone to sleep by then, and its CPU's caches have
// cooled).
//
// Reading the figures: the bare server's thread and the client wake each
// other and go to sleep at once, so the scheduler tends to keep both on one
// CPU, and a round trip then never wakes a CPU that has gone idle. The floor
// answers from another thread, on another CPU, while the client's CPU has
// gone idle; on a virtual machine whose idle CPUs halt (no guest halt
// polling) that wake alone can cost tens of microseconds, and it is most of
// what separates the floor from the bare figure on a quiet machine. The
// bridge avoids it the bare server's way: the worker that answered a
// command keeps the connection and waits for the next request itself.
// `perf sched timehist -w` over a run shows where each wake came from. Run
// alone (BM_BareLoopbackRoundTrip), the bare server's two threads may land on
// two CPUs and pay that wake twice per call.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/settings/settings_commands.hpp"
#include "app/dispatch/shell_host.hpp"
#include "app/state/app_state.hpp"
#include "app/state/managed_state.hpp"
#include "base/json/value.hpp"
#include "bench/side_by_side.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/types/settings/app_settings.hpp"
#include "platform/bridge.hpp"
#include "platform/loopback_http.hpp"
#include "platform/spin_wait.hpp"
#include "platform/worker_pool.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tarsk::app::CommandContext;
using tarsk::app::CommandResult;
using tarsk::app::Json;

const std::string kText(64, 'x');
const std::string kRequestBody = R"({"text":")" + kText + R"("})";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bridge bench: %s\n", what.c_str());
  std::abort();
}

tarsk::platform::HttpCall ipc_call(const std::string& command, const std::string& token,
                                   std::string body) {
  tarsk::platform::HttpCall call;
  call.method = "POST";
  call.target = "/ipc/" + command;
  call.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  call.body = std::move(body);
  return call;
}

// The program's host with a trivial command that echoes its argument and
// the real settings commands on a migrated database.
class BridgeFixture {
 public:
  BridgeFixture() {
    auto pool = tarsk::core::open_database((dir_.path() / "tarsk.db").string());
    if (!pool) fail("database: " + pool.error().display());
    std::array<std::uint8_t, 32> key{};
    states_.manage(std::make_shared<tarsk::app::AppState>(dir_.path(), "sqlite:bench", *pool,
                                                          tarsk::core::MasterKey(key)));
    tarsk::app::CommandTable table;
    (void)table.add(
        tarsk::app::task_command("bench_echo_text", [](CommandContext& ctx) -> CommandResult {
          auto text = TRY(ctx.string("text"));
          return Json{{"text", text}};
        }));
    for (auto& spec : tarsk::app::settings_commands()) (void)table.add(std::move(spec));
    tarsk::app::ShellHostOptions options;
    options.states = &states_;
    options.workers = 4;
    auto host = tarsk::app::ShellHost::start(std::move(options), std::move(table));
    if (!host) fail("bridge did not start: " + host.error());
    host_ = std::move(*host);
    runner_ = std::thread([this] { host_->run(); });
    const std::string& token = host_->bridge().token();
    trivial_ = ipc_call("bench_echo_text", token, kRequestBody);
    settings_ = ipc_call("get_settings", token, "{}");
    client_ = std::make_unique<tarsk::platform::LoopbackHttpClient>(host_->bridge().port());
  }
  ~BridgeFixture() {
    client_.reset();
    host_->loop().exit_now(0);
    runner_.join();
  }

  std::size_t trivial() { return round_trip(trivial_); }
  std::size_t get_settings() { return round_trip(settings_); }

  // get_settings on the calling thread, as a worker runs it.
  std::size_t get_settings_in_place() {
    tarsk::platform::Invocation invocation;
    invocation.command = "get_settings";
    invocation.payload = "{}";
    auto* spec = host_->table().find("get_settings");
    auto answer = tarsk::app::run_command(*spec, invocation, host_->app());
    if (answer.kind != tarsk::platform::InvokeAnswer::Kind::Json) fail(answer.body);
    return answer.body.size();
  }

 private:
  std::size_t round_trip(const tarsk::platform::HttpCall& call) {
    auto reply = client_->send(call);
    if (!reply) fail(reply.error());
    if (reply->status != 200) fail(reply->body);
    return reply->body.size();
  }

  tarsk::testing::TempDir dir_;
  tarsk::app::ManagedState states_;
  std::unique_ptr<tarsk::app::ShellHost> host_;
  std::thread runner_;
  tarsk::platform::HttpCall trivial_;
  tarsk::platform::HttpCall settings_;
  std::unique_ptr<tarsk::platform::LoopbackHttpClient> client_;
};

// Takes one whole request off the front of `buffer`, if it holds one: no
// parsing beyond the blank line and Content-Length.
bool take_request(std::string& buffer) {
  const std::size_t head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::size_t body = 0;
  if (auto at = buffer.find("Content-Length: "); at != std::string::npos && at < head_end)
    body = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
  if (buffer.size() < head_end + 4 + body) return false;
  buffer.erase(0, head_end + 4 + body);
  return true;
}

// The answer both minimal servers give: the bridge's for the trivial command.
std::string canned_answer() {
  const std::string body = tarsk::base::json::compact(Json{{"text", kText}});
  return "HTTP/1.1 200 OK\r\nServer: tarsk\r\nCache-Control: no-store\r\n"
         "Content-Type: application/json\r\nX-Tarsk-Event-Id: 0\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A listening socket on a free loopback port.
int listen_on_loopback(const char* who, std::uint16_t& port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail(std::string(who) + ": " + std::strerror(errno));
  }
  port = ntohs(address.sin_port);
  return listener;
}

// What both minimal servers share: the listening socket, the canned answer
// and the client that calls them.
class MinimalServer {
 public:
  std::size_t round_trip() {
    auto reply = client_->send(call_);
    if (!reply || reply->status != 200) fail(std::string(who_) + ": round trip failed");
    return reply->body.size();
  }

 protected:
  explicit MinimalServer(const char* who)
      : who_(who),
        answer_(canned_answer()),
        listener_(listen_on_loopback(who, port_)),
        call_(ipc_call("bench_echo_text", std::string(64, '0'), kRequestBody)),
        client_(std::make_unique<tarsk::platform::LoopbackHttpClient>(port_)) {}
  ~MinimalServer() { ::close(listener_); }
  // Ends the client's connection: the servers' threads then see it close.
  void hang_up() { client_.reset(); }

  const char* who_;
  std::uint16_t port_ = 0;
  const std::string answer_;
  const int listener_;

 private:
  tarsk::platform::HttpCall call_;
  std::unique_ptr<tarsk::platform::LoopbackHttpClient> client_;
};

// A minimal HTTP server on loopback: a thread per connection with blocking
// reads and writes, no parsing beyond the blank line and Content-Length,
// one canned answer of the size the bridge gives for the trivial command.
class BareFixture : public MinimalServer {
 public:
  BareFixture() : MinimalServer("bare server") {
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~BareFixture() {
    hang_up();
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& thread : connections_) thread.join();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[16384];
    for (;;) {
      while (!take_request(buffer)) {
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return (void)::close(fd);
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      if (::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(answer_.size()))
        return (void)::close(fd);
    }
  }

  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// The floor of a hand-off design: what any server pays that receives on
// one thread, runs the command on another and answers from the first. The
// receiving thread waits in epoll, hands each request
// to a worker thread and waits for it to finish; both poll for a while
// after each piece of work before they sleep, like the bridge's threads.
// No HTTP parsing, no JSON, no allocation: only the hand-offs and the
// system calls.
class HandOffFloor : public MinimalServer {
 public:
  HandOffFloor() : MinimalServer("floor server") {
    server_ = std::thread([this] { serve(); });
    worker_ = std::thread([this] { work(); });
  }
  ~HandOffFloor() {
    hang_up();
    ::shutdown(listener_, SHUT_RDWR);  // in case the client never came
    server_.join();
    stopping_ = true;
    wake(request_, 1);
    worker_.join();
  }

 private:
  static void wake(std::atomic<int>& flag, int value) {
    flag.store(value, std::memory_order_release);
    flag.notify_one();
  }
  // Polls for the flag, then sleeps on it.
  static void await(std::atomic<int>& flag) {
    tarsk::platform::spin_for([&] { return flag.load(std::memory_order_acquire) != 0; },
                              tarsk::platform::kHandOffSpin);
    flag.wait(0, std::memory_order_acquire);
    flag.store(0, std::memory_order_relaxed);
  }

  void work() {
    for (;;) {
      await(request_);
      if (stopping_) return;
      wake(answered_, 1);
    }
  }

  // One connection: the client's.
  void serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.fd = fd;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &interest);
    std::string buffer;
    char chunk[16384];
    for (;;) {
      while (!take_request(buffer)) {
        epoll_event ready{};
        auto look = [&] { return ::epoll_wait(poller, &ready, 1, 0) > 0; };
        if (!tarsk::platform::spin_for(look, tarsk::platform::kHandOffSpin))
          ::epoll_wait(poller, &ready, 1, -1);
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
          ::close(poller);
          return (void)::close(fd);
        }
        if (got > 0) buffer.append(chunk, static_cast<std::size_t>(got));
      }
      wake(request_, 1);
      await(answered_);
      if (::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(answer_.size()))
        fail("floor server: short send");
    }
  }

  std::atomic<int> request_{0};
  std::atomic<int> answered_{0};
  std::atomic<bool> stopping_{false};
  std::thread server_;
  std::thread worker_;
};

void BM_BareLoopbackRoundTrip(benchmark::State& state) {
  BareFixture bare;
  for (auto _ : state) benchmark::DoNotOptimize(bare.round_trip());
}
BENCHMARK(BM_BareLoopbackRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_HandOffFloorRoundTrip(benchmark::State& state) {
  HandOffFloor floor;
  for (auto _ : state) benchmark::DoNotOptimize(floor.round_trip());
}
BENCHMARK(BM_HandOffFloorRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_BridgeTrivialCommand(benchmark::State& state) {
  BridgeFixture bridge;
  for (auto _ : state) benchmark::DoNotOptimize(bridge.trivial());
}
BENCHMARK(BM_BridgeTrivialCommand)->Unit(benchmark::kMicrosecond);

void BM_BridgeGetSettings(benchmark::State& state) {
  BridgeFixture bridge;
  for (auto _ : state) benchmark::DoNotOptimize(bridge.get_settings());
}
BENCHMARK(BM_BridgeGetSettings)->Unit(benchmark::kMicrosecond);

void BM_GetSettingsInPlace(benchmark::State& state) {
  BridgeFixture bridge;
  for (auto _ : state) benchmark::DoNotOptimize(bridge.get_settings_in_place());
}
BENCHMARK(BM_GetSettingsInPlace)->Unit(benchmark::kMicrosecond);

// The settings answer alone, from a loaded record: built as a tree and then
// written, against written straight from the record (what get_settings does).
void BM_SettingsAnswerThroughTree(benchmark::State& state) {
  const tarsk::core::AppSettings settings;
  for (auto _ : state) benchmark::DoNotOptimize(tarsk::base::json::compact(settings.to_json()));
}
BENCHMARK(BM_SettingsAnswerThroughTree)->Unit(benchmark::kMicrosecond);

void BM_SettingsAnswerStraight(benchmark::State& state) {
  const tarsk::core::AppSettings settings;
  for (auto _ : state) benchmark::DoNotOptimize(settings.to_json_text());
}
BENCHMARK(BM_SettingsAnswerStraight)->Unit(benchmark::kMicrosecond);

// Per-call times of one kind of round trip, in microseconds.
struct Samples {
  std::vector<double> us;
  // `spacing`: the pause before each call, not timed.
  template <typename F>
  void take(int count, F&& call, std::chrono::microseconds spacing = {}) {
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < count; ++i) {
      if (spacing.count() > 0) std::this_thread::sleep_for(spacing);
      auto start = Clock::now();
      benchmark::DoNotOptimize(call());
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  double mean() const {
    double sum = 0;
    for (double v : us) sum += v;
    return us.empty() ? 0 : sum / static_cast<double>(us.size());
  }
  // The median: on a shared machine a few calls wait for a CPU for a long
  // while, which moves the mean far more than the typical call.
  double median() {
    if (us.empty()) return 0;
    auto middle = us.begin() + static_cast<std::ptrdiff_t>(us.size() / 2);
    std::nth_element(us.begin(), middle, us.end());
    return *middle;
  }
};

// The servers are built once and serve every round; within a round the
// kinds of round trip take turns, 200 calls each. With an argument of N ms
// every call waits N ms first, as calls spaced like a person's clicks and
// keys do (50 calls a round then): each server has gone idle before each
// call, past the moment a worker keeps its connection.
void BM_SideBySide(benchmark::State& state) {
  const auto spacing = std::chrono::milliseconds(state.range(0));
  const int kRound = spacing.count() > 0 ? 50 : 200;
  Samples bare_calls, floor_calls, trivial_calls, settings_calls;
  BridgeFixture bridge_server;
  BareFixture bare_server;
  HandOffFloor floor_server;
  BridgeFixture* bridge = &bridge_server;
  BareFixture* bare = &bare_server;
  HandOffFloor* floor = &floor_server;
  for (auto _ : state) {
    bare_calls.take(
        kRound, [&] { return bare->round_trip(); }, spacing);
    floor_calls.take(
        kRound, [&] { return floor->round_trip(); }, spacing);
    trivial_calls.take(
        kRound, [&] { return bridge->trivial(); }, spacing);
    settings_calls.take(
        kRound, [&] { return bridge->get_settings(); }, spacing);
  }
  struct Row {
    const char* name;
    Samples* samples;
  };
  const Row rows[] = {{"bare loopback", &bare_calls},
                      {"hand-off floor", &floor_calls},
                      {"trivial command", &trivial_calls},
                      {"get_settings", &settings_calls}};
  const double bare_median = bare_calls.median(), bare_mean = bare_calls.mean();
  const double floor_median = floor_calls.median();
  std::fprintf(stderr, "the same servers throughout, %zu calls of each kind, %s (%s at the end):\n",
               bare_calls.us.size(),
               spacing.count() > 0
                   ? ("each " + std::to_string(spacing.count()) + " ms after the last").c_str()
                   : "back to back",
               tarsk::bench::load_average_text().c_str());
  for (const Row& row : rows) {
    const double median = row.samples->median(), mean = row.samples->mean();
    std::fprintf(stderr,
                 "  %-16s median %6.1f us (%.2f x bare, %.2f x floor); mean %6.1f us (%.2f x "
                 "bare)\n",
                 row.name, median, median / bare_median, median / floor_median, mean,
                 mean / bare_mean);
  }
  state.counters["bare_us"] = bare_median;
  state.counters["floor_us"] = floor_median;
  state.counters["trivial_us"] = trivial_calls.median();
  state.counters["settings_us"] = settings_calls.median();
  state.counters["trivial_ratio"] = trivial_calls.median() / bare_median;
  state.counters["settings_ratio"] = settings_calls.median() / bare_median;
}
BENCHMARK(BM_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(20)->Arg(0)->Arg(5);

}  // namespace
