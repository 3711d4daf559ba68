#pragma once

// The provider, key and Bedrock credential commands:
//   list_providers, create_provider, update_provider, delete_provider,
//   toggle_provider, reorder_providers;
//   add_provider_key, update_provider_key, delete_provider_key,
//   toggle_provider_key, get_decrypted_provider_key, validate_provider_key;
//   add_bedrock_credentials, update_bedrock_credentials,
//   get_decrypted_bedrock_credentials.
//
// Keys are stored only encrypted with the master key; the plain key, a
// revealed key or credential, and any error text quoting a provider's answer
// unredacted never reach a log. `validate_provider_key` gives the endpoint
// `kProviderCallTimeLimit` (providers/call_time_limit.hpp) before it answers a
// Provider time-out error.

#include <chrono>
#include <optional>
#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> provider_commands();

// The time limit of a key check; tests shorten it. None restores the default.
void set_key_validation_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

}  // namespace tarsk::app
