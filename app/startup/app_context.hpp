#pragma once

// The generated context is built at start-up on a helper thread with an
// 8 MiB stack (app/generated_context/generated_context.hpp).

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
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

// The same begun now and waited for later, so that the caller goes on
// meanwhile: `wait` (once) says how it ended, with the same errors. Dropped
// without it, it waits.
class LargeStackRun {
 public:
  explicit LargeStackRun(std::function<void()> work,
                         std::size_t stack_bytes = kAppContextStackBytes);
  LargeStackRun(const LargeStackRun&) = delete;
  LargeStackRun& operator=(const LargeStackRun&) = delete;
  ~LargeStackRun();

  std::expected<void, LargeStackError> wait();

 private:
  struct Job;
  std::unique_ptr<Job> job_;
};

}  // namespace tarsk::app
