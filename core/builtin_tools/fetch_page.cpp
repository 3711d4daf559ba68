/*
 * Loads one page with a GET and returns its body as decoded text. The request is set up, opened as
 * a stream, waited on for the response head and then read piece by piece until its end. A status
 * outside 200 to 299 is a normal result holding an error output, while network trouble and an
 * abandoned wait are failures. The caller's deadline and stop apply to each wait, beside the
 * fetch's own timeout.
 */
#include "core/builtin_tools/fetch_page.hpp"

#include <algorithm>
#include <stop_token>

#include "base/http/charset.hpp"
#include "base/http/engine.hpp"
#include "base/http/local_network.hpp"
#include "base/http/status.hpp"

namespace tarsk::core::builtin_tools {
namespace {

namespace http = base::http;
using mcp::McpFailure;

CoreError gateway(std::string text) { return CoreError::gateway(std::move(text)); }

// Call only once the wait is known to be over: without a stop request it reports a timeout. A stop
// wins if both happened.
McpFailure abandoned(const mcp::WaitLimit& limit) {
  return limit.stop.stop_requested() ? McpFailure::cancelled() : McpFailure::timed_out();
}

}  // namespace

mcp::McpResult<FetchedPage> fetch_page(std::string_view url, const mcp::WaitLimit& limit,
                                       const FetchSettings& settings) {
  http::HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.headers.push_back({"User-Agent", std::string(kFetchUserAgent)});
  request.proxy = http::ProxySettings::system();
  request.total_timeout = settings.timeout;
  // Connecting may not outlast the whole fetch: a 300 ms timeout lowers a longer connect limit to
  // 300 ms.
  request.connect_timeout = std::min(request.connect_timeout, settings.timeout);
  request.max_redirects = kFetchMaxRedirects;

  auto failed_fetch = [&](std::string_view error) {
    return std::unexpected(
        McpFailure(gateway("Failed to fetch " + std::string(url) + ": " + std::string(error))));
  };
  if (!settings.reach_local_network) {
    if (http::url_reaches_local_network(url)) return failed_fetch(kLocalNetworkFetchRefusal);
    // The URL check sees only the first address, while the guard covers the connections. A proxy
    // would connect on our behalf and hide the real target from the guard, so none is used.
    request.proxy = http::ProxySettings::none();
    request.connect_guard = http::local_network_guard(std::string(kLocalNetworkFetchRefusal));
  }
  auto opened = http::open_stream(std::move(request));
  if (!opened) return failed_fetch(opened.error().message);
  http::ResponseStream& stream = *opened;
  // The caller's stop ends the transfer at once.
  std::stop_callback on_stop(limit.stop, [&] { stream.cancel(); });

  http::HeadWait head = stream.wait_head(limit.deadline);
  // The stop is tested before the kind, because a cancelled stream may report an error that would
  // otherwise pass for a failed fetch.
  if (limit.stop.stop_requested() || head.kind == http::HeadWait::Kind::TimedOut)
    return std::unexpected(abandoned(limit));
  if (head.kind == http::HeadWait::Kind::Error) return failed_fetch(head.error.message);

  const int status = head.head.status;
  if (status < 200 || status > 299) {
    const std::string reason(http::reason_phrase(status).value_or("Unknown"));
    return FetchedPage(
        mcp::McpToolOutput{"HTTP error: " + std::to_string(status) + " " + reason, true});
  }

  std::string body;
  for (;;) {
    http::StreamItem item = stream.next(limit.deadline);
    if (limit.stop.stop_requested() || item.kind == http::StreamItem::Kind::TimedOut)
      return std::unexpected(abandoned(limit));
    if (item.kind == http::StreamItem::Kind::End) break;
    if (item.kind == http::StreamItem::Kind::Error)
      return std::unexpected(
          McpFailure(gateway("Failed to read response body: " + item.error.message)));
    // Checked before appending, so body never grows past the limit. A body of exactly that size is
    // accepted.
    if (body.size() + item.data.size() > kFetchMaxBodyBytes)
      return std::unexpected(McpFailure(gateway("Failed to read response body: body exceeds " +
                                                std::to_string(kFetchMaxBodyBytes) + " bytes")));
    body += item.data;
  }
  return FetchedPage(http::decode_body_text(body, head.head.header("Content-Type")));
}

}  // namespace tarsk::core::builtin_tools
