#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::base::http {

// An IPv4 or IPv6 address in network byte order.
struct IpAddress {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  // The IPv4 address an IPv4-mapped IPv6 address (::ffff:a.b.c.d) carries.
  std::optional<IpAddress> mapped_v4() const;
  // "127.0.0.1", "::1".
  std::string text() const;

  bool operator==(const IpAddress&) const = default;
};

// An address literal in its standard text form: dotted-quad IPv4, or IPv6
// with or without the brackets a URL writes around it. None for anything
// else (host names, short or numeric IPv4 forms, zone ids).
std::optional<IpAddress> parse_ip_address(std::string_view text);

}  // namespace tarsk::base::http
