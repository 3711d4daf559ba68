// The generated application context: building it at start (the goal is 20
// ms at most), one permission check for a granted and for a refused key, and
// GET of a 6 MB script through the bridge, decompressed from the asset table
// on every request, beside the same bytes sent as they stand by a bare
// loopback server (interleaved rounds; ratio of the medians).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "app/generated_context/generated_context.hpp"
#include "app/generated_context/permission_catalogue.hpp"
#include "bench/side_by_side.hpp"
#include "platform/asset_pack.hpp"
#include "platform/bridge.hpp"
#include "platform/loopback_http.hpp"

namespace {

using namespace std::chrono_literals;

// The context is destroyed at the end of each pass, so the time covers tearing it down as well as
// building it.
void BM_GenerateContext(benchmark::State& state) {
  for (auto _ : state) {
    auto context = tarsk::app::generate_context(tarsk::platform::embedded_asset_table());
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_GenerateContext)->Unit(benchmark::kMillisecond);

// Built on the first call and shared by both permission benchmarks, so later calls pay only for
// the check that the static is ready.
const tarsk::app::CommandAuthority& authority() {
  static const tarsk::app::CommandAuthority built = tarsk::app::build_command_authority();
  return built;
}

void BM_CheckGrantedKey(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        authority().allows("plugin:window|start_dragging", "conversation-popout:6d1f0c2a"));
  }
}
BENCHMARK(BM_CheckGrantedKey);

void BM_CheckRefusedKey(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(authority().allows("plugin:window|start_dragging", "capture-overlay"));
  }
}
BENCHMARK(BM_CheckRefusedKey);

// About 6 MB of script text: repeated code with varying names and numbers,
// so that it compresses like a bundle rather than like a run of one byte.
std::string large_script() {
  // The fixed seed makes one build produce the same text on every run, so sizes and times can be
  // compared between runs.
  std::mt19937 random(7);
  std::string out;
  out.reserve(6 << 20);
  // The size is tested before each function is added, so the text ends with a whole function, at
  // or slightly above 6 << 20 = 6,291,456 bytes.
  for (int i = 0; out.size() < (6u << 20); ++i) {
    out += "export function handler_" + std::to_string(random()) +
           "(state, action) {\n"
           "  if (action.type === \"item/" +
           std::to_string(random() % 997) +
           "\") {\n"
           "    return { ...state, count: state.count + " +
           std::to_string(i) +
           " };\n"
           "  }\n  return state;\n}\n";
  }
  return out;
}

// Answers every connection with the same bytes and closes it.
class BareServer {
 public:
  // Port 0 lets the kernel choose a free port, and getsockname reads the choice back for port().
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns and waits in the backlog until accept takes it.
  explicit BareServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0)
      std::abort();
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before the shutdown, because the shutdown makes a blocked accept fail and serve()
  // then tests stop_ again. The join keeps body_ and the other members alive until the thread has
  // left.
  ~BareServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nContent-Length: " +
        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
    while (!stop_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      // The blank line that ends the headers may arrive split across reads, so the search covers
      // everything received so far.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      send_all(client, head);
      send_all(client, body_);
      ::close(client);
    }
  }
  // One write may take only part of the body, so the view shrinks by what was taken until it is
  // empty. A failed write gives up on this client.
  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each call makes its own client, so no client state carries over between rounds. A reply other
// than 200 aborts, which keeps failed requests out of the samples.
std::size_t get(std::uint16_t port, const std::string& target) {
  tarsk::platform::LoopbackHttpClient client(port, 60s);
  tarsk::platform::HttpCall call;
  call.target = target;
  auto reply = client.send(call);
  if (!reply || reply->status != 200) std::abort();
  return reply->body.size();
}

void BM_LargeScriptThroughBridgeBesideBareServer(benchmark::State& state) {
  const std::string script = large_script();
  auto packed = tarsk::platform::pack_assets(
      {{"/index.html", "<!doctype html><title>x</title>"}, {"/assets/big.js", script}}, 9);
  // The sizes have to be read here, before packed is moved into the asset table.
  std::fprintf(stderr, "6 MB script: %zu bytes, %zu compressed\n", script.size(),
               packed.contents[0].compressed.size() + packed.contents[1].compressed.size());
  tarsk::platform::BridgeOptions options;
  options.assets = tarsk::platform::EmbeddedAssetTable::from_packed(std::move(packed));
  auto bridge =
      tarsk::platform::Bridge::start(std::move(options), [](tarsk::platform::Invocation) {});
  if (!bridge) std::abort();
  BareServer bare(script);
  tarsk::bench::Samples ours;
  tarsk::bench::Samples peer;
  // Each round takes one sample per side, back to back, so a slow spell of the machine tends to
  // touch both. The benchmark's own time column covers the two requests together.
  for (auto _ : state) {
    ours.time_ms([&] { return get((*bridge)->port(), "/assets/big.js"); });
    peer.time_ms([&] { return get(bare.port(), "/assets/big.js"); });
  }
  tarsk::bench::print_side_by_side("GET 6 MB script", ours, "bare loopback server", peer, "ms");
  state.counters["ours_median_ms"] = ours.median();
  state.counters["bare_median_ms"] = peer.median();
}
// The fixed count gives 20 samples per side and spares the library its trial runs, which would
// build the script and both servers again.
BENCHMARK(BM_LargeScriptThroughBridgeBesideBareServer)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
