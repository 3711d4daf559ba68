#pragma once

// The engine's model client for agent runs: it sends each engine request
// through the application's own provider adapter.
//
//   auto client = std::make_shared<ProviderBridgeClient>(adapter, ctx, "deepseek");
//   client->set_param_overrides(model.param_overrides);
//   client->set_max_output_tokens(model.max_output_tokens);
//   client->set_timeouts_secs(settings.chat_stream_first_packet_timeout_secs,
//                             settings.chat_stream_idle_timeout_secs);   // 0: none
//   agent_options.client = client;   // shared read-only from here on
//
// A call builds the provider-neutral ChatRequest, streams the adapter's
// chunks (Stage "waiting_model", deltas, Stage "streaming" after the first
// content), bounds each wait by the first-packet or the idle time-out, and
// assembles the answer. Adapter failures map onto ApiError kinds so that the
// retry can tell transient failures (server errors become Network) from
// permanent ones. Warnings go to the target "tarsk_agent::bridge".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cadrel-kit/api/client.hpp"
#include "core/types/chat.hpp"
#include "core/types/model.hpp"
#include "providers/adapter.hpp"

namespace tarsk::agent {

inline constexpr std::chrono::seconds kDefaultFirstPacketTimeout{180};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{90};

// The request style of a provider type: false for "anthropic"; true for the
// OpenAI-style types and Gemini; true with a warning for any other type.
bool openai_format_for_provider_type(std::string_view provider_type);

// The chat messages one engine message becomes.
std::vector<core::ChatMessage> convert_engine_message(const cadrel::ApiMessage& message);

// The HTTP status carried by an adapter's error text after "API error " or,
// failing that, "error ": the digits right after the marker, followed by at
// least one more character, from 100 to 599.
std::optional<std::uint16_t> status_in_error_text(std::string_view text);

// An adapter error (its display text) as the engine sees it. After content
// has arrived every error is StreamInterrupted; before, 401 and 403 are
// Authentication, 429 RateLimit (with the text), other 4xx and 5xx Http,
// everything else Network. The text is kept whole in each.
cadrel::ApiError map_adapter_error(std::string_view text, bool content_seen);

class ProviderBridgeClient final : public cadrel::ApiClient {
 public:
  ProviderBridgeClient(std::shared_ptr<const providers::ProviderAdapter> adapter,
                       providers::ProviderRequestContext context, std::string_view provider_type);

  void set_param_overrides(std::optional<core::ModelParamOverrides> overrides);
  void set_max_output_tokens(std::optional<std::uint32_t> max_output_tokens);
  // None: no limit for that phase.
  void set_timeouts(std::optional<std::chrono::milliseconds> first_packet,
                    std::optional<std::chrono::milliseconds> idle);
  // Whole seconds as the settings hold them; 0 means no limit.
  void set_timeouts_secs(std::uint64_t first_packet_secs, std::uint64_t idle_secs);

  bool is_openai_format() const override { return openai_format_; }
  cadrel::ApiResult create_message(const cadrel::ModelRequest& request,
                                   const cadrel::SdkSender& events,
                                   std::stop_token stop) const override;

  // The request the adapter is given (logs the clamp warning when the
  // model's limit lowers `max_tokens`).
  core::ChatRequest build_chat_request(const cadrel::ModelRequest& request) const;

 private:
  std::shared_ptr<const providers::ProviderAdapter> adapter_;
  providers::ProviderRequestContext context_;
  std::optional<core::ModelParamOverrides> param_overrides_;
  std::optional<std::uint32_t> max_output_tokens_;
  std::optional<std::chrono::milliseconds> first_packet_timeout_ = kDefaultFirstPacketTimeout;
  std::optional<std::chrono::milliseconds> idle_timeout_ = kDefaultIdleTimeout;
  bool openai_format_;
};

}  // namespace tarsk::agent
