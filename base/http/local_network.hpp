#pragma once

// What counts as this machine or a private network, for the fetches a model
// or a page can direct (a fetch tool, a remote image): such a target must
// not reach the services on this machine or on the local network unless the
// user allowed it.
//
// A request is kept off them by three checks together: the host is refused
// up front (`is_local_network_host`, for a clear answer), the transport
// refuses every address it is about to connect to, the first and after each
// redirect (`local_network_guard`, so a name that resolves differently at
// connect time gets no further), and no proxy is used (so the transport
// sees the real destination).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/ip_address.hpp"
#include "base/http/request.hpp"

namespace tarsk::base::http {

// Addresses of this machine and of private networks: IPv4 0.0.0.0/8,
// 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12,
// 192.168.0.0/16; IPv6 ::, ::1, fc00::/7, fe80::/10, and IPv4-mapped
// (::ffff:0:0/96) and NAT64 (64:ff9b::/96) addresses by the IPv4 address
// they carry.
bool is_local_network_address(const IpAddress& address);

// Every address a host name resolves to; empty when it does not resolve.
std::vector<IpAddress> resolve_host_addresses(const std::string& host);

// Whether a URL's host reaches this machine or a private network:
// "localhost" or a name under ".localhost" (any case), an address literal
// (brackets allowed) that is_local_network_address accepts, or a name any
// of whose addresses it accepts. A name that does not resolve is not local
// (the request then fails on its own).
bool is_local_network_host(std::string_view host);

// Whether the host of `url`, read as the transport reads it (a URL without a
// scheme is taken as http), is such a host. False for a text that is no URL
// (the request then fails on its own).
bool url_reaches_local_network(std::string_view url);

// A connect guard that refuses every address is_local_network_address
// accepts, with `refusal` as the request's error.
ConnectGuard local_network_guard(std::string refusal);

}  // namespace tarsk::base::http
