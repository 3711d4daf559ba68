#pragma once

// Runs one toolbar AI request: switches the window to its result surface,
// announces the run, prepares the provider call and streams the answer on
// a task of its own into the run record and "selection-toolbar://run",
// reasoning wrapped in think markup and stamped with its durations at the
// end.
//
// Threads: each run's stream task runs on a thread that `ToolbarRunTasks`
// owns; the task ends by itself (completion, stop path, failure, refused
// delta) and the owner joins ended tasks on the next start and stops and
// joins the rest when it goes (the program's exit), so no task outlives
// the controller.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/selection_toolbar/toolbar_run.hpp"
#include "core/types/chat.hpp"

namespace tarsk::app {

class SelectionToolbarController;
struct AppState;

// The separator before a later think block, its opening and its closing.
inline constexpr std::string_view kThinkSeparator = "\n\n";
inline constexpr std::string_view kThinkOpening = "<think data-tarsk=\"1\">\n";
inline constexpr std::string_view kThinkClosing = "\n</think>\n\n";

struct ToolbarRunRequest {
  core::ChatRequest chat_request;
  std::string provider_id;
  std::string request_id;
  std::string selection_id;
  std::string tool_id;
  std::optional<std::string> user_input;
  CancelFlag cancel_flag;
  ToolbarRunMode mode = ToolbarRunMode::NewTool;
};

struct ToolRunStarted {
  std::string request_id;
  ModelTarget model_target;
};

class ToolbarRunTasks {
 public:
  ToolbarRunTasks() = default;
  ToolbarRunTasks(const ToolbarRunTasks&) = delete;
  ToolbarRunTasks& operator=(const ToolbarRunTasks&) = delete;
  ~ToolbarRunTasks();
  void start(std::function<void(std::stop_token)> body);
  // Stops every task and waits for each.
  void stop_all();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mutex_;
  std::vector<Task> tasks_;
};

std::expected<ToolRunStarted, std::string> run_toolbar_tool(
    const std::shared_ptr<SelectionToolbarController>& controller, AppState& state,
    ToolbarRunRequest request);

}  // namespace tarsk::app
