#include "app/selection_toolbar/selection_monitors.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tarsk::app {

namespace {

constexpr std::string_view kClosedChannel = "receiving on a closed channel";

}  // namespace

// ---------------------------------------------------------------- stop

MonitorStop::MonitorStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MonitorStop::~MonitorStop() {
  if (fd_ >= 0) ::close(fd_);
}

void MonitorStop::request() {
  {
    std::lock_guard lock(mutex_);
    if (requested_.exchange(true)) return;
  }
  changed_.notify_all();
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
  }
}

void MonitorStop::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return requested_.load(); });
}

// ---------------------------------------------------------------- threads

std::expected<std::thread, std::string> spawn_named_thread(std::string_view name,
                                                           std::function<void()> body) {
  std::string short_name(name.substr(0, 15));
  try {
    return std::thread([short_name, body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), short_name.c_str());
      body();
    });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

SelectionMonitorHandle::SelectionMonitorHandle(std::shared_ptr<MonitorStop> selection_stop,
                                               std::thread selection,
                                               std::shared_ptr<MonitorStop> input_stop,
                                               std::thread input)
    : selection_stop_(std::move(selection_stop)),
      selection_(std::move(selection)),
      input_stop_(std::move(input_stop)),
      input_(std::move(input)) {}

SelectionMonitorHandle::~SelectionMonitorHandle() {
  selection_stop_->request();
  input_stop_->request();
  if (selection_.joinable()) selection_.join();
  if (input_.joinable()) input_.join();
}

namespace {

struct StartedThread {
  std::thread thread;
  std::shared_ptr<MonitorStop> stop;
};

enum class StartFailure { Spawn, Closed, Reported };

std::expected<StartedThread, std::pair<StartFailure, std::string>> start_one(
    std::string_view name, const MonitorBody& body, const SelectionEventSender& events,
    const ThreadSpawner& spawn) {
  auto stop = std::make_shared<MonitorStop>();
  auto [report_sender, report_receiver] = base::sync::oneshot<StartResult>();
  auto report = std::make_shared<StartReport>(std::move(report_sender));
  auto thread = spawn(name, [body, events, stop, report]() mutable {
    body(std::move(events), stop, std::move(*report));
  });
  report.reset();  // the thread's copy is the only one
  if (!thread) {
    return std::unexpected(std::pair(StartFailure::Spawn, std::move(thread.error())));
  }
  auto result = report_receiver.recv();
  if (result && *result) return StartedThread{std::move(*thread), std::move(stop)};
  // The thread ends by itself after a failed start; joining it keeps
  // nothing running behind the error.
  if (thread->joinable()) thread->join();
  if (!result) return std::unexpected(std::pair(StartFailure::Closed, std::string(kClosedChannel)));
  return std::unexpected(std::pair(StartFailure::Reported, std::move(result->error())));
}

}  // namespace

std::expected<std::unique_ptr<SelectionMonitorHandle>, MonitorStartError> start_selection_monitors(
    const SelectionEventSender& events, const MonitorBodies& bodies) {
  auto failure = [](std::string_view prefix, StartFailure kind, std::string message) {
    static constexpr std::string_view kSuffixes[] = {"thread_failed", "start_failed",
                                                     "unavailable"};
    return MonitorStartError{std::string(prefix) + std::string(kSuffixes[static_cast<int>(kind)]),
                             std::move(message), ToolbarPermission::NotRequired};
  };
  auto selection = start_one(kSelectionThreadName, bodies.selection, events, bodies.spawn);
  if (!selection) {
    return std::unexpected(
        failure("uia_", selection.error().first, std::move(selection.error().second)));
  }
  auto input = start_one(kInputThreadName, bodies.input, events, bodies.spawn);
  if (!input) {
    selection->stop->request();
    if (selection->thread.joinable()) selection->thread.join();
    return std::unexpected(
        failure("windows_global_event_", input.error().first, std::move(input.error().second)));
  }
  return std::make_unique<SelectionMonitorHandle>(std::move(selection->stop),
                                                  std::move(selection->thread),
                                                  std::move(input->stop), std::move(input->thread));
}

}  // namespace tarsk::app
