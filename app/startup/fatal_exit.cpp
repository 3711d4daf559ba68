#include "app/startup/fatal_exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include "app/startup_diagnostics/startup_phase.hpp"
#include "base/log.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kFatalExitTarget = "tarsk_lib";

std::mutex& cleanup_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::function<void()>>& cleanups() {
  static std::vector<std::function<void()>> list;
  return list;
}

void report_panic(const std::string& location, const std::string& message) {
  base::log::error(kFatalExitTarget, "Tarsk process panicked at {}: {}", location, message);
  if (auto startup = process_startup_phase())
    report_startup_failure(*startup, StartupError{message, {}});
}

}  // namespace

void add_exit_cleanup(std::function<void()> cleanup) {
  std::lock_guard lock(cleanup_mutex());
  cleanups().push_back(std::move(cleanup));
}

void run_exit_cleanups() {
  std::vector<std::function<void()>> list;
  {
    std::lock_guard lock(cleanup_mutex());
    list.swap(cleanups());
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
    }
  }
}

void exit_process(int code) {
  run_exit_cleanups();
  std::fflush(nullptr);
  std::_Exit(code);
}

void stop_startup(const std::string& message, std::source_location where) {
  report_panic(std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                   std::to_string(where.column()),
               message);
  exit_process(kStartupStoppedExitCode);
}

void install_panic_hook() {
  std::set_terminate([] {
    std::string message = "unknown error";
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
      }
    }
    report_panic("<unknown location>", message);
    run_exit_cleanups();
    std::fflush(nullptr);
    std::abort();
  });
}

}  // namespace tarsk::app
