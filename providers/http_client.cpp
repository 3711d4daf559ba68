/*
 * Sends provider requests through an HTTP engine and gives back responses whose bodies are read in
 * pieces or whole. An HttpClient is a small value holding proxy, limits, engine pointer and
 * connection scope; http_client_for_provider adapts a copy to one request context, and send or
 * push writes these settings into the request. send returns once the head is there, and the
 * ProviderResponse then owns the running transfer. The remaining functions append request headers
 * in call order and word the failures.
 */
#include "providers/http_client.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/http/charset.hpp"
#include "core/file_store.hpp"

namespace tarsk::providers {

namespace http = base::http;

// ---- Client ----

struct ProviderResponse::Transfer {
  explicit Transfer(http::ResponseStream stream) : stream(std::move(stream)) {}
  // The transfer lives on the heap, so this address stays the same when the ProviderResponse
  // moves; the stop callback keeps a pointer to it. Destroying the callback first waits for a
  // cancel under way on another thread, so that it cannot touch a destroyed stream.
  http::ResponseStream stream;
  // Declared after the stream so that it goes first.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

HttpClient::HttpClient(http::ProxySettings proxy, ClientLimits limits, http::HttpEngine* engine)
    : proxy_(std::move(proxy)), limits_(limits), engine_(engine) {}

// Like the other with_ methods, changes a copy and leaves this client as it was, so one default
// client can serve many contexts.
HttpClient HttpClient::with_proxy(http::ProxySettings proxy) const {
  HttpClient copy = *this;
  copy.proxy_ = std::move(proxy);
  return copy;
}

HttpClient HttpClient::with_limits(ClientLimits limits) const {
  HttpClient copy = *this;
  copy.limits_ = limits;
  return copy;
}

HttpClient HttpClient::with_engine(http::HttpEngine* engine) const {
  HttpClient copy = *this;
  copy.engine_ = engine;
  return copy;
}

HttpClient HttpClient::with_connection_scope(std::string scope) const {
  HttpClient copy = *this;
  copy.scope_ = std::move(scope);
  return copy;
}

std::string connection_scope(std::string_view key, const std::optional<CustomHeaders>& headers) {
  std::string credential(key);
  if (headers) {
    for (const auto& [name, value] : *headers) {
      // Each header adds a line: key "k" with header X-A of value 1 is hashed as "k", a newline,
      // then "X-A:1". Order and letter case count, so the same headers listed differently give
      // another scope.
      credential.append("\n").append(name).append(":").append(value);
    }
  }
  return core::sha256_hex(credential);
}

// The engine is borrowed: nothing here deletes it, so an engine passed in must outlive the client
// and its copies.
http::HttpEngine& HttpClient::engine() const {
  return engine_ != nullptr ? *engine_ : http::HttpEngine::shared();
}

void HttpClient::fill_in(http::HttpRequest& request) const {
  // A generation is billed and may act (tools): never sent twice.
  request.send_at_most_once = !http::is_idempotent_method(request.method);
  // Proxy, connect timeout and low-speed settings overwrite whatever the request held. The total
  // timeout does so only when the client has one, and a scope already on the request wins over the
  // client's.
  request.proxy = proxy_;
  request.connect_timeout = limits_.connect_timeout;
  request.low_speed_limit = limits_.low_speed_limit;
  request.low_speed_window = limits_.low_speed_window;
  if (limits_.total_timeout) request.total_timeout = limits_.total_timeout;
  if (request.connection_scope.empty()) request.connection_scope = scope_;
}

http::HttpResult<http::PushTransfer> HttpClient::push(http::HttpRequest request,
                                                      http::PushHandler handler) const {
  fill_in(request);
  return engine().push(std::move(request), std::move(handler));
}

http::HttpResult<ProviderResponse> HttpClient::send(http::HttpRequest request, std::stop_token stop,
                                                    const std::function<void()>& meanwhile) const {
  fill_in(request);
  auto opened = engine().open(std::move(request));
  if (!opened) return std::unexpected(std::move(opened).error());
  auto transfer = std::make_unique<ProviderResponse::Transfer>(std::move(*opened));
  // A default token can never be stopped, so no callback is set up for it. If stop was requested
  // earlier, emplace runs the cancel at once on this thread.
  if (stop.stop_possible()) {
    http::ResponseStream* stream = &transfer->stream;
    transfer->on_stop.emplace(std::move(stop),
                              std::function<void()>([stream] { stream->cancel(); }));
  }
  // Runs after the callback is in place, so a stop requested during this work already cancels the
  // exchange.
  if (meanwhile) meanwhile();
  http::HeadWait head = transfer->stream.wait_head();
  if (head.kind != http::HeadWait::Kind::Head) {
    if (head.kind == http::HeadWait::Kind::Error) return std::unexpected(std::move(head.error));
    // A wait that ends with neither a head nor an error of its own is reported as a transport
    // failure.
    return std::unexpected(http::HttpError{http::HttpError::Kind::Transport, "no response"});
  }
  return ProviderResponse(std::move(transfer), std::move(head.head));
}

ProviderResponse::ProviderResponse(std::unique_ptr<Transfer> transfer, http::ResponseHead head)
    : transfer_(std::move(transfer)), head_(std::move(head)) {}
// The special members are defaulted here, where Transfer is complete, as unique_ptr requires.
ProviderResponse::ProviderResponse(ProviderResponse&&) noexcept = default;
ProviderResponse& ProviderResponse::operator=(ProviderResponse&&) noexcept = default;
ProviderResponse::~ProviderResponse() = default;

http::StreamItem ProviderResponse::next_chunk(http::Deadline deadline, std::string spent) {
  // A moved-from response has no transfer and gives a default item without waiting.
  if (!transfer_) return {};
  return transfer_->stream.next(deadline, std::move(spent));
}

void ProviderResponse::cancel() {
  if (transfer_) transfer_->stream.cancel();
}

http::HttpResult<std::string> ProviderResponse::bytes(std::size_t max_bytes) {
  std::string body;
  while (true) {
    http::StreamItem item = next_chunk();
    switch (item.kind) {
      case http::StreamItem::Kind::Data:
        // Tested before appending, so the body never grows past the limit: with a limit of 10 and
        // 8 bytes held, 2 more are accepted and 3 more fail.
        if (body.size() + item.data.size() > max_bytes) {
          cancel();
          return std::unexpected(
              http::HttpError{http::HttpError::Kind::TooLarge,
                              fmt::format("response body exceeds {} bytes", max_bytes)});
        }
        body += item.data;
        break;
      case http::StreamItem::Kind::End:
        return body;
      case http::StreamItem::Kind::Error:
        return std::unexpected(std::move(item.error));
      case http::StreamItem::Kind::TimedOut:
        // Leaves only the switch, so the loop asks again.
        break;
    }
  }
}

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  // The length test must come first, because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

}  // namespace

http::HttpResult<std::string> ProviderResponse::text(std::size_t max_bytes) {
  auto body = bytes(max_bytes);
  if (!body) return body;
  // Decoding waits for the whole body, so a character split between two chunks is still read as
  // one.
  return http::decode_body_text(*body, header("Content-Type"));
}

core::Result<HttpClient> build_http_client(const std::optional<core::ProviderProxyConfig>& proxy) {
  // Direct is the starting value, and each case that sets nothing keeps it, such as an address
  // without a port.
  http::ProxySettings settings = http::ProxySettings::none();
  if (proxy && proxy->proxy_type) {
    const std::string& type = *proxy->proxy_type;
    if (type == "system") {
      settings = http::ProxySettings::system();
    } else if (type != "none" && proxy->proxy_address && !proxy->proxy_address->empty() &&
               proxy->proxy_port) {
      // Any type other than "socks5" that gets this far is treated as an HTTP proxy, including
      // names not known here.
      settings = type == "socks5"
                     ? http::ProxySettings::socks5(*proxy->proxy_address, *proxy->proxy_port)
                     : http::ProxySettings::http(*proxy->proxy_address, *proxy->proxy_port);
      // The request checks the proxy as a whole; a stand-in request asks it
      // now, so that an unusable address fails here and not on every call.
      http::HttpRequest probe;
      // Only fills the URL for the check; the probe is not given to an engine.
      probe.url = "http://127.0.0.1/";
      probe.proxy = settings;
      if (auto valid = http::validate_request(probe); !valid) {
        return std::unexpected(
            core::CoreError::provider(fmt::format("Invalid proxy URL: {}", valid.error().message)));
      }
    }
  }
  return HttpClient(std::move(settings));
}

core::Result<HttpClient> http_client_for_provider(const HttpClient& default_client,
                                                  const ProviderRequestContext& ctx) {
  HttpClient client = default_client;
  // An unset type also differs from "none", so such a configuration enters the branch and replaces
  // the default proxy with a direct connection. Type "none" skips it and keeps the default
  // client's proxy.
  if (ctx.proxy_config && ctx.proxy_config->proxy_type != std::optional<std::string>("none")) {
    auto proxied = build_http_client(ctx.proxy_config);
    if (!proxied) return proxied;
    // Takes only the proxy from the new client, which was built with default limits and no engine.
    client = client.with_proxy(proxied->proxy());
  }
  if (ctx.engine != nullptr) client = client.with_engine(ctx.engine);
  return client.with_connection_scope(connection_scope(ctx.api_key, ctx.custom_headers));
}

// ---- Request headers ----

http::HttpRequest new_request(std::string method, std::string url) {
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

void set_bearer_auth(http::HttpRequest& request, std::string_view api_key) {
  request.headers.push_back({"Authorization", fmt::format("Bearer {}", api_key)});
}

void set_json_body(http::HttpRequest& request, std::string body) {
  request.body = std::move(body);
  // Sees only headers already on the request. A Content-Type among custom headers applied later is
  // sent in addition to this one.
  if (!http::find_header(request.headers, "Content-Type")) {
    request.headers.push_back({"Content-Type", "application/json"});
  }
}

void apply_custom_headers(http::HttpRequest& request, const std::optional<CustomHeaders>& headers) {
  bool has_user_agent = false;
  if (headers) {
    for (const auto& [name, value] : *headers) {
      // Letter case is ignored, so a custom "USER-AGENT" also holds back the default one.
      if (iequals(name, "user-agent")) has_user_agent = true;
      request.headers.push_back({name, value});
    }
  }
  if (!has_user_agent) request.headers.push_back({"User-Agent", std::string(default_user_agent())});
}

void set_identity_encoding(http::HttpRequest& request) {
  request.headers.push_back({"Accept-Encoding", "identity"});
}

// ---- Failure texts ----

std::string status_error_text(std::string_view label, int status, std::string_view body) {
  return fmt::format("{} error {}: {}", label, http_status_text(status), body);
}

// Both error builders below take their text from here, so a change in wording reaches the two
// alike.
std::string describe_http_error(const http::HttpError& error) { return error.message; }

core::CoreError request_failed_error(const http::HttpError& error) {
  return core::CoreError::provider(fmt::format("Request failed: {}", describe_http_error(error)));
}

core::CoreError stream_error(const http::HttpError& error) {
  return core::CoreError::provider(fmt::format("Stream error: {}", describe_http_error(error)));
}

}  // namespace tarsk::providers
