#pragma once

// The proxy environment of external agent processes: the application's
// proxy settings turned into HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY
// (each also in lower case) in a configured agent's `env`, so that the
// agent's own HTTP stack uses the same proxy as the program.
//
// `resolve_process_proxy` (type trimmed and ASCII lower-cased):
//   - no settings or no type, or "none": nothing;
//   - "http" / "socks5": the address and port as "{scheme}://{host}:{port}"
//     (an IPv6 address bracketed) in all three proxy slots, NO_PROXY the
//     defaults "localhost,127.0.0.1,::1";
//   - "system": this platform keeps no per-user proxy store, so the
//     program's own environment is read (upper-case name first unless blank,
//     then lower case); bare endpoints get "http" (HTTP/HTTPS) or "socks5"
//     (ALL) as their scheme, and a no-proxy list gains the defaults when a
//     proxy was found;
//   - anything else is refused.
// Every URL must parse (WHATWG rules), use http, https, socks5 or socks5h
// and name a host.
//
// `apply_agent_proxy_env` writes all eight variables; when no proxy applies
// the six proxy variables are set empty and both NO_PROXY spellings to "*",
// so that the child does not pick up a proxy from the program's environment.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "acp-client/runtime/configured_agent.hpp"

namespace tarsk::acp {

struct ProcessProxySettings {
  std::optional<std::string> proxy_type;
  std::optional<std::string> proxy_address;
  std::optional<std::uint16_t> proxy_port;

  bool operator==(const ProcessProxySettings&) const = default;
};

struct ProcessProxyEnv {
  std::optional<std::string> http;
  std::optional<std::string> https;
  std::optional<std::string> all;
  std::optional<std::string> no_proxy;

  bool operator==(const ProcessProxyEnv&) const = default;
};

std::expected<ProcessProxyEnv, std::string> resolve_process_proxy(
    const std::optional<ProcessProxySettings>& settings);

std::expected<ConfiguredAgent, std::string> apply_agent_proxy_env(
    ConfiguredAgent agent, const std::optional<ProcessProxySettings>& settings);

// The entries of `list` (split at ",", trimmed, "<local>" expanded, repeats
// dropped ignoring ASCII case) followed by the missing defaults, joined by ",".
std::string merge_no_proxy(const std::optional<std::string>& list);

}  // namespace tarsk::acp
