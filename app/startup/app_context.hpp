#pragma once

// The generated context is built at start-up on a helper thread with an
// 8 MiB stack (app/generated_context/generated_context.hpp).

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "app/generated_context/app_config.hpp"

namespace tarsk::app {

inline constexpr std::size_t kAppContextStackBytes = 8 * 1024 * 1024;

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it.
// Errors: the thread could not be created ("unable to create thread with
// 8MiB stack"), or `work` ended by an exception (its text).
struct LargeStackError {
  bool not_started = false;
  std::string message;
};
std::expected<void, LargeStackError> run_on_large_stack(
    const std::function<void()>& work, std::size_t stack_bytes = kAppContextStackBytes);

}  // namespace tarsk::app
