/*
 * Decides whether an address, a host or a URL leads to this machine or a private network. A URL is
 * reduced to its host, and a host that is no localhost name to its addresses. Those addresses,
 * like the ones handed to the connect guard, are judged by is_local_network_address, so the ranges
 * are defined in one place. Host names go through getaddrinfo, which can block the calling thread.
 */
#include "base/http/local_network.hpp"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/http/curl_library.hpp"
#include "base/unicode.hpp"

namespace tarsk::base::http {

bool is_local_network_address(const IpAddress& address) {
  // mapped_v4 returns a V4 address, for which it gives nothing itself, so this recursion goes one
  // level deep.
  if (auto v4 = address.mapped_v4()) return is_local_network_address(*v4);
  const auto& b = address.bytes;
  if (address.family == IpAddress::Family::V4) {
    return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 100 && (b[1] & 0xc0) == 64) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168);
  }
  bool zero_prefix = true;  // the first 15 bytes
  for (int i = 0; i < 15; ++i) zero_prefix = zero_prefix && b[i] == 0;
  if (zero_prefix && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return true;                      // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;      // fe80::/10
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(std::begin(kNat64), std::end(kNat64), b.begin())) {
    IpAddress v4;
    std::copy(b.begin() + 12, b.end(), v4.bytes.begin());
    return is_local_network_address(v4);
  }
  return false;
}

std::vector<IpAddress> resolve_host_addresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<IpAddress> addresses;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    IpAddress address;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      address.family = IpAddress::Family::V6;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  freeaddrinfo(found);
  return addresses;
}

bool is_local_network_host(std::string_view host) {
  if (host.empty()) return false;
  const std::string lower = unicode::ascii_lowercase(host);
  std::string_view name = lower;
  if (name.ends_with('.')) name.remove_suffix(1);  // the fully qualified spelling
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  if (auto literal = parse_ip_address(host)) return is_local_network_address(*literal);
  const auto addresses = resolve_host_addresses(std::string(host));
  // One local address among several is enough, since a connection may go to any of them. An empty
  // list gives false.
  return std::any_of(addresses.begin(), addresses.end(), is_local_network_address);
}

bool url_reaches_local_network(std::string_view url) {
  const std::unique_ptr<CURLU, decltype(&curl::url_cleanup)> parsed(curl::url(), curl::url_cleanup);
  if (!parsed) return false;
  if (curl::url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                    CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  char* host = nullptr;
  if (curl::url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  // The host has to be copied before curl::free releases the buffer.
  const std::string text(host);
  curl::free(host);
  return is_local_network_host(text);
}

ConnectGuard local_network_guard(std::string refusal) {
  return [refusal = std::move(refusal)](const IpAddress& address) -> std::optional<std::string> {
    if (is_local_network_address(address)) return refusal;
    return std::nullopt;
  };
}

}  // namespace tarsk::base::http
