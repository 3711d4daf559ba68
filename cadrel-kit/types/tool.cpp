/*
 * Builds tool results and error texts, guards the record of read files, judges paths against a
 * call's folders, and keeps the current call's event context and a tool's two schema forms. The
 * context and the schema flag are thread-local, so what one thread installs is not seen by a
 * thread that a tool starts itself. Each default schema method calls the other through virtual
 * dispatch, and the flag breaks the cycle when neither is overridden.
 */
#include "cadrel-kit/types/tool.hpp"

#include <nlohmann/json.hpp>

#include "base/path_resolution.hpp"
#include "cadrel-kit/types/tool_input_schema.hpp"

namespace cadrel {

ToolResult ToolResult::text(std::string text) {
  return ToolResult{.content = {ToolResultText{std::move(text)}}, .is_error = false};
}

ToolResult ToolResult::error(std::string text) {
  return ToolResult{.content = {ToolResultText{std::move(text)}}, .is_error = true};
}

std::string ToolError::display() const {
  switch (kind_) {
    case Kind::ExecutionFailed:
      return "Tool execution failed: " + detail_;
    case Kind::InvalidInput:
      return "Invalid input: " + detail_;
    case Kind::PermissionDenied:
      return "Permission denied: " + detail_;
    case Kind::Io:
      return "IO error: " + detail_;
    case Kind::Serialization:
      return "Serialization error: " + detail_;
    case Kind::Aborted:
      return "Tool aborted";
  }
  return detail_;
}

namespace {

thread_local std::optional<ToolEventContext> current_context;
// Set while a default schema operation runs, so that a tool overriding
// neither gets the empty schema instead of endless recursion.
thread_local bool deriving_schema = false;

// Clears the flag on every exit, exceptions included. It resets to false rather than to an earlier
// value, which holds because both users test the flag before they make a guard.
struct DerivingSchema {
  DerivingSchema() { deriving_schema = true; }
  ~DerivingSchema() { deriving_schema = false; }
};

}  // namespace

bool PathConfinement::allows(const std::filesystem::path& real, bool write) const {
  if (tarsk::base::path_is_within(real, working_directory)) return true;
  // The readable folders never grant a write, so a write is decided by the working folder alone.
  if (write) return false;
  for (const auto& folder : readable)
    if (tarsk::base::path_is_within(real, folder)) return true;
  return false;
}

std::string PathConfinement::refusal(std::string_view shown, const std::filesystem::path& real,
                                     bool write) const {
  return "Path '" + std::string(shown) + "' now resolves to '" + real.string() +
         "', outside working directory '" + working_directory.string() +
         "': a folder on its way changed after the permission check, so nothing was " +
         (write ? "written" : "read");
}

void ReadFileState::record(std::string key, std::string fingerprint) {
  std::unique_lock lock(mutex_);
  entries_.insert_or_assign(std::move(key), std::move(fingerprint));
}

std::optional<std::string> ReadFileState::lookup(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The text is copied out while the lock is held, since a concurrent `record` may replace the
  // entry right afterwards.
  return it->second;
}

std::optional<ToolEventContext> current_tool_event_context() { return current_context; }

SdkSender task_event_sender() { return current_context ? current_context->events : SdkSender(); }

ScopedToolEventContext::ScopedToolEventContext(std::optional<ToolEventContext> context)
    : previous_(std::move(current_context)) {
  // The old context has to be saved first, in the initialiser. Nested scopes must end in reverse
  // order on the thread that made them, or a stale context is put back.
  current_context = std::move(context);
}

ScopedToolEventContext::~ScopedToolEventContext() { current_context = std::move(previous_); }

ToolInputSchema Tool::input_schema() const {
  if (deriving_schema) return empty_object_schema();
  const Json value = [&] {
    DerivingSchema guard;
    return input_schema_value();
  }();
  auto schema = schema_value_to_input_schema(value);
  return schema ? std::move(*schema) : empty_object_schema();
}

Json Tool::input_schema_value() const {
  if (deriving_schema) return empty_object_schema_json();
  DerivingSchema guard;
  return tool_input_schema_to_json(input_schema());
}

bool Tool::is_read_only(const Json&) const { return false; }
bool Tool::is_concurrency_safe(const Json&) const { return false; }

std::shared_ptr<Tool> find_tool_by_name(const ToolMap& tools, std::string_view name) {
  auto it = tools.find(name);
  return it == tools.end() ? nullptr : it->second;
}

void register_tool(ToolMap& tools, std::shared_ptr<Tool> tool) {
  // Copied before `tool` is moved from; the pointer must not be null. Whoever still holds a
  // replaced tool keeps it alive through their own pointer.
  std::string name(tool->name());
  tools.insert_or_assign(std::move(name), std::move(tool));
}

Json empty_object_schema_json() { return tool_input_schema_to_json(empty_object_schema()); }

}  // namespace cadrel
