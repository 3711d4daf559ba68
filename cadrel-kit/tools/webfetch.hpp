#pragma once

// WebFetch: one GET of an http or https URL (redirects followed, to http or
// https only), answered as the body decoded to text and cut at 512 KiB on a
// character boundary. A status of 400 or more is an error result naming
// the status and the URL; other schemes (file:, ftp:, …) are refused so the
// tool can read nothing but the web. Unless the call may reach this machine
// (ToolContext::local_network), a URL or redirect to this machine or a
// private network fails with kWebFetchLocalRefusal, the fetch goes without
// a proxy and every address it connects to is checked
// (base/http/local_network.hpp); otherwise the system proxy is used.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

inline constexpr std::size_t kWebFetchBodyLimit = 524288;
inline constexpr std::chrono::seconds kWebFetchTimeout{30};
inline constexpr std::size_t kWebFetchMaxRedirects = 10;
inline constexpr std::string_view kWebFetchLocalRefusal =
    "this machine and private networks are not reachable without the user's permission";

// `timeout` bounds the whole exchange, body included.
std::shared_ptr<Tool> make_web_fetch_tool(
    std::chrono::milliseconds timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(kWebFetchTimeout));

}  // namespace cadrel
