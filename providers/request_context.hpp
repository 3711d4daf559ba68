#pragma once

// The per-call `ProviderRequestContext` built from a stored provider and one
// of its keys, as every caller of an adapter builds it (the provider
// commands, the model listing, the model test, later the chat turn and the
// agent).
//
//   const core::AppSettings settings = core::load_settings_or_default(state->db);
//   auto ctx = build_provider_request_context(provider, plain_key, key.id, settings);
//   ctx.stop = stop;  // when the call runs under a limit (call_time_limit.hpp)

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "core/types/provider_config.hpp"
#include "core/types/settings/app_settings.hpp"
#include "providers/adapter.hpp"

namespace tarsk::providers {

// A provider's `custom_headers` text read as a JSON object whose members map
// header names to text values, in the order written (a name written twice
// keeps its last value, in the place of its first). No text gives none.
// Failure: the reader's message ("invalid type: sequence, expected a map",
// "invalid type: integer `5`, expected a string", or the parser's message).
base::json::ReadResult<std::optional<CustomHeaders>> parse_custom_headers(
    const std::optional<std::string>& text);

// The context of one call with one key: the plain key and its id, the
// provider's id, `provider_base_url` of its `api_host` and type, its
// `api_path` and `aws_region`, the proxy `resolve_proxy_config` gives for its
// own proxy and the settings, and the headers given. No stop token is set.
ProviderRequestContext build_provider_request_context(const core::ProviderConfig& provider,
                                                      std::string api_key, std::string key_id,
                                                      const core::AppSettings& settings,
                                                      std::optional<CustomHeaders> custom_headers);

// The same with the provider's own custom headers; headers that do not read
// (`parse_custom_headers`) are left out without an error.
ProviderRequestContext build_provider_request_context(const core::ProviderConfig& provider,
                                                      std::string api_key, std::string key_id,
                                                      const core::AppSettings& settings);

// The texts no failure of a call may show, longest first and each once: the
// key's secret texts (`core::secret_texts_of_key`) and the value of every
// custom header sent with it (a header may carry a credential of its own).
std::vector<std::string> call_secret_texts(core::ProviderType type, std::string_view api_key,
                                           const std::optional<CustomHeaders>& headers);
std::vector<std::string> call_secret_texts(core::ProviderType type,
                                           const ProviderRequestContext& ctx);
// The same with the provider's own custom headers.
std::vector<std::string> call_secret_texts(const core::ProviderConfig& provider,
                                           std::string_view api_key);

}  // namespace tarsk::providers
