/*
 * Turns the proxy settings into checked proxy values and writes them into an agent's environment.
 * apply_agent_proxy_env asks resolve_process_proxy, which branches on the type: a static address
 * becomes one URL shared by the three proxy slots, while the system type reads environment
 * variables and passes them through finalize_process_proxy. Both branches check URLs with
 * validate_proxy_url and fill the no-proxy list with merge_no_proxy. Errors travel up as text in
 * std::expected and gain the agent's id at the top. No state is kept between calls.
 */
#include "acp-client/config/process_proxy.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>

#include "acp-client/config/agents_file.hpp"
#include "base/unicode.hpp"
#include "core/url_parse.hpp"

namespace tarsk::acp {
namespace {

// Serves twice in merge_no_proxy: as the expansion of "<local>" and as the entries appended at the
// end. The order here is the order in the output.
constexpr std::array<std::string_view, 3> kDefaultBypass = {"localhost", "127.0.0.1", "::1"};
// Wider than the setting's types: https and socks5h can only arrive through the environment,
// because resolve_process_proxy passes just "http" or "socks5" to the static branch.
constexpr std::array<std::string_view, 4> kProxySchemes = {"http", "https", "socks5", "socks5h"};

using Text = std::expected<std::optional<std::string>, std::string>;

std::expected<void, std::string> validate_proxy_url(const std::string& url) {
  auto parsed = core::parse_url_or_reason(url);
  if (!parsed) return std::unexpected(fmt::format("invalid ACP proxy URL: {}", parsed.error()));
  if (std::find(kProxySchemes.begin(), kProxySchemes.end(), parsed->scheme) ==
      kProxySchemes.end()) {
    return std::unexpected(fmt::format("unsupported ACP proxy URL scheme `{}`", parsed->scheme));
  }
  if (!parsed->host || parsed->host->empty()) {
    return std::unexpected(std::string("ACP proxy URL must include a host"));
  }
  return {};
}

// The result has three outcomes: no value for an unset or blank endpoint, a URL, or an error text.
// The URL keeps the trimmed input as written; the parser is used for checking, not for rewriting.
Text normalize_proxy_endpoint(const std::optional<std::string>& value,
                              std::string_view default_scheme) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = base::unicode::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  std::string url = trimmed.find("://") != std::string_view::npos
                        ? std::string(trimmed)
                        : fmt::format("{}://{}", default_scheme, trimmed);
  if (auto valid = validate_proxy_url(url); !valid) return std::unexpected(valid.error());
  return url;
}

// Refuses characters that would change how the finished URL is read: '/', '?' and '#' end the host
// part, and '@' would turn the text before it into user info. A colon passes, because IPv6
// addresses need it.
bool invalid_address_character(char32_t c) {
  return base::unicode::is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '/' ||
         c == '@' || c == '?' || c == '#';
}

std::expected<ProcessProxyEnv, std::string> static_process_proxy(
    const ProcessProxySettings& settings, std::string_view scheme) {
  const std::string_view address =
      settings.proxy_address ? base::unicode::trim_white_space(*settings.proxy_address) : "";
  if (address.empty()) {
    return std::unexpected(fmt::format("ACP {} proxy address is required", scheme));
  }
  // Zero counts as missing, so an absent port and port 0 give the same error.
  if (!settings.proxy_port || *settings.proxy_port == 0) {
    return std::unexpected(fmt::format("ACP {} proxy port is required", scheme));
  }
  if (address.find("://") != std::string_view::npos) {
    return std::unexpected(std::string("ACP proxy address must not include a URL scheme"));
  }
  // Steps by code point, not by byte, so that multi-byte white space such as U+00A0 is recognised;
  // malformed UTF-8 is refused with the same message.
  for (std::size_t pos = 0; pos < address.size();) {
    const base::unicode::Decoded decoded = base::unicode::decode_utf8(address, pos);
    if (!decoded.valid() || invalid_address_character(decoded.code_point)) {
      return std::unexpected(std::string("ACP proxy address contains invalid URL characters"));
    }
    pos += decoded.length;
  }
  std::string host(address);
  // A bare IPv6 address gets brackets so that its colons are not taken for the port separator:
  // "::1" with port 1080 gives "[::1]:1080". Names and IPv4 addresses fail inet_pton for AF_INET6
  // and stay as they are.
  if (!(host.starts_with('[') && host.ends_with(']'))) {
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, host.c_str(), &parsed) == 1) host = "[" + host + "]";
  }
  std::string url = fmt::format("{}://{}:{}", scheme, host, *settings.proxy_port);
  if (auto valid = validate_proxy_url(url); !valid) return std::unexpected(valid.error());
  return ProcessProxyEnv{url, url, url, merge_no_proxy(std::nullopt)};
}

std::expected<ProcessProxyEnv, std::string> finalize_process_proxy(ProcessProxyEnv values) {
  ProcessProxyEnv out;
  // The default scheme describes the link to the proxy, not the traffic sent through it, so the
  // https slot also falls back to "http". The first bad endpoint ends the loop with its error.
  for (auto [slot, scheme, target] :
       {std::tuple{&values.http, "http", &out.http}, std::tuple{&values.https, "http", &out.https},
        std::tuple{&values.all, "socks5", &out.all}}) {
    auto normalized = normalize_proxy_endpoint(*slot, scheme);
    if (!normalized) return std::unexpected(std::move(normalized).error());
    *target = std::move(*normalized);
  }
  if (values.no_proxy) {
    const std::string_view trimmed = base::unicode::trim_white_space(*values.no_proxy);
    if (!trimmed.empty()) out.no_proxy = std::string(trimmed);
  }
  // Without a proxy the list is passed on trimmed but without the defaults; they are added only
  // when there is something to bypass.
  if (out.http || out.https || out.all) out.no_proxy = merge_no_proxy(out.no_proxy);
  return out;
}

// One variable of the program's environment: unset gives none; set but not
// UTF-8 fails.
Text environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  if (!base::unicode::validate_utf8(value)) {
    return std::unexpected(fmt::format("system proxy environment `{}` is not valid UTF-8", name));
  }
  return std::string(value);
}

std::expected<ProcessProxyEnv, std::string> proxy_from_environment() {
  // The order must match the members of ProcessProxyEnv, because the values found are passed on by
  // index.
  constexpr std::array<std::pair<const char*, const char*>, 4> kPairs = {{
      {"HTTP_PROXY", "http_proxy"},
      {"HTTPS_PROXY", "https_proxy"},
      {"ALL_PROXY", "all_proxy"},
      {"NO_PROXY", "no_proxy"},
  }};
  std::array<std::optional<std::string>, 4> found;
  for (std::size_t i = 0; i < kPairs.size(); ++i) {
    auto upper = environment_value(kPairs[i].first);
    if (!upper) return std::unexpected(std::move(upper).error());
    // A non-blank upper-case value wins and the lower-case name is then not read at all. A blank
    // one counts as unset, but one that is not UTF-8 has already failed above.
    if (*upper && !base::unicode::trim_white_space(**upper).empty()) {
      found[i] = std::move(*upper);
      continue;
    }
    auto lower = environment_value(kPairs[i].second);
    if (!lower) return std::unexpected(std::move(lower).error());
    found[i] = std::move(*lower);
  }
  return finalize_process_proxy(ProcessProxyEnv{found[0], found[1], found[2], found[3]});
}

// This platform keeps no per-user proxy configuration: the query's "nothing
// stored" answer, after which the environment is read.
std::expected<ProcessProxyEnv, std::string> system_process_proxy() {
  return proxy_from_environment();
}

}  // namespace

std::string merge_no_proxy(const std::optional<std::string>& list) {
  std::vector<std::string> kept;
  // Keeps the first spelling of an entry; the linear search preserves the input order that a set
  // would lose.
  const auto keep = [&kept](std::string_view entry) {
    for (const auto& existing : kept) {
      if (base::unicode::equals_ignoring_ascii_case(existing, entry)) return;
    }
    kept.emplace_back(entry);
  };
  if (list) {
    std::string_view rest = *list;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view entry = base::unicode::trim_white_space(rest.substr(0, comma));
      if (base::unicode::equals_ignoring_ascii_case(entry, "<local>")) {
        for (const auto bypass : kDefaultBypass) keep(bypass);
      } else if (!entry.empty()) {
        keep(entry);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (const auto bypass : kDefaultBypass) keep(bypass);
  std::string out;
  for (const auto& entry : kept) {
    if (!out.empty()) out += ',';
    out += entry;
  }
  return out;
}

std::expected<ProcessProxyEnv, std::string> resolve_process_proxy(
    const std::optional<ProcessProxySettings>& settings) {
  // A missing type means no proxy even when an address and a port are set.
  if (!settings || !settings->proxy_type) return ProcessProxyEnv{};
  const std::string type =
      base::unicode::ascii_lowercase(base::unicode::trim_white_space(*settings->proxy_type));
  if (type == "none") return ProcessProxyEnv{};
  if (type == "http") return static_process_proxy(*settings, "http");
  if (type == "socks5") return static_process_proxy(*settings, "socks5");
  if (type == "system") return system_process_proxy();
  return std::unexpected(fmt::format("unsupported ACP process proxy type `{}`", type));
}

std::expected<ConfiguredAgent, std::string> apply_agent_proxy_env(
    ConfiguredAgent agent, const std::optional<ProcessProxySettings>& settings) {
  const std::string id = agent.id;
  const auto failed = [&id](std::string_view error) {
    return std::unexpected(
        fmt::format("failed to configure proxy for ACP agent `{}`: {}", id, error));
  };
  auto proxy = resolve_process_proxy(settings);
  if (!proxy) return failed(proxy.error());
  // A no-proxy list alone does not count as a proxy: a system result holding just "internal.test"
  // also takes this branch, and the agent gets "*" in its place.
  if (!proxy->http && !proxy->https && !proxy->all) {
    merge_agent_env(agent.env, "HTTP_PROXY", "http_proxy", "");
    merge_agent_env(agent.env, "HTTPS_PROXY", "https_proxy", "");
    merge_agent_env(agent.env, "ALL_PROXY", "all_proxy", "");
    merge_agent_env(agent.env, "NO_PROXY", "no_proxy", "*");
  } else {
    merge_agent_env(agent.env, "HTTP_PROXY", "http_proxy", proxy->http.value_or(""));
    merge_agent_env(agent.env, "HTTPS_PROXY", "https_proxy", proxy->https.value_or(""));
    merge_agent_env(agent.env, "ALL_PROXY", "all_proxy", proxy->all.value_or(""));
    merge_agent_env(agent.env, "NO_PROXY", "no_proxy", proxy->no_proxy.value_or(""));
  }
  // Runs for every proxy type, "none" included, so an agent that is itself invalid is refused here
  // with the same error prefix.
  if (auto valid = validate_configured_agent(agent); !valid) return failed(valid.error());
  return agent;
}

}  // namespace tarsk::acp
