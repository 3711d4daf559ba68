#pragma once

// The program's configuration as the shell uses it: package name, version,
// identifier, deep-link schemes and the window entries. Built on a helper
// thread with an 8 MiB stack at start-up.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.hpp"

namespace tarsk::app {

inline constexpr std::string_view kPackageName = "tarsk";
inline constexpr std::string_view kAppVersion = "0.1.0";
inline constexpr std::string_view kAppIdentifier = "com.tarsk.app";
inline constexpr std::size_t kAppContextStackBytes = 8 * 1024 * 1024;

struct AppContext {
  std::string package_name;
  std::string version;
  std::string identifier;
  std::vector<std::string> deep_link_schemes;
  std::vector<platform::WindowConfig> windows;
};

AppContext generate_app_context();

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
