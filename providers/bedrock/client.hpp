#pragma once

// The Bedrock service clients: built per call from the provider's region,
// its stored AWS credential and its proxy, they sign every request with
// SigV4 (signing name "bedrock") and retry as AWS's standard mode does.
//
//   BedrockClients clients = TRY(bedrock_client(ctx, disable_retries));
//   auto response = clients.runtime.send("POST", converse_path(model), body, ctx.stop);
//   if (!response) return error("AWS Bedrock request failed: " + failure_text(response.error()));
//
// The runtime client (Converse, ConverseStream) talks to
// https://bedrock-runtime.{region}.amazonaws.com and the control client
// (ListFoundationModels) to https://bedrock.{region}.amazonaws.com. For tests
// the environment variable TARSK_BEDROCK_ENDPOINT_URL sends both to one base
// URL instead; signing is unchanged.
//
// Retries (unless disabled: then one attempt): at most 3 attempts, on
// throttling answers, 5xx answers, time-outs and failures to reach the
// service, with a jittered exponential back-off from 1 s up to 20 s. A
// stop request ends the call at once, also during a back-off wait. Once a
// successful response has been handed out nothing is retried.

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/aws/sigv4.hpp"
#include "core/error.hpp"
#include "providers/adapter.hpp"
#include "providers/http_client.hpp"

namespace tarsk::providers {

// Why a call to the service failed, as its texts show it.
enum class BedrockFailure {
  Construct,  // "failed to construct request"
  Timeout,    // "request has timed out"
  Dispatch,   // "dispatch failure" (connection, TLS, proxy, stopped)
  Response,   // "response error" (unreadable reply)
  Service,    // "service error" (the service answered with an error)
};

std::string_view bedrock_failure_text(BedrockFailure failure);

inline constexpr std::uint32_t kBedrockDefaultAttempts = 3;

class BedrockServiceClient {
 public:
  BedrockServiceClient(std::string base_url, std::string region,
                       base::aws::AwsCredentials credentials, HttpClient http,
                       std::uint32_t max_attempts);

  // Signs and sends one request (`path` as sent, already encoded), retrying
  // as described above; gives the 2xx response with its body still unread.
  // `accept` names the Accept header's value.
  std::expected<ProviderResponse, BedrockFailure> send(std::string_view method,
                                                       std::string_view path, std::string body,
                                                       std::string_view accept,
                                                       std::stop_token stop) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& region() const { return region_; }
  std::uint32_t max_attempts() const { return max_attempts_; }
  const HttpClient& http() const { return http_; }

 private:
  std::string base_url_;
  std::string host_;  // the Host header: the base URL's authority
  std::string region_;
  base::aws::AwsCredentials credentials_;
  HttpClient http_;
  std::uint32_t max_attempts_;
};

struct BedrockClients {
  BedrockServiceClient runtime;
  BedrockServiceClient control;
};

// Builds both clients from the context, failing in this order: the region
// (Validation "AWS Region is required for Bedrock"; a region with anything
// but letters, digits and "-" is Validation "Invalid AWS Region: {region}"),
// the stored credential (parse_stored_bedrock_credential's errors), the
// proxy ("http" needs an address and a port, "system" reads the
// environment, "none" and no proxy are direct, "socks5" and every other
// type are refused). Sends nothing. Their requests share kept connections
// only with requests of the same credential (its key id, secret and session
// token: `connection_scope` of the stored text).
core::Result<BedrockClients> bedrock_client(const ProviderRequestContext& ctx,
                                            bool disable_retries);

// "/model/{model id as one URI label}/{operation}" ("converse",
// "converse-stream").
std::string bedrock_model_path(std::string_view model_id, std::string_view operation);

}  // namespace tarsk::providers
