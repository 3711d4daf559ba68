#include "cadrel-kit/testing/scripted.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>

#include "base/log.hpp"

namespace cadrel::testing {

// Wraps a fixed result in a step that ignores the request, the event sender and the stop token.
void ScriptedApiClient::push(ApiResult result) {
  push([result = std::move(result)](const ModelRequest&, const SdkSender&, std::stop_token) {
    return result;
  });
}

void ScriptedApiClient::push(Step step) {
  std::lock_guard lock(mutex_);
  steps_.push_back(std::move(step));
}

ApiResult ScriptedApiClient::create_message(const ModelRequest& request, const SdkSender& events,
                                            std::stop_token stop) const {
  // Declared outside the locked block so that the step can be taken under the lock and run after
  // it is released.
  Step step;
  {
    std::lock_guard lock(mutex_);
    // Copies the model name and the message, system and tool lists, so the record stays valid
    // after the caller's request is gone.
    RecordedRequest recorded{.model = std::string(request.model),
                             .max_tokens = request.max_tokens,
                             .messages = {request.messages.begin(), request.messages.end()},
                             .system = std::nullopt,
                             .tools = std::nullopt,
                             .thinking = request.thinking};
    // An absent system prompt or tool list stays nullopt, which a test can tell from an empty one.
    if (request.system) recorded.system.emplace(request.system->begin(), request.system->end());
    if (request.tools) recorded.tools.emplace(request.tools->begin(), request.tools->end());
    requests_.push_back(std::move(recorded));
    // The request is already recorded at this point, so a call beyond the end of the script still
    // shows up in requests().
    if (steps_.empty()) return std::unexpected(ApiError::parse("script ended"));
    step = std::move(steps_.front());
    steps_.pop_front();
  }
  // Runs without the lock. A step may block until it is stopped, and push() and requests() must
  // stay usable from other threads meanwhile.
  return step(request, events, stop);
}

std::vector<RecordedRequest> ScriptedApiClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

ScriptedApiClient::Step wait_for_stop_step() {
  return [](const ModelRequest&, const SdkSender&, std::stop_token stop) -> ApiResult {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // Nothing notifies and the condition is never true, so only a stop request ends the wait; one
    // made earlier ends it at once. With a token that can never be stopped, this blocks for good.
    cv.wait(lock, stop, [] { return false; });
    return std::unexpected(ApiError::network("cancelled"));
  };
}

ModelResponse text_answer(std::string text, Usage usage) {
  return ModelResponse{.role = ApiRole::Assistant,
                       .content = {TextBlock{std::move(text)}},
                       .stop_reason = "end_turn",
                       .usage = usage};
}

ModelResponse tool_answer(std::vector<ContentBlock> content, Usage usage) {
  return ModelResponse{.role = ApiRole::Assistant,
                       .content = std::move(content),
                       .stop_reason = "tool_use",
                       .usage = usage};
}

ToolUseBlock tool_use(std::string id, std::string name, const Json& input) {
  return ToolUseBlock{.id = std::move(id), .name = std::move(name), .input = input};
}

ScriptedTool::ScriptedTool(std::string name, bool concurrency_safe, Behaviour behaviour)
    : name_(std::move(name)),
      description_("The " + name_ + " tool"),
      concurrency_safe_(concurrency_safe),
      behaviour_(std::move(behaviour)) {}

Json ScriptedTool::input_schema_value() const {
  Json schema = empty_object_schema_json();
  // The title gives each differently named tool a schema of its own.
  schema["title"] = name_;
  return schema;
}

bool ScriptedTool::is_concurrency_safe(const Json&) const { return concurrency_safe_; }

ToolOutcome ScriptedTool::call(const Json& input, const ToolContext& context) const {
  {
    // Only the recording is locked; the behaviour runs outside, so parallel calls can overlap and
    // may read inputs() themselves.
    std::lock_guard lock(mutex_);
    inputs_.push_back(input);
  }
  ++calls_;
  return behaviour_(input, context);
}

std::vector<Json> ScriptedTool::inputs() const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& input : inputs_) out.push_back(*input);
  return out;
}

LogLines::LogLines() {
  // Lowers the bar only if warnings are off, and so keeps a more talkative setting as it is.
  if (!tarsk::base::log::enabled(tarsk::base::log::Level::Warn)) {
    tarsk::base::log::set_threshold(tarsk::base::log::Level::Warn);
  }
  // The sink holds a pointer to this object, which is why the destructor replaces it with an empty
  // one.
  tarsk::base::log::set_sink_for_testing(
      [this](tarsk::base::log::Level level, std::string_view target, std::string_view message) {
        // Higher values are less severe, so warnings and anything graver pass.
        if (level > tarsk::base::log::Level::Warn) return;
        std::lock_guard lock(mutex_);
        warnings_.push_back(std::string(target) + ": " + std::string(message));
      });
}

LogLines::~LogLines() { tarsk::base::log::set_sink_for_testing({}); }

std::vector<std::string> LogLines::warnings() const {
  std::lock_guard lock(mutex_);
  return warnings_;
}

std::vector<SDKMessage> drain(SdkReceiver& receiver, std::chrono::milliseconds timeout) {
  std::vector<SDKMessage> out;
  for (;;) {
    // The deadline is set anew for each message, so the timeout limits the gap between messages
    // and not the whole run: with 100 ms and three messages, draining may take nearly 400 ms. The
    // first receive that yields nothing ends the list.
    auto message = receiver.recv(std::chrono::steady_clock::now() + timeout);
    if (!message) break;
    out.push_back(std::move(*message));
  }
  return out;
}

std::vector<std::string> names(const std::vector<SDKMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.emplace_back(sdk_message_name(m));
  return out;
}

}  // namespace cadrel::testing
