/*
 * Fetches a web page for a tool call, following redirects itself so that each target passes the
 * same checks before a connection is opened. One deadline, set before the first request, covers
 * redirects, heads and body. The body is collected up to a raw cap, decoded to text and then cut
 * to the answer's limit. Transport failures and refusals come back as a ToolError, whereas an HTTP
 * status of 400 or more is an error result.
 */
#include "cadrel-kit/tools/webfetch.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "base/http/charset.hpp"
#include "base/http/engine.hpp"
#include "base/http/local_network.hpp"
#include "base/http/url.hpp"
#include "base/unicode.hpp"
#include "cadrel-kit/tools/tool_support.hpp"

namespace cadrel {

namespace {

namespace http = tarsk::base::http;
namespace unicode = tarsk::base::unicode;

// Added after the cut, so a truncated answer is longer than kWebFetchBodyLimit by this notice.
constexpr std::string_view kTruncationNotice = "\n... (response truncated at 512KB)";
// Raw bytes read at most: enough for more than the limit in text whatever
// the charset (up to four bytes per character).
constexpr std::size_t kRawReadCap = 4 * kWebFetchBodyLimit + 16;

// The URL's scheme when it starts with one ("file" of "file:///etc"), else none.
std::optional<std::string> scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  return std::string(scheme);
}

// None when the URL may be fetched; else the refusal.
std::optional<std::string> refused_scheme(std::string_view url) {
  auto scheme = scheme_of(url);
  // A URL without a scheme is not refused here; it goes on to the later steps.
  if (!scheme) return std::nullopt;
  const std::string lower = unicode::ascii_lowercase(*scheme);
  if (lower == "http" || lower == "https") return std::nullopt;
  // Quotes the scheme as it was written, so "FILE:" is reported as 'FILE'.
  return "unsupported URL scheme '" + *scheme + "'";
}

bool is_redirect(int status) {
  // Other 3xx statuses, such as 304, are handled as ordinary answers.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The body as text: a byte-order mark names the encoding (and is dropped),
// else the Content-Type's charset, else UTF-8.
std::string body_text(std::string_view body, std::optional<std::string_view> content_type) {
  // The mark is tested before the header is used, so it wins over a Content-Type that names
  // another charset.
  if (body.starts_with("\xEF\xBB\xBF")) return http::decode_body_text(body.substr(3), std::nullopt);
  if (body.starts_with("\xFF\xFE"))
    return http::decode_body_text(body.substr(2), "text/plain; charset=UTF-16LE");
  if (body.starts_with("\xFE\xFF"))
    return http::decode_body_text(body.substr(2), "text/plain; charset=UTF-16BE");
  return http::decode_body_text(body, content_type);
}

class WebFetch final : public FixedTool {
 public:
  explicit WebFetch(std::chrono::milliseconds timeout)
      : FixedTool("WebFetch",
                  "Fetches content from a URL. Returns the response body with a 512KB size limit.",
                  true, true,
                  object_schema({{"url", parameter("string", "The URL to fetch")},
                                 {"headers", parameter("object", "Optional HTTP headers")}},
                                {"url"})),
        timeout_(timeout) {}

  ToolOutcome call(const Json& input, const ToolContext& context) const override {
    auto url = string_field(input, "url");
    if (!url) return std::unexpected(ToolError::invalid_input("Missing 'url' field"));
    std::vector<http::Header> headers;
    // Calling find is valid because string_field has already succeeded, which needs an object.
    // Headers of another shape, and values that are not strings, are dropped without an error.
    if (auto it = input.find("headers"); it != input.end() && it->is_object()) {
      for (const auto& [name, value] : it->items())
        if (value.is_string()) headers.push_back({name, value.get<std::string>()});
    }
    auto fail = [](std::string_view what, const std::string& error) {
      return std::unexpected(ToolError::execution_failed(std::string(what) + error));
    };

    const auto deadline = http::Clock::now() + timeout_;
    std::string target = *url;
    // `hop` counts the redirects followed so far. Ten are followed; the eleventh fails.
    for (std::size_t hop = 0;; ++hop) {
      // Runs again on each hop, since a redirect may lead to another scheme or to a local address.
      if (auto refusal = refused_scheme(target)) return fail("Fetch failed: ", *refusal);
      if (!context.local_network && http::url_reaches_local_network(target))
        return fail("Fetch failed: ", std::string(kWebFetchLocalRefusal));
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - http::Clock::now());
      if (left <= std::chrono::milliseconds(0))
        return fail("Fetch failed: ", "operation timed out");
      http::HttpRequest request;
      request.url = target;
      request.headers = headers;
      request.proxy = http::ProxySettings::system();
      // The URL check sees only the text of the target. The guard covers the addresses actually
      // connected to, so a name resolving to a private one is caught as well. Through a proxy the
      // connection would go to the proxy's address, hence none is used.
      if (!context.local_network) {
        request.proxy = http::ProxySettings::none();
        request.connect_guard = http::local_network_guard(std::string(kWebFetchLocalRefusal));
      }
      // The request gets only the time that is left, so redirects do not extend the total.
      request.total_timeout = left;
      auto stream = http::open_stream(std::move(request));
      if (!stream) return fail("Fetch failed: ", stream.error().message);
      // Declared after `stream`, so it is destroyed first and cannot call cancel on a stream that
      // is gone. If the abort was already requested, it runs at once.
      std::stop_callback cancel(context.abort, [&] { stream->cancel(); });
      auto head = stream->wait_head(deadline);
      if (head.kind == http::HeadWait::Kind::TimedOut)
        return fail("Fetch failed: ", "operation timed out");
      if (head.kind == http::HeadWait::Kind::Error)
        return fail("Fetch failed: ", head.error.message);

      const int status = head.head.status;
      // A redirect status without a Location falls through and its body is returned like a normal
      // page.
      if (auto location = head.head.header("Location"); is_redirect(status) && location) {
        if (hop == kWebFetchMaxRedirects) return fail("Fetch failed: ", "too many redirects");
        // Relative locations are resolved against the current target, not against the URL first
        // asked for.
        auto next = http::resolve_url_reference(target, *location);
        if (!next) return fail("Fetch failed: ", next.error());
        target = std::move(*next);
        continue;
      }
      if (status >= 400)
        return ToolResult::error("HTTP " + std::to_string(status) + " error fetching " + *url);

      std::string body;
      for (;;) {
        auto item = stream->next(deadline);
        if (item.kind == http::StreamItem::Kind::End) break;
        if (item.kind == http::StreamItem::Kind::TimedOut)
          return fail("Failed to read response: ", "operation timed out");
        if (item.kind == http::StreamItem::Kind::Error)
          return fail("Failed to read response: ", item.error.message);
        body += item.data;
        if (body.size() > kRawReadCap) break;  // more than the answer can hold
      }
      std::string text = body_text(body, head.head.header("Content-Type"));
      // The limit applies to the decoded text, not to the raw bytes. When it falls inside a
      // character, the cut moves back: 524,287 letters and a three-byte sign leave just the
      // letters.
      if (text.size() > kWebFetchBodyLimit) {
        text = std::string(unicode::cut_utf8(text, kWebFetchBodyLimit));
        text += kTruncationNotice;
      }
      return ToolResult::text(std::move(text));
    }
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<Tool> make_web_fetch_tool(std::chrono::milliseconds timeout) {
  return std::make_shared<WebFetch>(timeout);
}

}  // namespace cadrel
