/*
 * Looks up the embedded file for a request path, falling back through page names, and prepares it
 * for sending. In an HTML file under a configured policy the nonce placeholders are replaced
 * first, and the same nonces then go into the policy, so that page and header agree.
 */
#include "platform/bridge_assets.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "platform/bridge_impl.hpp"
#include "platform/bridge_request.hpp"

namespace tarsk::platform::bridge_detail {

namespace {

// A nonce for one page answer: 16 random bytes, base64.
std::string new_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  base::secure_random_bytes(bytes);
  return base::base64_encode(std::span<const std::uint8_t>(bytes));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement is not scanned again. `from`
  // must not be empty: it would match at each position and the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::optional<PageAsset> find_page_asset(const EmbeddedAssetTable& assets, std::string_view policy,
                                         std::string_view path) {
  std::string key = percent_decode(path);
  std::optional<std::string> body = assets.get(key);
  if (!body) {
    // `key` is overwritten below, so each candidate is built from this copy: "/settings" leads to
    // "/settings.html", "/settings/index.html", then "/index.html".
    const std::string tried = key;
    for (std::string next : {tried + ".html", tried + "/index.html", std::string("/index.html")}) {
      base::log::debug(kBridgeTarget, "asset `{}` not found; trying `{}`", key, next);
      key = std::move(next);
      body = assets.get(key);
      if (body) break;
    }
  }
  if (!body) return std::nullopt;
  PageAsset page;
  // Taken from the key that was found, not the path asked for: "/settings" answered by
  // "/index.html" is typed as a page.
  page.content_type = std::string(asset_content_type(key));
  if (key.ends_with(".html") && !policy.empty()) {
    std::string script_nonce;
    std::string style_nonce;
    if (body->find(kScriptNoncePlaceholder) != std::string::npos) {
      script_nonce = new_nonce();
      replace_all(*body, kScriptNoncePlaceholder, script_nonce);
    }
    if (body->find(kStyleNoncePlaceholder) != std::string::npos) {
      style_nonce = new_nonce();
      replace_all(*body, kStyleNoncePlaceholder, style_nonce);
    }
    page.security_policy = page_security_policy(policy, assets, key, script_nonce, style_nonce);
  }
  page.body = std::move(*body);
  return page;
}

}  // namespace tarsk::platform::bridge_detail
