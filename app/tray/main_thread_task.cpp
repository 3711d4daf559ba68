#include "app/tray/main_thread_task.hpp"

#include <atomic>

#include "platform/main_loop.hpp"

namespace tarsk::app {

namespace {

std::atomic<std::int64_t> limit_override_ms{0};

}  // namespace

namespace detail {

// Without a loop (tests of single pieces) every thread runs the work itself.
bool is_main_thread(const AppHandle& app) {
  return app.loop == nullptr || app.loop->is_loop_thread();
}

bool post_to_main_thread(const AppHandle& app, std::function<void()> task) {
  return app.loop->post(std::move(task));
}

std::chrono::milliseconds main_thread_task_limit() {
  const std::int64_t shortened = limit_override_ms.load();
  return shortened > 0 ? std::chrono::milliseconds(shortened) : kMainThreadTaskLimit;
}

}  // namespace detail

void set_main_thread_task_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
  limit_override_ms.store(limit ? std::max<std::int64_t>(1, limit->count()) : 0);
}

}  // namespace tarsk::app
