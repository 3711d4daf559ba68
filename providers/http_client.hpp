#pragma once

// How adapters reach their services: the HTTP client with its proxy, the
// API base and endpoint URLs, the request headers every provider request
// carries, and the texts of HTTP failures.
//
//   auto client = TRY(http_client_for_provider(default_client_, ctx));
//   auto url = TRY(chat_completions_url(OpenAiVendor::Glm, ctx));
//   base::http::HttpRequest req = new_request("POST", url);
//   set_bearer_auth(req, ctx.api_key);
//   set_json_body(req, body_text);
//   apply_custom_headers(req, ctx.custom_headers);   // then User-Agent
//   set_identity_encoding(req);                      // streams only
//   auto response = client.send(std::move(req), ctx.stop);
//   if (!response) return std::unexpected(request_failed_error(response.error()));
//   if (!response->is_success())
//     return std::unexpected(core::CoreError::provider(
//         status_error_text("GLM API", response->status(), response->text().value_or(""))));
//
// Header order on the wire: the transport's Host and Accept, then
// Authorization, Content-Type, the custom headers in their given order,
// User-Agent (unless a custom header names one), Accept-Encoding, and the
// transport's Content-Length last.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/engine.hpp"
#include "base/http/error.hpp"
#include "base/http/request.hpp"
#include "base/http/status.hpp"
#include "core/error.hpp"
#include "core/proxy.hpp"
#include "core/types/provider_type.hpp"
#include "providers/adapter.hpp"
#include "providers/client_limits.hpp"

namespace tarsk::providers {

// ---- Client ----

// A largest whole body read with ProviderResponse::bytes/text.
inline constexpr std::size_t kMaxWholeBodyBytes = std::size_t{64} << 20;

class ProviderResponse;

// A handle to the shared HTTP engine (and its connection cache) with one
// proxy choice and the time limits. Copying is cheap; copies share the
// engine.
class HttpClient {
 public:
  // Direct connections (no proxy, the environment ignored), default limits,
  // the process-wide engine.
  HttpClient() = default;
  HttpClient(base::http::ProxySettings proxy, ClientLimits limits = {},
             base::http::HttpEngine* engine = nullptr);

  const base::http::ProxySettings& proxy() const { return proxy_; }
  const ClientLimits& limits() const { return limits_; }
  // The same client with another proxy.
  HttpClient with_proxy(base::http::ProxySettings proxy) const;
  // The same client with other time limits (tests shorten them).
  HttpClient with_limits(ClientLimits limits) const;
  // The same client on another engine (null: the process-wide one).
  HttpClient with_engine(base::http::HttpEngine* engine) const;
  // The same client whose requests share kept connections only with
  // requests of the same scope (`connection_scope`).
  HttpClient with_connection_scope(std::string scope) const;
  const std::string& connection_scope() const { return scope_; }

  // Fills in the proxy and the limits, starts the request and waits for the
  // status and headers. Fails when the request is refused before sending
  // (an invalid header or URL: InvalidRequest), or when no response head
  // arrives (connect, proxy, TLS, time-out, transport). Requesting `stop`
  // cancels the exchange at once, also later while the body is read.
  // `meanwhile`, when set, runs on this thread once the request has been
  // handed to the engine, before the wait for the head.
  base::http::HttpResult<ProviderResponse> send(base::http::HttpRequest request,
                                                std::stop_token stop = {},
                                                const std::function<void()>& meanwhile = {}) const;
  // The same request on the engine's push face (the handlers run on the
  // engine thread; see base/http/engine.hpp), with the proxy and the limits
  // filled in. Fails at once only when the request is refused.
  base::http::HttpResult<base::http::PushTransfer> push(base::http::HttpRequest request,
                                                        base::http::PushHandler handler) const;

 private:
  base::http::HttpEngine& engine() const;
  // The proxy and the limits into `request`.
  void fill_in(base::http::HttpRequest& request) const;

  base::http::ProxySettings proxy_ = base::http::ProxySettings::none();
  ClientLimits limits_;
  base::http::HttpEngine* engine_ = nullptr;  // null: the shared engine
  std::string scope_;
};

// The connection scope of a provider's credential (base/http/request.hpp):
// a digest of the key and the custom headers sent with it, so that the
// credential itself is not kept with the connections.
std::string connection_scope(std::string_view key, const std::optional<CustomHeaders>& headers);

// A response whose head has arrived; the body is read from it. Move-only;
// dropping it cancels an unfinished transfer.
class ProviderResponse {
 public:
  ProviderResponse(ProviderResponse&&) noexcept;
  ProviderResponse& operator=(ProviderResponse&&) noexcept;
  ~ProviderResponse();

  int status() const { return head_.status; }
  bool is_success() const { return head_.status >= 200 && head_.status <= 299; }
  const std::vector<base::http::Header>& headers() const { return head_.headers; }
  std::optional<std::string_view> header(std::string_view name) const { return head_.header(name); }

  // The rest of the body as received. A body larger than `max_bytes` fails
  // with TooLarge.
  base::http::HttpResult<std::string> bytes(std::size_t max_bytes = kMaxWholeBodyBytes);
  // The rest of the body as UTF-8 text: decoded from the character set the
  // Content-Type names (UTF-8 when none or unknown), invalid sequences
  // replaced by U+FFFD.
  base::http::HttpResult<std::string> text(std::size_t max_bytes = kMaxWholeBodyBytes);
  // The next bytes of the body (Data), End, or one Error. `spent` may hand
  // back an earlier Data item's bytes once read, whose storage then takes
  // the next ones.
  base::http::StreamItem next_chunk(base::http::Deadline deadline = base::http::kNoDeadline,
                                    std::string spent = {});

  // Stops the transfer from any thread.
  void cancel();

 private:
  friend class HttpClient;
  struct Transfer;
  ProviderResponse(std::unique_ptr<Transfer> transfer, base::http::ResponseHead head);

  std::unique_ptr<Transfer> transfer_;
  base::http::ResponseHead head_;
};

// A client for a provider's proxy configuration:
// - none, or no `proxy_type`: direct, the environment ignored;
// - "system": the proxy the environment names (http_proxy, https_proxy,
//   all_proxy, no_proxy);
// - "none": direct;
// - "socks5": the SOCKS5 proxy at address:port; any other type: the HTTP
//   proxy at address:port. Without an address or a port: direct.
// An address that cannot form a proxy URL fails with "Invalid proxy URL: {}".
core::Result<HttpClient> build_http_client(const std::optional<core::ProviderProxyConfig>& proxy);

// The adapter's default client, or a new one for the context's proxy when
// it has one whose type is not "none". The new client keeps the default's
// limits and engine; its connections are those of the context's
// credential (`connection_scope` of its key and custom headers).
core::Result<HttpClient> http_client_for_provider(const HttpClient& default_client,
                                                  const ProviderRequestContext& ctx);

// ---- Base and endpoint URLs ----

// The version path a provider type's API lives under: "/v4" (glm), "/v1beta"
// (gemini), "/v2" (cohere), "" (bedrock), "/v1" for every other type.
std::string_view version_path(core::ProviderType type);

// The API base of a provider from its stored api_host: trailing "/" removed;
// a trailing "!" means "exactly as entered" (the "!" and the "/" before it
// removed, nothing added); a last path segment that is already a version
// ("v" then a digit: /v1, /v3, /v1beta) is kept; otherwise the type's
// version path is appended. Never fails.
std::string provider_base_url(std::string_view api_host, core::ProviderType type);

// The URL of an endpoint: the base (trailing "/" removed) followed by the
// override path when one is given, else by `default_path`. An override
// ending in "!" is taken as it stands; otherwise, when the base ends in a
// version segment and the path starts with it, that segment is not
// repeated. Never fails.
std::string join_endpoint_url(std::string_view base,
                              const std::optional<std::string>& override_path,
                              std::string_view default_path);

// The base without trailing "/", then "/models". The api_path override does
// not apply.
std::string models_endpoint_url(std::string_view base);

// The vendors of the chat-completions family.
enum class OpenAiVendor { OpenAi, Custom, DeepSeek, Xai, Glm, SiliconFlow };

// The vendor's public API base, with its version path.
std::string_view vendor_builtin_base_url(OpenAiVendor vendor);

// The context's base_url when it has one (used as given), else the
// vendor's built-in base. A custom provider has no built-in base: without a
// base URL (absent, blank, or only a path with no host) it fails with the
// Validation error "Base URL is required", so that its key is never sent to
// another service.
core::Result<std::string> vendor_default_base_url(OpenAiVendor vendor,
                                                  const ProviderRequestContext& ctx);

// join_endpoint_url of vendor_default_base_url, the context's api_path and
// "/chat/completions".
core::Result<std::string> chat_completions_url(OpenAiVendor vendor,
                                               const ProviderRequestContext& ctx);

// ---- Request headers ----

using base::http::default_user_agent;

base::http::HttpRequest new_request(std::string method, std::string url);
// "Authorization: Bearer {api_key}".
void set_bearer_auth(base::http::HttpRequest& request, std::string_view api_key);
// The body, and "Content-Type: application/json" unless a content type is
// set already.
void set_json_body(base::http::HttpRequest& request, std::string body);
// Adds each custom header as given (a header of the same name set before is
// kept: both are sent), then "User-Agent: {default_user_agent()}" unless a
// custom header is named user-agent in any case. A name or value that is
// not a valid header makes the request fail when it is sent.
void apply_custom_headers(base::http::HttpRequest& request,
                          const std::optional<CustomHeaders>& headers);
// "Accept-Encoding: identity": stream bodies are asked for uncompressed.
void set_identity_encoding(base::http::HttpRequest& request);

// ---- Failure texts ----

using base::http::http_status_text;
using base::http::reason_phrase;
// "{label} error {status text}: {body}".
std::string status_error_text(std::string_view label, int status, std::string_view body);

// The transport's description of a failure (what follows "Request failed: ").
std::string describe_http_error(const base::http::HttpError& error);
// "Request failed: {}" (Provider).
core::CoreError request_failed_error(const base::http::HttpError& error);
// "Stream error: {}" (Provider): the body broke off while it was read.
core::CoreError stream_error(const base::http::HttpError& error);

}  // namespace tarsk::providers
