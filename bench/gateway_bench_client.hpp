#pragma once

// What the gateway benchmarks share: a C++ client on one keep-alive
// HTTP/1.1 connection (requests written whole, answers read by
// Content-Length or chunk by chunk), percentiles, and the process's
// resident memory and open descriptors.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace tarsk::bench {

class GatewayClient {
 public:
  explicit GatewayClient(std::uint16_t port);
  ~GatewayClient();
  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;

  struct Timing {
    double total_ms = 0;
    double first_byte_ms = 0;  // the first body bytes of a chunked answer
  };

  // POSTs `body` to `path` with "Authorization: Bearer `key`" and reads the
  // whole answer (aborts unless it is a 200).
  Timing call(std::string_view path, std::string_view key, std::string_view body);

  // Only sends the request and reads the answer's head (a stream left open).
  void open_stream(std::string_view path, std::string_view key, std::string_view body);

 private:
  void send_request(std::string_view path, std::string_view key, std::string_view body);
  std::string read_head();
  void fill();

  int fd_ = -1;
  std::string buffer_;
};

// One way to the upstream: its port and the key its requests carry.
struct BenchWay {
  std::uint16_t port = 0;
  std::string key;
};

// Whole answers at concurrency 1, direct and through in interleaved
// rounds (20 warm-up calls each, then 10 rounds of 30): p50 and p99.
struct LatencyFigures {
  double direct_p50 = 0, direct_p99 = 0, gateway_p50 = 0, gateway_p99 = 0;
};
LatencyFigures whole_latency(const BenchWay& direct, const BenchWay& through, std::string_view path,
                             std::string_view body);

// 64 clients, one stream each, all at once, in 5 interleaved rounds each
// way: the medians of streams per second and of the rounds' median time to
// first byte.
struct StreamFigures {
  double direct_rate = 0, gateway_rate = 0, direct_first_byte_ms = 0, gateway_first_byte_ms = 0;
};
StreamFigures concurrent_streams(const BenchWay& direct, const BenchWay& through,
                                 std::string_view path, std::string_view body);

// Rounds of 100 calls (whole and streamed in turn) for `seconds`: the
// resident memory after the first round and after the last.
struct SoakFigures {
  long first_rss_kib = 0, last_rss_kib = 0;
  int requests = 0;
  std::vector<long> rss_every_2000_kib;   // after every 20th round
  std::vector<long> heap_every_2000_kib;  // the allocator's bytes in use, likewise
};
SoakFigures soak(const BenchWay& way, std::string_view path, std::string_view whole,
                 std::string_view streamed, int seconds);
// TARSK_GATEWAY_SOAK_SECONDS, 20 by default.
int soak_seconds();

// The figures as the benchmark's counters and one printed line, `label`
// first.
void report(benchmark::State& state, std::string_view label, const LatencyFigures& f);
void report(benchmark::State& state, std::string_view label, int gap_ms, const StreamFigures& f);
void report(benchmark::State& state, std::string_view label, int seconds, const SoakFigures& f);

// The three cases over a `Setup` holding `upstream` (a fake server),
// `db` (a keyed database) and `gateway` (a test gateway); `body(model,
// stream)` makes a request ("m", or "m-20" for chunks 20 ms apart);
// `direct_key` is what the upstream is sent when called directly.
template <class Setup, class Body>
void whole_latency_case(benchmark::State& state, std::string_view path, std::string_view direct_key,
                        Body body) {
  base::log::set_threshold(base::log::Level::Error);
  Setup setup;
  const BenchWay direct{setup.upstream.port(), std::string(direct_key)};
  const BenchWay through{setup.gateway->port(), setup.db.key()};
  LatencyFigures f;
  for (auto _ : state) f = whole_latency(direct, through, path, body("m", false));
  report(state, path, f);
}

template <class Setup, class Body>
void streams_case(benchmark::State& state, std::string_view path, std::string_view direct_key,
                  Body body) {
  base::log::set_threshold(base::log::Level::Error);
  Setup setup;
  const BenchWay direct{setup.upstream.port(), std::string(direct_key)};
  const BenchWay through{setup.gateway->port(), setup.db.key()};
  const bool spaced = state.range(0) == 20;
  const std::string request = body(spaced ? "m-20" : "m", true);
  StreamFigures f;
  for (auto _ : state) f = concurrent_streams(direct, through, path, request);
  report(state, path, spaced ? 20 : 0, f);
}

template <class Setup, class Body>
void soak_case(benchmark::State& state, std::string_view path, Body body) {
  base::log::set_threshold(base::log::Level::Error);
  const int seconds = soak_seconds();
  Setup setup;
  const BenchWay through{setup.gateway->port(), setup.db.key()};
  SoakFigures f;
  for (auto _ : state) f = soak(through, path, body("m", false), body("m", true), seconds);
  report(state, path, seconds, f);
}

double percentile(std::vector<double> values, double p);
long rss_kib();
long open_descriptors();
// Raises the soft descriptor limit to the hard one.
void raise_descriptor_limit();

}  // namespace tarsk::bench
