#pragma once

// The toolbar's three tool-run commands: run an AI tool on the session's
// input, ask a follow-up after the latest answer, regenerate the latest
// answer. Each checks the request, builds or extends the session's
// conversation, installs a new current run and hands it to the executor;
// the answer arrives as "selection-toolbar://run" events.

#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "app/selection_toolbar/toolbar_run.hpp"
#include "base/json/error.hpp"

namespace tarsk::app {

// The `options` of a tool run; every key may be absent or null.
struct ToolRunOptions {
  std::optional<std::string> source_language;
  std::optional<std::string> target_language;
  std::optional<std::string> source_text;
  std::optional<std::string> user_input;
  std::optional<ModelTarget> model_target;
};

// {"provider_id", "model_id"}, both texts, other keys ignored.
base::json::ReadResult<ModelTarget> read_model_target(const Json& value);
base::json::ReadResult<ToolRunOptions> read_tool_run_options(const Json& value);

// The messages a run sends: the first content, each answered entry's
// question and answer (at most `limit` entries looked at), the new input.
std::vector<core::ChatMessage> toolbar_run_messages(const ToolbarConversation& conversation,
                                                    const std::optional<std::string>& user_input,
                                                    std::optional<std::size_t> limit);

std::vector<CommandSpec> selection_toolbar_run_commands();

}  // namespace tarsk::app
