/*
 * Turns dispatcher calls into model test runs: it reads the arguments, hands them to the runner
 * with a progress sink wrapped around the caller's channel, and answers with the result as JSON.
 * Cancelling goes through the registry in the application state, where a test is found by its id.
 * An argument that cannot be read ends the command before a test begins.
 */
#include "app/commands/model_test/model_test_commands.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "app/commands/model_test/model_test_records.hpp"
#include "app/commands/model_test/model_test_registry.hpp"
#include "app/commands/model_test/model_test_runner.hpp"
#include "app/state/app_state.hpp"
#include "providers/registry.hpp"

namespace tarsk::app {

namespace {

CommandResult test_model(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto registry = TRY(ctx.state<providers::ProviderRegistry>("registry"));
  ModelTestRequest request;
  request.test_id = TRY(ctx.string("testId"));
  request.provider_id = TRY(ctx.string("providerId"));
  request.model_id = TRY(ctx.string("modelId"));
  request.prompt = TRY(ctx.optional_string("prompt"));
  request.thinking_level = TRY(ctx.optional_string("thinkingLevel"));
  const Channel channel = TRY(ctx.channel("onEvent"));
  // The shell's channel hands each message to the event stream and learns
  // nothing of its delivery, so sending never fails here.
  const ModelTestProgressSink progress =
      [&channel](const Json& message) -> std::expected<void, std::string> {
    channel.send(message);
    return {};
  };
  ModelTestOptions options;
  options.time_limit = model_test_time_limit();
  auto result = run_model_test(*state, *registry, request, progress, options);
  // A test that fails, times out or is cancelled still gives a result with its status; an error
  // here means that no record could be made, as with an invalid test id.
  if (!result) return std::unexpected(CommandError(std::move(result).error()));
  return result->to_json();
}

CommandResult cancel_model_test(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto test_id = TRY(ctx.string("testId"));
  cancel_registered_model_test(state->model_tests, test_id);
  return CommandOutput();
}

CommandResult get_model_test_config(CommandContext&) { return model_test_config_json(); }

}  // namespace

std::chrono::milliseconds model_test_time_limit() {
  const char* value = std::getenv("TARSK_MODEL_TEST_TIMEOUT_MS");
  if (value != nullptr) {
    const std::string_view text(value);
    long long ms = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The whole text has to be one positive number: "400" gives 400 ms, while "400ms" stops at the
    // "m", "0" is not positive and a number too large sets `error`, so each of these falls through
    // to the default.
    if (error == std::errc() && end == text.data() + text.size() && ms > 0) {
      return std::chrono::milliseconds(ms);
    }
  }
  return kModelTestTimeout;
}

std::vector<CommandSpec> model_test_commands() {
  return {
      task_command("test_model", test_model),
      task_command("cancel_model_test", cancel_model_test),
      task_command("get_model_test_config", get_model_test_config),
  };
}

}  // namespace tarsk::app
