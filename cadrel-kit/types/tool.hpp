#pragma once

// The interface every engine tool implements, and what passes through it.
//
// A tool is one shared, immutable object used from any thread: the tool map
// holds it and running calls hold it too. `call` blocks the thread that runs
// it (the executor gives every call a thread of its own, tools/executor.hpp)
// and should watch `ToolContext::abort`: once it is set the executor waits a
// short grace for the call to return, then abandons it (its thread runs on
// with its own copies of the input and the context until the call returns,
// and is joined then).

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cadrel-kit/types/messages.hpp"

namespace cadrel {

// What a call gives back to the model.
struct ToolResult {
  std::vector<ToolResultContentBlock> content;
  bool is_error = false;

  // One text item, not an error.
  static ToolResult text(std::string text);
  // One text item, marked as an error.
  static ToolResult error(std::string text);

  bool operator==(const ToolResult&) const = default;
};

// A tool's failure. The display texts are what the model sees.
class ToolError {
 public:
  enum class Kind { ExecutionFailed, InvalidInput, PermissionDenied, Io, Serialization, Aborted };

  static ToolError execution_failed(std::string detail) {
    return {Kind::ExecutionFailed, std::move(detail)};
  }
  static ToolError invalid_input(std::string detail) {
    return {Kind::InvalidInput, std::move(detail)};
  }
  static ToolError permission_denied(std::string detail) {
    return {Kind::PermissionDenied, std::move(detail)};
  }
  static ToolError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static ToolError serialization(std::string detail) {
    return {Kind::Serialization, std::move(detail)};
  }
  static ToolError aborted() { return {Kind::Aborted, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "Tool execution failed: {detail}", "Invalid input: {detail}", "Permission
  // denied: {detail}", "IO error: {detail}", "Serialization error: {detail}",
  // "Tool aborted".
  std::string display() const;

  bool operator==(const ToolError&) const = default;

 private:
  ToolError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

using ToolOutcome = std::expected<ToolResult, ToolError>;

// State every call of one run shares, behind its reader-writer lock. Created
// empty for each run.
struct ToolRunState {
  std::shared_mutex mutex;
  std::map<std::string, JsonBox> values;
};

// What every call of a run receives. Copies share the abort signal and the
// run state.
struct ToolContext {
  std::string cwd;                   // the run's working directory
  std::optional<std::string> shell;  // the shell program to use; none: automatic
  std::string tool_text;             // the caller's value, passed through unchanged
  std::stop_token abort;             // the run's abort signal
  std::shared_ptr<ToolRunState> state = std::make_shared<ToolRunState>();
};

class Tool {
 public:
  virtual ~Tool() = default;

  // The name the model calls the tool by.
  virtual std::string_view name() const = 0;
  virtual std::string_view description() const = 0;
  // The input schema as a JSON object.
  virtual Json input_schema_value() const = 0;
  // True when the call changes nothing. Default false.
  virtual bool is_read_only(const Json& input) const;
  // True when the call may run beside other calls of the same turn.
  // Default false.
  virtual bool is_concurrency_safe(const Json& input) const;
  // Runs the call (blocking). Exceptions that escape become
  // "Tool execution failed: {what}".
  virtual ToolOutcome call(const Json& input, const ToolContext& context) const = 0;
};

using ToolMap = std::map<std::string, std::shared_ptr<Tool>, std::less<>>;

// The tool of that name (exact, case-sensitive), or null.
std::shared_ptr<Tool> find_tool_by_name(const ToolMap& tools, std::string_view name);

// Stores the tool under its own name, replacing one stored under that name.
void register_tool(ToolMap& tools, std::shared_ptr<Tool> tool);

// {"type":"object","properties":{},"additionalProperties":false}
Json empty_object_schema_json();

}  // namespace cadrel
