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

#include "bench/bench_program.hpp"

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

}  // namespace tarsk::bench
