#pragma once

// Running one model test: the checks before the call (test id, prompt,
// reasoning level, provider, model, kind, key, settings, headers), the one
// measured call to the provider's service under a time limit, and the sorting
// of its outcome into a `ModelTestResult`.
//
//   auto result = run_model_test(*state, *registry, request, [&](const Json& message) {
//     channel.send(message);
//     return std::expected<void, std::string>();
//   });
//
// A test writes nothing of its own; the one change to the store it can cause
// is `ensure_builtin_provider` storing a built-in template. It is registered
// in `AppState::model_tests` from its start until its result is made, on
// every path. A test is cancelled through `cancel_registered_model_test`
// (model_test_registry.hpp), which wakes it while it waits for the service.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/commands/model_test/model_test_records.hpp"
#include "app/state/app_state.hpp"

namespace tarsk::providers {
class ProviderRegistry;
}  // namespace tarsk::providers

namespace tarsk::app {

struct ModelTestRequest {
  std::string test_id;
  std::string provider_id;
  std::string model_id;
  std::optional<std::string> prompt;
  std::optional<std::string> thinking_level;
};

// Delivers one progress message; an error (the reason) when the interface
// no longer listens.
using ModelTestProgressSink =
    std::function<std::expected<void, std::string>(const nlohmann::ordered_json& message)>;

struct ModelTestOptions {
  // The limit over the measured call (shortened in tests).
  std::chrono::milliseconds time_limit = kModelTestTimeout;
};

// Runs the test to its result. Fails with a text only at registration:
// "Invalid model test ID", "Model test ID is already registered" or
// "Failed to register model test progress: {reason}"; every later outcome,
// failures included, is a result. The error detail of the measured call
// never holds the key (each part of an AWS credential for Bedrock) and is
// cut to 2000 characters.
// The adapter comes from `registry` (the program's one registry).
std::expected<ModelTestResult, std::string> run_model_test(
    AppState& state, const providers::ProviderRegistry& registry, const ModelTestRequest& request,
    const ModelTestProgressSink& progress, const ModelTestOptions& options = {});

}  // namespace tarsk::app
