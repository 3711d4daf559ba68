/*
 * Converts IP addresses between text and the byte form that IpAddress holds, using inet_pton and
 * inet_ntop, and takes the IPv4 address out of a mapped IPv6 one.
 */
#include "base/http/ip_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace tarsk::base::http {

std::optional<IpAddress> IpAddress::mapped_v4() const {
  if (family != Family::V6) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
  IpAddress v4;
  std::memcpy(v4.bytes.data(), bytes.data() + 12, 4);
  return v4;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // INET6_ADDRSTRLEN counts the terminating null, so 45 characters is the longest text let
  // through. inet_pton needs that terminator, hence the copy.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);
  IpAddress address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  address.family = IpAddress::Family::V6;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

}  // namespace tarsk::base::http
