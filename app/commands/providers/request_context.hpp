#pragma once

// What the provider commands share when they call a provider's service: the
// settings they run with, the provider's custom headers, the per-call
// `ProviderRequestContext` built from a provider and one of its keys, the
// secret texts an error shown to the user must not carry, and a time limit
// on a blocking adapter call.
//
//   const core::AppSettings settings = load_settings_or_default(state->db);
//   auto ctx = build_provider_request_context(provider, plain_key, key.id, settings);
//   auto valid = call_with_time_limit<bool>(kProviderCallTimeLimit, "Key validation",
//       [&](std::stop_token stop) { ctx.stop = stop; return adapter->validate_key(ctx); });
//
// Redacting an adapter's error text: replace each of `secret_texts_of_key`
// with the shared redaction helper, then cut the text to the model test's
// error-detail length.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/error.hpp"
#include "core/types/provider_config.hpp"
#include "core/types/provider_type.hpp"
#include "core/types/settings/app_settings.hpp"
#include "providers/adapter.hpp"

namespace tarsk::app {

// The longest a key check or a remote model listing may take before the
// command gives up on the endpoint.
inline constexpr std::chrono::seconds kProviderCallTimeLimit{60};

// The stored settings, or `AppSettings` defaults when they cannot be read;
// the load error is dropped.
core::AppSettings load_settings_or_default(const core::DbPool& pool);

// A provider's `custom_headers` text read as a JSON object whose members map
// header names to text values, in the order written (a name written twice
// keeps its last value, in the place of its first). No text gives none.
// Failure: the reader's message ("invalid type: sequence, expected a map",
// "invalid type: integer `5`, expected a string", or the parser's message).
std::expected<std::optional<providers::CustomHeaders>, std::string> parse_custom_headers(
    const std::optional<std::string>& text);

// The context of one call with one key: the plain key and its id, the
// provider's id, `provider_base_url` of its `api_host` and type, its
// `api_path` and `aws_region`, the proxy `resolve_proxy_config` gives for its
// own proxy and the settings, and the headers given. No stop token is set.
providers::ProviderRequestContext build_provider_request_context(
    const core::ProviderConfig& provider, std::string api_key, std::string key_id,
    const core::AppSettings& settings, std::optional<providers::CustomHeaders> custom_headers);

// The same with the provider's own custom headers; headers that do not read
// (`parse_custom_headers`) are left out without an error.
providers::ProviderRequestContext build_provider_request_context(
    const core::ProviderConfig& provider, std::string api_key, std::string key_id,
    const core::AppSettings& settings);

// The texts of a decrypted key secret that must never reach an error text or
// a log, longest first (so that replacing them in this order never leaves a
// piece of a longer one behind): for a Bedrock provider, each non-empty part
// of the stored credential (access key id, secret access key, session token),
// or the whole text when it does not read as a credential; for any other
// type, the key itself. Empty texts are never listed.
std::vector<std::string> secret_texts_of_key(core::ProviderType type, std::string_view secret);

// "{what} timed out after {n} seconds" (Provider), {n} the limit in whole
// seconds.
core::CoreError provider_time_out_error(std::string_view what, std::chrono::milliseconds limit);

// Runs `call(stop)` on the calling thread while a watchdog waits `limit`;
// when the limit passes first, the stop is requested, which abandons the
// adapter's HTTP exchange (`ProviderRequestContext::stop`). Returns true when
// the limit passed before `call` returned.
bool run_with_time_limit(std::chrono::milliseconds limit,
                         const std::function<void(std::stop_token)>& call);

// `run_with_time_limit` for an adapter call: when the limit passed and the
// call did not succeed, its answer is replaced by `provider_time_out_error`.
// A call that succeeded keeps its answer.
template <typename T>
core::Result<T> call_with_time_limit(std::chrono::milliseconds limit, std::string_view what,
                                     const std::function<core::Result<T>(std::stop_token)>& call) {
  std::optional<core::Result<T>> answer;
  const bool timed_out =
      run_with_time_limit(limit, [&](std::stop_token stop) { answer.emplace(call(stop)); });
  if (!answer || (timed_out && !*answer)) {
    return std::unexpected(provider_time_out_error(what, limit));
  }
  return std::move(*answer);
}

}  // namespace tarsk::app
