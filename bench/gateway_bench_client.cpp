#include "bench/gateway_bench_client.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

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
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

GatewayClient::~GatewayClient() { ::close(fd_); }

void GatewayClient::send_request(std::string_view path, std::string_view key, std::string_view body) {
  std::string request = "POST ";
  request += path;
  request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ";
  request += key;
  request += "\r\nContent-Type: application/json\r\nContent-Length: ";
  request += std::to_string(body.size());
  request += "\r\n\r\n";
  request += body;
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::abort();
  }
}

std::string GatewayClient::read_head() {
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
  std::string head = buffer_.substr(0, head_end);
  buffer_.erase(0, head_end + 4);
  if (head.find(" 200 ") == std::string::npos) std::abort();
  std::transform(head.begin(), head.end(), head.begin(), ::tolower);
  return head;
}

GatewayClient::Timing GatewayClient::call(std::string_view path, std::string_view key,
                                          std::string_view body) {
  const auto start = Clock::now();
  send_request(path, key, body);
  Timing timing;
  const std::string head = read_head();
  const std::size_t length_at = head.find("content-length: ");
  if (length_at != std::string::npos) {
    const std::size_t length = std::stoul(head.substr(length_at + 16));
    while (buffer_.size() < length) fill();
    buffer_.erase(0, length);
  } else {
    for (;;) {  // chunked
      std::size_t line_end;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos) fill();
      const std::size_t size = std::stoul(buffer_.substr(0, line_end), nullptr, 16);
      while (buffer_.size() < line_end + 2 + size + 2) fill();
      if (timing.first_byte_ms == 0 && size > 0) timing.first_byte_ms = ms_since(start);
      buffer_.erase(0, line_end + 2 + size + 2);
      if (size == 0) break;
    }
  }
  timing.total_ms = ms_since(start);
  return timing;
}

void GatewayClient::open_stream(std::string_view path, std::string_view key, std::string_view body) {
  send_request(path, key, body);
  (void)read_head();
}

void GatewayClient::fill() {
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) std::abort();
  buffer_.append(chunk, static_cast<std::size_t>(n));
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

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

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace tarsk::bench
