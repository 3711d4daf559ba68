#pragma once

// WebFetch: one GET of an http or https URL (redirects followed, to http or
// https only), answered as the body decoded to text and cut at 512 KiB on a
// character boundary. A status of 400 or more is an error result naming
// the status and the URL; other schemes (file:, ftp:, …) are refused so the
// tool can read nothing but the web.

#include <chrono>
#include <cstddef>
#include <memory>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

inline constexpr std::size_t kWebFetchBodyLimit = 524288;
inline constexpr std::chrono::seconds kWebFetchTimeout{30};
inline constexpr std::size_t kWebFetchMaxRedirects = 10;

// `timeout` bounds the whole exchange, body included.
std::shared_ptr<Tool> make_web_fetch_tool(
    std::chrono::milliseconds timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(kWebFetchTimeout));

}  // namespace cadrel
