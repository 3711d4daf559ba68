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
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "cadrel-kit/types/messages.hpp"
#include "cadrel-kit/types/sdk_channel.hpp"
#include "cadrel-kit/types/tool_input_schema.hpp"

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

// The files read during one run and the fingerprint of the text each had
// when it was last read or written through the file tools. Keys are the
// resolved path texts as spelled (not canonicalised). Entries are only added
// or replaced. The lock is held for one look-up or one insertion only.
class ReadFileState {
 public:
  // Inserts or replaces the fingerprint of `key`.
  void record(std::string key, std::string fingerprint);
  // The fingerprint recorded for `key`, or none.
  std::optional<std::string> lookup(std::string_view key) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
};

// Where the files of one call may really lie, as its permission check
// judged them. The working folder is held: resolved once when the run
// started (its canonical path then) and opened (`folder`), so that what a
// call opens in it is resolved beneath that folder itself, not beneath
// whatever its name or a parent's leads to by now. The file tools open
// what lies in the working folder beneath `folder` (openat2,
// RESOLVE_BENEATH), and check the real path of anything else they open (a
// mapped skill's file: a descriptor's path, not a look-up by name) against
// `readable` before a byte is read; the search tools' programs read under
// a Landlock ruleset made of the same folders. Absent: the call is not
// confined.
struct PathConfinement {
  std::filesystem::path working_directory;              // canonical when the run started
  std::shared_ptr<const tarsk::base::UniqueFd> folder;  // that folder, opened then (O_PATH)
  std::vector<std::filesystem::path> readable;          // reads only (mapped skill folders)
  // The user allowed this call to write a file that has other hard links
  // (which may lie outside the working folder); without it such a file is
  // refused before it is opened for writing.
  bool linked_write_allowed = false;

  // Whether `real` (canonical) lies inside a folder the access may use.
  bool allows(const std::filesystem::path& real, bool write) const;
  // "Path '{shown}' now resolves to '{real}', outside working directory
  // '{working_directory}': a folder on its way changed after the permission
  // check, so nothing was read" (or "written").
  std::string refusal(std::string_view shown, const std::filesystem::path& real, bool write) const;
};

// What every call of a run receives. Copies share the abort signal and the
// read-file state; the query loop makes one per run, with a new, empty
// read-file state.
struct ToolContext {
  std::string cwd;                   // the run's working directory
  std::optional<std::string> shell;  // the shell program to use; none: automatic
  std::string tool_text;             // the caller's value, passed through unchanged
  std::stop_token abort;             // the run's abort signal
  std::shared_ptr<ReadFileState> read_file_state = std::make_shared<ReadFileState>();
  // Whether this call may reach the services of this machine and of private
  // networks (WebFetch reads it). Set per call by the executor: granted by
  // the permission decision, or always when a run has no permission
  // callback.
  bool local_network = false;
  // Set per call by the executor from the permission decision, like
  // `local_network`; none when the call is not confined.
  std::shared_ptr<const PathConfinement> confinement = nullptr;
};

// The call a tool is running for: its tool-use id and the run's event
// sender. The executor installs it on the thread that runs `Tool::call`, for
// the duration of that call only (not during the permission callback, and
// not at all when the run has no event channel); tools that stream progress
// (the shell and search tools) read it and hand it to the command runner.
struct ToolEventContext {
  std::string tool_use_id;
  SdkSender events;
};
using ToolProgressSink = ToolEventContext;

// The current call's context, or none outside a call run by the executor
// (or when the run has no event channel).
std::optional<ToolEventContext> current_tool_event_context();
inline std::optional<ToolProgressSink> current_tool_progress_sink() {
  return current_tool_event_context();
}
// The current call's event sender; one without a channel outside a call.
SdkSender task_event_sender();

// Installs a context on the current thread for its lifetime.
class ScopedToolEventContext {
 public:
  explicit ScopedToolEventContext(std::optional<ToolEventContext> context);
  ~ScopedToolEventContext();
  ScopedToolEventContext(const ScopedToolEventContext&) = delete;
  ScopedToolEventContext& operator=(const ScopedToolEventContext&) = delete;

 private:
  std::optional<ToolEventContext> previous_;
};

class Tool {
 public:
  virtual ~Tool() = default;

  // The name the model calls the tool by.
  virtual std::string_view name() const = 0;
  virtual std::string_view description() const = 0;
  // The input schema. A tool overrides this one or `input_schema_value` (or
  // both): each default is derived from the other. The default reads
  // `input_schema_value` back (the empty object schema when that is not a
  // schema).
  virtual ToolInputSchema input_schema() const;
  // The input schema as a JSON object. Default: `input_schema` written by
  // `tool_input_schema_to_json`.
  virtual Json input_schema_value() const;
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
