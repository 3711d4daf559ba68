#pragma once

// What the gateway benchmarks share: a C++ client on one keep-alive
// HTTP/1.1 connection (requests written whole, answers read by
// Content-Length or chunk by chunk), percentiles, and the process's
// resident memory and open descriptors.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

double percentile(std::vector<double> values, double p);
long rss_kib();
long open_descriptors();
// Raises the soft descriptor limit to the hard one.
void raise_descriptor_limit();

}  // namespace tarsk::bench
