/*
 * Turns a provider context into two signing clients and carries out their requests. bedrock_client
 * checks region, credential and proxy in that order, then gives both clients the same credential,
 * HTTP client and attempt limit; they differ only in base URL. send then builds, signs and posts a
 * fresh request for each attempt, and sorts every failure into a BedrockFailure that either ends
 * the call or leads to another attempt. The clients hold no state that changes between calls, so
 * send is const.
 */
#include "providers/bedrock/client.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/aws/retry.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/repo/provider/bedrock_credential.hpp"
#include "providers/bedrock/client_pieces.hpp"

namespace tarsk::providers {

namespace {

constexpr std::string_view kLogTarget = "tarsk_providers::bedrock";

// True for an empty string as well, so the caller has to reject an empty region first. The ranges
// are plain ASCII, which keeps out ".", "/", ":" and "@", the characters that could end or change
// the host name.
bool is_region_text(std::string_view region) {
  return std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The authority of "scheme://authority/…".
std::string authority_of(std::string_view url) {
  const std::size_t start = url.find("://");
  std::string_view rest = start == std::string_view::npos ? url : url.substr(start + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

// The error code AWS's JSON protocols put in x-amzn-ErrorType
// ("ThrottlingException:http://…" reads as "ThrottlingException").
std::string error_type(const ProviderResponse& response) {
  auto header = response.header("x-amzn-ErrorType");
  if (!header) return {};
  return std::string(header->substr(0, header->find(':')));
}

// Waits, or returns false at once when `stop` is requested.
bool wait_or_stop(std::chrono::milliseconds delay, std::stop_token stop) {
  // Nothing else can reach this mutex or condition variable, so only the delay or the stop token
  // ends the wait; the predicate is always false, so a spurious wake-up goes back to waiting. The
  // final check also catches a stop that arrives just as the delay runs out.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

std::string endpoint_override() {
  const char* value = std::getenv("TARSK_BEDROCK_ENDPOINT_URL");
  if (value == nullptr) return {};
  std::string url(value);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

core::Result<HttpClient> bedrock_http_client(
    const std::optional<core::ProviderProxyConfig>& proxy) {
  // A missing proxy record, or one without a type, means a direct connection and not the
  // environment's proxy; only "system" reads the environment. The names are matched exactly, so
  // "HTTP" ends in the unsupported error.
  if (!proxy || !proxy->proxy_type) return HttpClient(base::http::ProxySettings::none());
  const std::string& type = *proxy->proxy_type;
  if (type == "none") return HttpClient(base::http::ProxySettings::none());
  if (type == "system") return HttpClient(base::http::ProxySettings::system());
  if (type == "http") {
    return HttpClient(TRY(bedrock_http_proxy(proxy->proxy_address, proxy->proxy_port)));
  }
  if (type == "socks5") {
    return std::unexpected(
        core::CoreError::provider("AWS Bedrock does not support SOCKS5 proxy configuration"));
  }
  return std::unexpected(core::CoreError::provider("Unsupported Bedrock proxy type: " + type));
}

}  // namespace

std::string_view bedrock_failure_text(BedrockFailure failure) {
  switch (failure) {
    case BedrockFailure::Construct:
      return "failed to construct request";
    case BedrockFailure::Timeout:
      return "request has timed out";
    case BedrockFailure::Dispatch:
      return "dispatch failure";
    case BedrockFailure::Response:
      return "response error";
    case BedrockFailure::Service:
      return "service error";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "service error";
}

// host_ is computed from the member base_url_, because the parameter has already been moved from;
// this relies on base_url_ being declared before host_. A max_attempts of 0 is raised to 1, so
// that send makes at least one request.
BedrockServiceClient::BedrockServiceClient(std::string base_url, std::string region,
                                           base::aws::AwsCredentials credentials, HttpClient http,
                                           std::uint32_t max_attempts)
    : base_url_(std::move(base_url)),
      host_(authority_of(base_url_)),
      region_(std::move(region)),
      credentials_(std::move(credentials)),
      http_(std::move(http)),
      max_attempts_(std::max<std::uint32_t>(max_attempts, 1)) {}

std::expected<ProviderResponse, BedrockFailure> BedrockServiceClient::send(
    std::string_view method, std::string_view path, std::string body, std::string_view accept,
    std::stop_token stop) const {
  BedrockFailure last = BedrockFailure::Dispatch;
  for (std::uint32_t attempt = 1; attempt <= max_attempts_; ++attempt) {
    // The first attempt goes out without a wait; attempts 2 and 3 ask for the delays numbered 1
    // and 2. A stop during the wait returns the failure of the previous attempt.
    if (attempt > 1 && !wait_or_stop(base::aws::standard_retry_delay(attempt - 1), stop))
      return std::unexpected(last);

    // Built anew each time: the signature carries the current time, and the request is moved away
    // when sent.
    base::http::HttpRequest request =
        new_request(std::string(method), base_url_ + std::string(path));
    base::aws::SigV4Request signable{
        .method = std::string(method), .host = host_, .path = std::string(path), .payload = body};
    if (!body.empty() || method == "POST")
      signable.headers.emplace_back("Content-Type", "application/json");
    signable.headers.emplace_back("Accept", std::string(accept));
    const base::aws::SigV4Signature signature =
        base::aws::sigv4_sign(signable, credentials_, {.region = region_, .service = "bedrock"},
                              std::chrono::system_clock::now());
    // The signed headers must go out exactly as they were signed, so both lists are copied
    // unchanged. User-Agent is added only after signing and is not covered by the signature.
    for (auto& [name, value] : signature.headers) request.headers.push_back({name, value});
    for (auto& [name, value] : signable.headers) request.headers.push_back({name, value});
    request.headers.push_back({"User-Agent", std::string(default_user_agent())});
    // Copied rather than moved, since a later attempt needs the body again.
    request.body = body;

    auto response = http_.send(std::move(request), stop);
    if (!response) {
      using Kind = base::http::HttpError::Kind;
      // An invalid request would fail the same way again, and a cancelled or shut-down one must
      // not be repeated, so these return at once. Time-outs and other transport errors are
      // remembered in `last` and tried again.
      switch (response.error().kind) {
        case Kind::InvalidRequest:
          return std::unexpected(BedrockFailure::Construct);
        case Kind::Cancelled:
        case Kind::Shutdown:
          return std::unexpected(BedrockFailure::Dispatch);
        case Kind::Timeout:
          last = BedrockFailure::Timeout;
          break;
        default:
          last = BedrockFailure::Dispatch;
          break;
      }
      base::log::debug(kLogTarget, "Bedrock request attempt {} failed: {}", attempt,
                       describe_http_error(response.error()));
      continue;
    }
    if (response->is_success()) return std::move(*response);
    const std::string code = error_type(*response);
    base::log::debug(kLogTarget, "Bedrock answered {} {}", response->status(), code);
    last = BedrockFailure::Service;
    // Either sign is enough for a retry: a status that is not retryable by itself is still tried
    // again when the error code names throttling. Any other answer ends the loop as a service
    // error.
    if (!base::aws::is_retryable_status(response->status()) &&
        !base::aws::is_throttling_error_code(code))
      break;
  }
  return std::unexpected(last);
}

core::Result<BedrockClients> bedrock_client(const ProviderRequestContext& ctx,
                                            bool disable_retries) {
  const std::string_view region_text =
      ctx.aws_region ? base::unicode::trim_white_space(*ctx.aws_region) : std::string_view();
  if (region_text.empty())
    return std::unexpected(core::CoreError::validation("AWS Region is required for Bedrock"));
  // The region becomes part of a host name: nothing may steer the signed
  // request to another host.
  if (!is_region_text(region_text)) {
    return std::unexpected(
        core::CoreError::validation("Invalid AWS Region: " + std::string(region_text)));
  }
  const std::string region(region_text);
  const core::BedrockCredential credential =
      TRY(core::parse_stored_bedrock_credential(ctx.api_key));
  // Kept connections are shared only with requests of this credential.
  const HttpClient http =
      TRY(bedrock_http_client(ctx.proxy_config))
          .with_connection_scope(connection_scope(ctx.api_key, ctx.custom_headers));

  base::aws::AwsCredentials credentials{credential.access_key_id, credential.secret_access_key,
                                        credential.session_token};
  const std::uint32_t attempts = disable_retries ? 1 : kBedrockDefaultAttempts;
  const std::string override_url = endpoint_override();
  std::string runtime_url =
      override_url.empty() ? "https://bedrock-runtime." + region + ".amazonaws.com" : override_url;
  std::string control_url =
      override_url.empty() ? "https://bedrock." + region + ".amazonaws.com" : override_url;
  // The order counts: the first client copies the credentials and the second moves them, and
  // braced initializers are evaluated left to right.
  return BedrockClients{
      BedrockServiceClient(std::move(runtime_url), region, credentials, http, attempts),
      BedrockServiceClient(std::move(control_url), region, std::move(credentials), http, attempts)};
}

// The id is encoded here, once, because send uses the path unchanged for both URL and signature:
// "a:0" with "converse" gives "/model/a%3A0/converse".
std::string bedrock_model_path(std::string_view model_id, std::string_view operation) {
  return "/model/" + base::aws::uri_encode(model_id) + "/" + std::string(operation);
}

}  // namespace tarsk::providers
