#include "core/mcp_client/http_support.hpp"

#include <nlohmann/json.hpp>

#include <stop_token>

#include "base/json/parse.hpp"
#include "base/unicode.hpp"
#include "core/url_parse.hpp"

namespace tarsk::core::mcp {
namespace {

CoreError header_error(std::string text) { return CoreError::gateway(std::move(text)); }

}  // namespace

Result<CustomHeaders> mcp_custom_headers(const std::optional<std::string>& headers_json) {
  CustomHeaders headers;
  if (!headers_json) return headers;
  std::string_view text = base::unicode::trim_white_space(*headers_json);
  if (text.empty()) return headers;
  auto parsed = base::json::parse_lenient(text);
  if (!parsed)
    return std::unexpected(
        header_error("Invalid MCP custom headers JSON: " + parsed.error().message));
  if (!parsed->is_object())
    return std::unexpected(header_error("Invalid MCP custom headers JSON: expected object"));
  for (const auto& [name, value] : parsed->items()) {
    if (!base::http::is_valid_header_name(name))
      return std::unexpected(
          header_error("Invalid MCP custom header name '" + name + "': invalid HTTP header name"));
    if (!value.is_string())
      return std::unexpected(
          header_error("Invalid MCP custom header value for '" + name + "': expected string"));
    const auto& text_value = value.get_ref<const std::string&>();
    if (!base::http::is_valid_header_value(text_value))
      return std::unexpected(header_error("Invalid MCP custom header value for '" + name +
                                          "': failed to parse header value"));
    std::string lower = base::unicode::ascii_lowercase(name);
    bool replaced = false;
    for (auto& header : headers) {
      if (header.name == lower) {
        header.value = text_value;
        replaced = true;
      }
    }
    if (!replaced) headers.push_back({std::move(lower), text_value});
  }
  return headers;
}

void apply_custom_headers(base::http::HttpRequest& request, const CustomHeaders& headers) {
  for (const auto& header : headers) request.headers.push_back(header);
}

std::string loggable_url(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    out.append(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
    std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    out.append(authority);
    rest =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  }
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

std::optional<std::string> url_origin(std::string_view url) {
  auto parsed = parse_absolute_url(url);
  if (!parsed || !parsed->host) return std::nullopt;
  std::string origin = parsed->scheme + "://" + *parsed->host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

McpResult<base::http::Response> fetch_within(base::http::HttpRequest request,
                                             const WaitLimit& limit) {
  if (limit.stop.stop_requested()) return std::unexpected(McpFailure::cancelled());
  if (limit.deadline != Clock::time_point::max()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(limit.deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::unexpected(McpFailure::timed_out());
    request.total_timeout = left;
  }
  base::http::FetchOptions options;
  options.stop = limit.stop;
  auto response = base::http::fetch(std::move(request), options);
  if (response) return std::move(*response);
  if (limit.stop.stop_requested()) return std::unexpected(McpFailure::cancelled());
  if (response.error().kind == base::http::HttpError::Kind::Timeout && limit.expired())
    return std::unexpected(McpFailure::timed_out());
  return std::unexpected(CoreError::gateway(response.error().message));
}

McpResult<base::http::ResponseHead> head_within(base::http::ResponseStream& stream,
                                                const WaitLimit& limit) {
  std::stop_callback on_stop(limit.stop, [&stream] { stream.cancel(); });
  auto head = stream.wait_head(limit.deadline);
  switch (head.kind) {
    case base::http::HeadWait::Kind::Head:
      return std::move(head.head);
    case base::http::HeadWait::Kind::TimedOut:
      return std::unexpected(McpFailure::timed_out());
    case base::http::HeadWait::Kind::Error:
      break;
  }
  if (limit.stop.stop_requested()) return std::unexpected(McpFailure::cancelled());
  return std::unexpected(CoreError::gateway(head.error.message));
}

}  // namespace tarsk::core::mcp
