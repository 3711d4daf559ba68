#pragma once

// The network half of the fetch tools: one GET per call with our own
// User-Agent, redirects and time limit, the status checked and the body
// decoded to UTF-8 text. Turning the page into text or Markdown is the
// caller's step.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "core/mcp_client/mcp_session.hpp"
#include "core/mcp_client/tool_call.hpp"

namespace tarsk::core::builtin_tools {

inline constexpr std::string_view kFetchUserAgent = "Tarsk/1.0 (Web Fetch Tool)";
inline constexpr std::size_t kFetchMaxRedirects = 5;
inline constexpr std::chrono::milliseconds kFetchTimeout{30'000};
// The most body held in memory; the tools return far less after their cut.
inline constexpr std::size_t kFetchMaxBodyBytes = 8 * 1024 * 1024;

// Why a fetch of this machine or of a private network is refused.
inline constexpr std::string_view kLocalNetworkFetchRefusal =
    "fetching this machine or a private network is not allowed";

struct FetchSettings {
  std::chrono::milliseconds timeout = kFetchTimeout;  // the whole exchange
  // Whether this machine and private networks may be reached. Never in the
  // program (a model must not reach the services on this machine through
  // the fetch tools); tests that serve pages on loopback set it.
  bool reach_local_network = false;
};

// The decoded page, or for a status outside 200 to 299 the tool's answer
// "HTTP error: {code} {reason}" (reason "Unknown" for a code without a
// standard phrase) with the error flag; the body is then not read. Gateway
// failures: "Failed to fetch {url}: {error}" (address, connection, TLS,
// time-out, too many redirects, and kLocalNetworkFetchRefusal for a URL or a
// redirect that leads to this machine or a private network) and "Failed to
// read response body: {error}". The caller's limit gives an abandoned
// failure. Unless the settings allow it, the fetch goes without a proxy,
// and every address it connects to is checked (base/http/local_network.hpp).
using FetchedPage = std::variant<std::string, mcp::McpToolOutput>;
mcp::McpResult<FetchedPage> fetch_page(std::string_view url, const mcp::WaitLimit& limit,
                                       const FetchSettings& settings = {});

}  // namespace tarsk::core::builtin_tools
