#pragma once

// Test support for the engine: a model client that answers from a script
// and records every request, a tool whose behaviour a test sets, and a
// reader that drains a run's channel.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cadrel-kit/api/client.hpp"
#include "cadrel-kit/types/sdk_channel.hpp"
#include "cadrel-kit/types/tool.hpp"

namespace cadrel::testing {

// What one create_message was given, copied.
struct RecordedRequest {
  std::string model;
  std::uint64_t max_tokens = 0;
  std::vector<ApiMessage> messages;
  std::optional<std::vector<SystemBlock>> system;
  std::optional<std::vector<ToolDefinition>> tools;
  std::optional<ThinkingConfig> thinking;
};

class ScriptedApiClient final : public ApiClient {
 public:
  using Step = std::function<ApiResult(const ModelRequest&, const SdkSender&, std::stop_token)>;

  explicit ScriptedApiClient(bool openai_format = false) : openai_format_(openai_format) {}

  // Answers, in order; a call past the end fails with Parse "script ended".
  void push(ApiResult result);
  void push(Step step);

  bool is_openai_format() const override { return openai_format_; }
  ApiResult create_message(const ModelRequest& request, const SdkSender& events,
                           std::stop_token stop) const override;

  std::vector<RecordedRequest> requests() const;

 private:
  bool openai_format_;
  mutable std::mutex mutex_;
  mutable std::deque<Step> steps_;
  mutable std::vector<RecordedRequest> requests_;
};

// A step that waits until `stop` is requested, then fails.
ScriptedApiClient::Step wait_for_stop_step();

ModelResponse text_answer(std::string text, Usage usage = {});
ModelResponse tool_answer(std::vector<ContentBlock> content, Usage usage = {});
ToolUseBlock tool_use(std::string id, std::string name, const Json& input);

class ScriptedTool final : public Tool {
 public:
  using Behaviour = std::function<ToolOutcome(const Json& input, const ToolContext& context)>;

  ScriptedTool(std::string name, bool concurrency_safe, Behaviour behaviour);

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  Json input_schema_value() const override;
  bool is_concurrency_safe(const Json& input) const override;
  ToolOutcome call(const Json& input, const ToolContext& context) const override;

  // The inputs of every call, in the order the calls began.
  std::vector<Json> inputs() const;
  int calls() const { return calls_.load(); }

 private:
  std::string name_;
  std::string description_;
  bool concurrency_safe_;
  Behaviour behaviour_;
  mutable std::mutex mutex_;
  mutable std::vector<JsonBox> inputs_;
  mutable std::atomic<int> calls_{0};
};

// Collects the log lines written while it lives (threshold lowered to warn
// at least).
class LogLines {
 public:
  LogLines();
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  // "{target}: {message}" for every line of the level warn or above.
  std::vector<std::string> warnings() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> warnings_;
};

// Every message until the channel ends (or `timeout` passes without one).
std::vector<SDKMessage> drain(SdkReceiver& receiver,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The variant names of the messages, e.g. {"Stage", "System", …}.
std::vector<std::string> names(const std::vector<SDKMessage>& messages);

// Messages of one kind.
template <typename T>
std::vector<T> of_kind(const std::vector<SDKMessage>& messages) {
  std::vector<T> out;
  for (const auto& m : messages)
    if (const auto* p = std::get_if<T>(&m)) out.push_back(*p);
  return out;
}

}  // namespace cadrel::testing
