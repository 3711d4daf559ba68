// Base URLs and endpoint URLs of provider requests (declared in
// http_client.hpp).

#include <string>
#include <string_view>

#include "base/unicode.hpp"
#include "providers/http_client.hpp"

namespace tarsk::providers {

namespace {

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Text without a slash is its own last segment. A trailing slash would give an empty segment, so
// callers trim first.
std::string_view last_segment(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// "v" then a digit, at least two characters: v1, v3, v1beta.
bool is_version_segment(std::string_view segment) {
  // Only the first character after the "v" has to be a digit, which is what lets "v1beta" through;
  // a capital "V" does not count.
  return segment.size() >= 2 && segment[0] == 'v' && segment[1] >= '0' && segment[1] <= '9';
}

}  // namespace

std::string_view version_path(core::ProviderType type) {
  switch (type) {
    case core::ProviderType::glm:
      return "/v4";
    case core::ProviderType::gemini:
      return "/v1beta";
    case core::ProviderType::cohere:
      return "/v2";
    case core::ProviderType::bedrock:
      return "";
    default:
      return "/v1";
  }
}

std::string provider_base_url(std::string_view api_host, core::ProviderType type) {
  std::string_view base = trim_trailing_slashes(api_host);
  if (!base.empty() && base.back() == '!') {
    base.remove_suffix(1);
    return std::string(trim_trailing_slashes(base));
  }
  if (is_version_segment(last_segment(base))) return std::string(base);
  // An empty host comes out as the version path alone, such as "/v1"; vendor_default_base_url
  // tells that case by its leading slash.
  std::string url(base);
  url += version_path(type);
  return url;
}

std::string join_endpoint_url(std::string_view base,
                              const std::optional<std::string>& override_path,
                              std::string_view default_path) {
  const std::string_view trimmed = trim_trailing_slashes(base);
  std::string url(trimmed);
  if (!override_path || override_path->empty()) {
    url += default_path;
    return url;
  }
  std::string_view path = *override_path;
  if (path.back() == '!') {
    path.remove_suffix(1);
    // A lone "!" leaves an empty path, which gives the base plus one slash.
    if (path.empty() || path.front() != '/') url += '/';
    url += path;
    return url;
  }
  std::string full_path;
  if (path.front() != '/') full_path += '/';
  full_path += path;
  const std::string_view segment = last_segment(trimmed);
  if (is_version_segment(segment)) {
    const std::string prefix = "/" + std::string(segment);
    if (full_path.starts_with(prefix)) {
      url += std::string_view(full_path).substr(prefix.size());
      return url;
    }
  }
  url += full_path;
  return url;
}

std::string models_endpoint_url(std::string_view base) {
  std::string url(trim_trailing_slashes(base));
  url += "/models";
  return url;
}

std::string_view vendor_builtin_base_url(OpenAiVendor vendor) {
  switch (vendor) {
    case OpenAiVendor::OpenAi:
      return "https://api.openai.com/v1";
    case OpenAiVendor::Custom:
      return "";
    case OpenAiVendor::DeepSeek:
      return "https://api.deepseek.com/v1";
    case OpenAiVendor::Xai:
      return "https://api.x.ai/v1";
    case OpenAiVendor::Glm:
      return "https://open.bigmodel.cn/api/paas/v4";
    case OpenAiVendor::SiliconFlow:
      return "https://api.siliconflow.cn/v1";
  }
  return "";
}

core::Result<std::string> vendor_default_base_url(OpenAiVendor vendor,
                                                  const ProviderRequestContext& ctx) {
  if (vendor == OpenAiVendor::Custom) {
    // A custom endpoint has no default: falling back to another vendor's
    // base would hand the user's key to that vendor. A bare version path is
    // what an empty API host turns into.
    const std::string_view base =
        ctx.base_url ? base::unicode::trim_white_space(*ctx.base_url) : std::string_view();
    if (base.empty() || base.front() == '/') {
      return std::unexpected(core::CoreError::validation("Base URL is required"));
    }
    return *ctx.base_url;
  }
  // For the other vendors a base URL that is set replaces the built-in one.
  if (ctx.base_url) return *ctx.base_url;
  return std::string(vendor_builtin_base_url(vendor));
}

core::Result<std::string> chat_completions_url(OpenAiVendor vendor,
                                               const ProviderRequestContext& ctx) {
  auto base = vendor_default_base_url(vendor, ctx);
  if (!base) return base;
  return join_endpoint_url(*base, ctx.api_path, "/chat/completions");
}

}  // namespace tarsk::providers
