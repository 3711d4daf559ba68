/*
 * Drives an HTTP endpoint on the loopback address over blocking sockets and turns the timings into
 * figures. Each client keeps received bytes in one buffer, from which the head and then the body
 * are cut, so a call has to consume its answer exactly before the next one starts. The latency and
 * stream measurements alternate between the direct way and the way through the gateway, then
 * reduce their samples with the same percentile function. The soak repeats calls on one connection
 * and samples the memory of the whole process. Connection and protocol failures abort, so they
 * never enter the figures.
 */
#include "bench/gateway_bench_client.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

namespace tarsk::bench {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

GatewayClient::GatewayClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  // Sends small segments at once instead of holding them back until earlier data is acknowledged,
  // which would add delay to the latencies.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

GatewayClient::~GatewayClient() { ::close(fd_); }

// Head and body leave in one send, and a short count aborts instead of being resumed. MSG_NOSIGNAL
// turns a connection closed by the peer into an error return, which also aborts, rather than a
// SIGPIPE.
void GatewayClient::send_request(std::string_view path, std::string_view key,
                                 std::string_view body) {
  std::string request = "POST ";
  request += path;
  request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ";
  request += key;
  request += "\r\nContent-Type: application/json\r\nContent-Length: ";
  request += std::to_string(body.size());
  request += "\r\n\r\n";
  request += body;
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    std::abort();
  }
}

std::string GatewayClient::read_head() {
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
  std::string head = buffer_.substr(0, head_end);
  // Drops the head and its 4 byte terminator. Body bytes that arrived in the same read stay in the
  // buffer for the caller.
  buffer_.erase(0, head_end + 4);
  if (head.find(" 200 ") == std::string::npos) std::abort();
  // Header names are case insensitive, so the head is lowered for the search in call.
  std::transform(head.begin(), head.end(), head.begin(), ::tolower);
  return head;
}

// The clock starts before the request is built and stops once the whole answer is buffered.
// first_byte_ms stays 0 for an answer with a Content-Length.
GatewayClient::Timing GatewayClient::call(std::string_view path, std::string_view key,
                                          std::string_view body) {
  const auto start = Clock::now();
  send_request(path, key, body);
  Timing timing;
  const std::string head = read_head();
  const std::size_t length_at = head.find("content-length: ");
  if (length_at != std::string::npos) {
    // 16 is the length of "content-length: "; the number parsing stops at the end of the header
    // line.
    const std::size_t length = std::stoul(head.substr(length_at + 16));
    while (buffer_.size() < length) fill();
    buffer_.erase(0, length);
  } else {
    for (;;) {  // chunked
      std::size_t line_end;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos) fill();
      // The size line is hexadecimal. For "1a" line_end is 2 and size is 26, so the chunk takes 2
      // + 2 + 26 + 2 = 32 bytes with both line ends.
      const std::size_t size = std::stoul(buffer_.substr(0, line_end), nullptr, 16);
      while (buffer_.size() < line_end + 2 + size + 2) fill();
      // Taken once the first chunk with data is completely buffered; the zero test keeps later
      // chunks from overwriting it.
      if (timing.first_byte_ms == 0 && size > 0) timing.first_byte_ms = ms_since(start);
      buffer_.erase(0, line_end + 2 + size + 2);
      // The closing chunk is erased before leaving, so the next answer starts at the front of the
      // buffer. Trailer fields after it are not read.
      if (size == 0) break;
    }
  }
  timing.total_ms = ms_since(start);
  return timing;
}

// The body stays unread, so this client cannot make another call afterwards: the next head would
// be looked for in the stream's remaining bytes.
void GatewayClient::open_stream(std::string_view path, std::string_view key,
                                std::string_view body) {
  send_request(path, key, body);
  (void)read_head();
}

// Blocks until some bytes arrive. A closed connection (0) aborts like an error, since callers come
// here only when they need more.
void GatewayClient::fill() {
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) std::abort();
  buffer_.append(chunk, static_cast<std::size_t>(n));
}

LatencyFigures whole_latency(const BenchWay& direct, const BenchWay& through, std::string_view path,
                             std::string_view body) {
  GatewayClient direct_client(direct.port);
  GatewayClient gateway_client(through.port);
  // Warms up both connections; these timings are discarded.
  for (int warm = 0; warm < 20; ++warm) {
    direct_client.call(path, direct.key, body);
    gateway_client.call(path, through.key, body);
  }
  std::vector<double> direct_ms, gateway_ms;
  // Gives 300 samples per way. Short alternating rounds spread slow drift of the machine over
  // both.
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 30; ++i)
      direct_ms.push_back(direct_client.call(path, direct.key, body).total_ms);
    for (int i = 0; i < 30; ++i)
      gateway_ms.push_back(gateway_client.call(path, through.key, body).total_ms);
  }
  return {percentile(direct_ms, 0.5), percentile(direct_ms, 0.99), percentile(gateway_ms, 0.5),
          percentile(gateway_ms, 0.99)};
}

namespace {

// One round: streams per second and the median time to first byte.
std::pair<double, double> stream_round(const BenchWay& way, std::string_view path,
                                       std::string_view body) {
  constexpr int kClients = 64;
  std::vector<double> first_byte(kClients);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // slot of first_byte, so no lock is needed.
    threads.emplace_back([&, i] {
      GatewayClient client(way.port);
      // Reported after connecting, so connection setup stays out of the measured time.
      ++ready;
      while (!go.load()) std::this_thread::yield();
      first_byte[static_cast<std::size_t>(i)] = client.call(path, way.key, body).first_byte_ms;
    });
  }
  while (ready.load() < kClients) std::this_thread::yield();
  const auto start = Clock::now();
  // Set after the start time is taken, so no stream can begin before the clock.
  go = true;
  for (auto& thread : threads) thread.join();
  // Joining waits for the slowest stream, which therefore sets the rate: 64 streams in 2 s give 32
  // per second.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {kClients / seconds, percentile(first_byte, 0.5)};
}

}  // namespace

// With 5 rounds the median is the third smallest value, so one disturbed round cannot set a
// figure.
StreamFigures concurrent_streams(const BenchWay& direct, const BenchWay& through,
                                 std::string_view path, std::string_view body) {
  std::vector<double> direct_rate, gateway_rate, direct_first, gateway_first;
  for (int round = 0; round < 5; ++round) {
    const auto [dr, df] = stream_round(direct, path, body);
    const auto [gr, gf] = stream_round(through, path, body);
    direct_rate.push_back(dr);
    gateway_rate.push_back(gr);
    direct_first.push_back(df);
    gateway_first.push_back(gf);
  }
  return {percentile(direct_rate, 0.5), percentile(gateway_rate, 0.5),
          percentile(direct_first, 0.5), percentile(gateway_first, 0.5)};
}

SoakFigures soak(const BenchWay& way, std::string_view path, std::string_view whole,
                 std::string_view streamed, int seconds) {
  SoakFigures figures;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  GatewayClient client(way.port);
  int rounds = 0;
  // The body runs before the time check, so even 0 seconds gives one full round and a first memory
  // figure.
  do {
    // Even calls are streamed and odd ones whole, 50 of each per round.
    for (int i = 0; i < 100; ++i) client.call(path, way.key, i % 2 ? whole : streamed);
    ++rounds;
    figures.last_rss_kib = rss_kib();
    if (rounds == 1) figures.first_rss_kib = figures.last_rss_kib;
    if (rounds % 20 == 0) {
      figures.rss_every_2000_kib.push_back(figures.last_rss_kib);
      figures.heap_every_2000_kib.push_back(static_cast<long>(mallinfo2().uordblks / 1024));
    }
  } while (Clock::now() < end);
  figures.requests = rounds * 100;
  return figures;
}

// Text that is not a number becomes 0, which makes soak stop after one round.
int soak_seconds() {
  const char* configured = std::getenv("TARSK_GATEWAY_SOAK_SECONDS");
  return configured ? std::atoi(configured) : 20;
}

void report(benchmark::State& state, std::string_view label, const LatencyFigures& f) {
  state.counters["direct_p50_ms"] = f.direct_p50;
  state.counters["direct_p99_ms"] = f.direct_p99;
  state.counters["gateway_p50_ms"] = f.gateway_p50;
  state.counters["gateway_p99_ms"] = f.gateway_p99;
  // A difference between two percentiles, not a percentile of differences between paired calls.
  state.counters["added_p50_ms"] = f.gateway_p50 - f.direct_p50;
  state.counters["added_p99_ms"] = f.gateway_p99 - f.direct_p99;
  std::printf(
      "%.*s whole answers, concurrency 1: direct p50 %.3f p99 %.3f ms; gateway p50 %.3f p99 %.3f "
      "ms; "
      "added p50 %.3f p99 %.3f ms\n",
      static_cast<int>(label.size()), label.data(), f.direct_p50, f.direct_p99, f.gateway_p50,
      f.gateway_p99, f.gateway_p50 - f.direct_p50, f.gateway_p99 - f.direct_p99);
}

void report(benchmark::State& state, std::string_view label, int gap_ms, const StreamFigures& f) {
  state.counters["direct_streams_per_s"] = f.direct_rate;
  state.counters["gateway_streams_per_s"] = f.gateway_rate;
  // 1 means no loss of throughput: 200 streams per second direct and 190 through the gateway give
  // 0.95.
  state.counters["throughput_ratio"] = f.gateway_rate / f.direct_rate;
  state.counters["added_first_byte_ms"] = f.gateway_first_byte_ms - f.direct_first_byte_ms;
  std::printf(
      "%.*s 64 streams of 50 chunks, %d ms apart: direct %.1f streams/s, gateway %.1f streams/s "
      "(ratio %.3f); time to first byte direct %.3f ms, gateway %.3f ms (added %.3f ms)\n",
      static_cast<int>(label.size()), label.data(), gap_ms, f.direct_rate, f.gateway_rate,
      f.gateway_rate / f.direct_rate, f.direct_first_byte_ms, f.gateway_first_byte_ms,
      f.gateway_first_byte_ms - f.direct_first_byte_ms);
}

void report(benchmark::State& state, std::string_view label, int seconds, const SoakFigures& f) {
  state.counters["rss_first_round_kib"] = static_cast<double>(f.first_rss_kib);
  state.counters["rss_last_round_kib"] = static_cast<double>(f.last_rss_kib);
  state.counters["requests"] = f.requests;
  std::printf(
      "%.*s soak %d s, %d requests: RSS after the first round %ld KiB, after the last %ld KiB\n",
      static_cast<int>(label.size()), label.data(), seconds, f.requests, f.first_rss_kib,
      f.last_rss_kib);
  std::printf("  RSS every 2000 requests (KiB):");
  for (long kib : f.rss_every_2000_kib) std::printf(" %ld", kib);
  std::printf("\n  heap in use every 2000 requests (KiB):");
  for (long kib : f.heap_every_2000_kib) std::printf(" %ld", kib);
  std::printf("\n");
}

// Takes a copy, so sorting leaves the caller's samples in order. The index is p times the count,
// rounded down and capped at the last element: for 300 values 0.5 picks index 150 and 0.99 picks
// 297. No interpolation is done, and an empty list gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the 6 characters of the label; atol passes over the blanks and stops at the unit.
    // Without such a line the result is 0.
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Entries starting with a dot are not descriptors. If the folder cannot be opened, the result is
// -1.
long open_descriptors() {
  long count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count - 1;  // the folder's own
}

// Raising the soft limit up to the hard one needs no extra privilege. It applies to the whole
// process and is not restored.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace tarsk::bench
