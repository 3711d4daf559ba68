/*
 * Fetches one web image in a loop that runs once per hop. Each turn checks the URL, requests it
 * with a guard on the addresses connected to, and then either takes the redirect target into the
 * next turn or judges the final response by status, declared length, type and body, in that order.
 * One deadline, fixed before the first hop, covers them all. Failures come back as text for the
 * user. The address test and the time limit can be overridden through shared state behind a mutex,
 * because the guard may run on a thread other than the caller's.
 */
#include "app/commands/files/remote_image.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "base/http/content_type.hpp"
#include "base/http/engine.hpp"
#include "base/http/local_network.hpp"
#include "base/http/status.hpp"
#include "base/http/url.hpp"
#include "base/unicode.hpp"
#include "core/url_parse.hpp"

namespace tarsk::app {
namespace {

using base::http::IpAddress;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kTimeLimit = 20s;
constexpr int kMaxRedirects = 5;
constexpr std::string_view kPrivateRefusal = "Private network image URLs are not supported";

// An empty member means the built-in behaviour. Both are read and written under the mutex.
struct TestHooks {
  std::mutex mutex;
  std::function<bool(const IpAddress&)> check;
  std::optional<std::chrono::milliseconds> time_limit;
};
TestHooks& hooks() {
  static TestHooks instance;
  return instance;
}

// Copies the override under the lock and calls it after the lock is released, so a slow check
// holds up no other thread and a check that sets the hooks itself cannot deadlock.
bool is_private(const IpAddress& address) {
  std::function<bool(const IpAddress&)> check;
  {
    std::lock_guard lock(hooks().mutex);
    check = hooks().check;
  }
  return check ? check(address) : is_private_image_address(address);
}

std::chrono::milliseconds time_limit() {
  std::lock_guard lock(hooks().mutex);
  return hooks().time_limit.value_or(kTimeLimit);
}

// The checks every URL passes before it is requested: none, or the refusal.
std::optional<std::string> refuse_target(std::string_view url) {
  const auto parsed = core::parse_absolute_url(url);
  if (!parsed) {
    const std::size_t colon = url.find(':');
    const bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                            url.substr(0, colon).find('/') == std::string_view::npos;
    return std::string("Invalid image URL: ") +
           (has_scheme ? "invalid URL" : "relative URL without a base");
  }
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return "Unsupported image URL scheme: " + parsed->scheme;
  }
  if (!parsed->host || parsed->host->empty()) return "Image URL must include a host";
  const std::string& host = *parsed->host;
  if (base::unicode::equals_ignoring_ascii_case(host, "localhost")) {
    return "Localhost image URLs are not supported";
  }
  // An address literal is judged as it stands, without a name lookup.
  if (auto literal = base::http::parse_ip_address(host)) {
    if (is_private(*literal)) return std::string(kPrivateRefusal);
    return std::nullopt;
  }
  // One private address among several refuses the name. An empty list passes here; the connect
  // guard still tests whatever address the transport goes on to use.
  for (const IpAddress& address : base::http::resolve_host_addresses(host)) {
    if (is_private(address)) return std::string(kPrivateRefusal);
  }
  return std::nullopt;
}

// Other 3xx answers, such as 300 or 304, are not followed and end as HTTP errors in the status
// check.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A Refused error carries the connect guard's own text. It goes out without the prefix, so the
// user reads the same sentence as when refuse_target turns the URL down.
std::string transport_failure(std::string_view prefix, const base::http::HttpError& error) {
  if (error.kind == base::http::HttpError::Kind::Refused) return error.message;
  return std::string(prefix) + error.message;
}

std::optional<std::uint64_t> declared_length(const base::http::ResponseHead& head) {
  auto value = head.header("Content-Length");
  if (!value) return std::nullopt;
  const std::string_view text = base::unicode::trim_white_space(*value);
  std::uint64_t length = 0;
  // The whole text must be digits that fit 64 bits: "12abc", "-1" and an overflowing number all
  // count as no declared length, which leaves the limit to the count kept while the body is read.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return length;
}

}  // namespace

bool is_private_image_address(const IpAddress& address) {
  return base::http::is_local_network_address(address);
}

std::expected<RemoteImage, std::string> fetch_remote_image(std::string_view url) {
  const auto deadline = base::http::Clock::now() + time_limit();
  std::string current(url);
  for (int redirects = 0;; ++redirects) {
    // Runs again for each redirect target, so a public server cannot send the fetch on to a
    // private address or another scheme.
    if (auto refused = refuse_target(current)) return std::unexpected(std::move(*refused));

    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::http::Clock::now());
    base::http::HttpRequest request;
    request.url = current;
    request.headers.push_back({"User-Agent", std::string(kRemoteImageUserAgent)});
    request.proxy = base::http::ProxySettings::none();
    // Each hop gets what is left of the budget: after 12 of 20 seconds, 8 remain. Slow earlier
    // hops can bring this to zero or below, hence the floor of 1 ms.
    request.total_timeout = std::max(remaining, std::chrono::milliseconds(1));
    request.connect_timeout = std::min(request.connect_timeout, *request.total_timeout);
    // Captures nothing, so it holds no reference into this frame when the engine calls it.
    request.connect_guard = [](const IpAddress& address) -> std::optional<std::string> {
      if (is_private(address)) return std::string(kPrivateRefusal);
      return std::nullopt;
    };
    auto stream = base::http::HttpEngine::shared().open(std::move(request));
    if (!stream)
      return std::unexpected(transport_failure("Failed to download image: ", stream.error()));
    // The transfer's own time-out ends it by the deadline; the wait only
    // guards against a transfer that never reports.
    const auto wait_until = deadline + 5s;
    base::http::HeadWait head = stream->wait_head(wait_until);
    if (head.kind == base::http::HeadWait::Kind::TimedOut) {
      return std::unexpected("Failed to download image: operation timed out");
    }
    if (head.kind == base::http::HeadWait::Kind::Error) {
      return std::unexpected(transport_failure("Failed to download image: ", head.error));
    }
    const int status = head.head.status;
    // Both parts are needed: a redirect status without a Location falls through to the status
    // check and fails as an HTTP error.
    if (auto location = head.head.header("Location"); location && is_redirect(status)) {
      // Counts the redirects already followed, so five pass and the sixth redirect answer is
      // refused, after six requests in all.
      if (redirects == kMaxRedirects) {
        return std::unexpected("Failed to download image: too many redirects (more than " +
                               std::to_string(kMaxRedirects) + ")");
      }
      // A relative Location is resolved against the URL of this hop, not the first one.
      auto next = base::http::resolve_url_reference(current, *location);
      if (!next) return std::unexpected("Failed to download image: bad redirect: " + next.error());
      current = std::move(*next);
      continue;
    }
    if (status < 200 || status > 299) {
      return std::unexpected("Failed to download image: HTTP " +
                             base::http::http_status_text(status));
    }
    if (auto length = declared_length(head.head); length && *length > kMaxRemoteImageBytes) {
      return std::unexpected("Remote image is too large: " + std::to_string(*length) + " bytes");
    }
    auto media_type = base::http::media_type_of(head.head.header("Content-Type"));
    if (!media_type) return std::unexpected("Remote image response is missing Content-Type");
    std::string mime = std::move(*media_type);
    if (!mime.starts_with("image/")) {
      return std::unexpected("Remote URL did not return an image: " + mime);
    }

    std::string body;
    while (true) {
      base::http::StreamItem item = stream->next(wait_until);
      if (item.kind == base::http::StreamItem::Kind::End) break;
      if (item.kind == base::http::StreamItem::Kind::TimedOut) {
        return std::unexpected("Failed to read remote image: operation timed out");
      }
      if (item.kind == base::http::StreamItem::Kind::Error) {
        return std::unexpected(transport_failure("Failed to read remote image: ", item.error));
      }
      // The piece is added before the test, so the body can pass the limit by at most one piece,
      // and the size reported is what has arrived so far.
      body += item.data;
      if (body.size() > kMaxRemoteImageBytes) {
        return std::unexpected("Remote image is too large: " + std::to_string(body.size()) +
                               " bytes");
      }
    }
    return RemoteImage{std::move(body), std::move(mime)};
  }
}

// A check already copied out by is_private finishes with the old function; later calls see the new
// one.
void set_private_image_address_check_for_testing(std::function<bool(const IpAddress&)> check) {
  std::lock_guard lock(hooks().mutex);
  hooks().check = std::move(check);
}

void set_remote_image_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(hooks().mutex);
  hooks().time_limit = limit;
}

}  // namespace tarsk::app
