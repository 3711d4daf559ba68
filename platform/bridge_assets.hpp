#pragma once

// The front-end files the bridge serves on `GET` (no token needed, since a
// browser page loads them): found by the percent-decoded path, then with
// ".html", then with "/index.html" appended, then as "/index.html" itself,
// so every client-side route of the interface gets the page. A page gets
// fresh nonces in place of its placeholders and the policy that allows
// them, its script hashes and the global ones.

#include <optional>
#include <string>
#include <string_view>

#include "platform/embedded_assets.hpp"

namespace tarsk::platform::bridge_detail {

struct PageAsset {
  std::string content_type;
  // The `Content-Security-Policy` to send; empty: none.
  std::string security_policy;
  std::string body;
};

// None when no file answers to the path. `policy`: the configured policy of
// HTML answers (empty: no policy header).
std::optional<PageAsset> find_page_asset(const EmbeddedAssetTable& assets, std::string_view policy,
                                         std::string_view path);

}  // namespace tarsk::platform::bridge_detail
