#pragma once

// What the benchmarks that drive the Node peer client
// (bench/gateway_peer_client.cjs) share: their settings from the
// environment, medians, the processes' resident memory and the machine's
// load, ports for peers, and the reading of the client's lines.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bench/bench_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::bench {

// A positive whole number from the environment, `fallback` when it is not
// set or not positive.
int env_positive(const char* name, int fallback);

// Of an even count, the mean of the middle two; 0 of none.
double median(std::vector<double> values);

// VmRSS of the process `pid` ("self" for this one) in KiB, 0 when unreadable.
long resident_kib(const std::string& pid);

// /proc/loadavg's first three figures.
std::string load_average();

// A loopback port free a moment ago, and a wait (15 s at most) until a
// peer listens on one.
std::uint16_t free_port();
bool wait_listening(std::uint16_t port);

// Reads the client's lines until its "result <json>" and gives that JSON;
// none when it ended first. Each "phase ..." line goes to `phase` (when
// given), every other line to standard error.
std::optional<std::string> client_result(
    LinePeer& client, const std::function<void(const std::string& line)>& phase = {});

// A target of the client: its name, URL and headers.
nlohmann::ordered_json peer_target(std::string name, std::string url,
                                   nlohmann::ordered_json headers);
// The client's target for a gateway's chat route on `port`, with `key`.
nlohmann::ordered_json gateway_chat_target(std::uint16_t port, const std::string& key);
// A client config with that one target, its whole answers of model "m" and
// its streams of `stream_model` ("s20-g0": 20 events at once); the rounds
// are the caller's to set.
nlohmann::ordered_json gateway_chat_config(std::uint16_t port, const std::string& key,
                                           const std::string& stream_model);

// A certificate for localhost and 127.0.0.1 that this process's HTTP
// engines trust while it lives (Node is told with NODE_EXTRA_CA_CERTS).
struct TrustedCertificate {
  TrustedCertificate();
  ~TrustedCertificate();
  TrustedCertificate(const TrustedCertificate&) = delete;
  TrustedCertificate& operator=(const TrustedCertificate&) = delete;
  testing::TempDir dir;
  std::string cert;
  std::string key;
  bool ok = false;
};

}  // namespace tarsk::bench
