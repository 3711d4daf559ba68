/*
 * Builds a selection toolbar controller whose services all lead back to fields of the world, so a
 * test scripts it by changing those fields. Observations enter through `publish`, which takes the
 * event and timer path, or through `show`, which calls the controller directly. Results are read
 * back from the headless window, the recorded events and the controller's state. Time stands still
 * until `advance` is called.
 */
#include "app/testing/toolbar_world.hpp"

#include <gtest/gtest.h>

namespace tarsk::app::toolbar_testing {

namespace {

MonitorBody idle_monitor() {
  // Reports a successful start first, because the body then blocks until its stop is signalled.
  return [](SelectionEventSender, std::shared_ptr<MonitorStop> stop, StartReport report) {
    (void)report.send(StartResult{});
    stop->wait();
  };
}

}  // namespace

ToolbarWorld::ToolbarWorld(ManagedState* states) {
  settings.selection_toolbar.enabled = true;
  settings.selection_toolbar.display_mode = core::ToolbarDisplayMode::Compact;
  (void)windows.create_startup_windows();
  app.windows = &windows;
  app.events = &events;
  app.clipboard = &clipboard;
  app.states = states;
  ToolbarServices services;
  services.app = app;
  // Reads the fields at each call, so a test can change `settings` or `load_error` between two
  // loads.
  services.load_settings = [this]() -> std::expected<core::AppSettings, std::string> {
    if (!load_error.empty()) return std::unexpected(load_error);
    return settings;
  };
  services.start_monitors = [this](const SelectionEventSender& sender) -> MonitorStartResult {
    // Counted before the choice, so scripted starts and failed ones count too.
    ++monitor_starts;
    if (start_monitors) return start_monitors(sender);
    return start_selection_monitors(sender, {idle_monitor(), idle_monitor()});
  };
  services.own_window_at = [this](double x, double y) {
    // With no function set the answer is false: no point belongs to an own window.
    return own_window_at && own_window_at(x, y);
  };
  services.timers = timers;
  // Milliseconds since the clock's epoch: the manual clock starts at 0, so after the constructor's
  // last line this gives 1000.
  services.clock = [timers = timers] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(timers->now().time_since_epoch())
            .count());
  };
  services.new_id = [this] { return "sel-" + std::to_string(++next_id); };
  controller = SelectionToolbarController::create(std::move(services));
  if (states) states->manage(controller);
  advance(1000);  // the clock starts away from zero
}

ToolbarWorld::~ToolbarWorld() { controller.reset(); }

SelectionObservation ToolbarWorld::text(std::string text, std::string source_app, ScreenRect anchor,
                                        AnchorKind kind) {
  return {std::move(text), std::move(source_app), "label", "42", anchor, kind};
}

void ToolbarWorld::advance(std::uint64_t ms) { timers->advance(std::chrono::milliseconds(ms)); }

void ToolbarWorld::publish(const SelectionObservation& observation) {
  controller->handle_event(SelectionEvent{observation});
  // `advance` also runs a task due exactly at its end, so moving by just the delay is enough.
  advance(SelectionDebounceState::kDefaultDelayMs);
}

std::string ToolbarWorld::show(const SelectionObservation& observation) {
  auto shown = controller->show_selection_toolbar(settings, observation, std::nullopt);
  EXPECT_TRUE(shown) << shown.error();
  // Read from the state, so after a failed show this can still be the id of an earlier session.
  auto current = session();
  return current ? current->selection_id : std::string();
}

std::shared_ptr<platform::Window> ToolbarWorld::toolbar_window() {
  return windows.get_window("selection-toolbar");
}

platform::PhysicalPosition ToolbarWorld::toolbar_position() {
  auto window = toolbar_window();
  if (!window) return {};
  return window->outer_position().value_or(platform::PhysicalPosition{});
}

platform::PhysicalSize ToolbarWorld::toolbar_size() {
  auto window = toolbar_window();
  if (!window) return {};
  return window->inner_size().value_or(platform::PhysicalSize{});
}

std::vector<std::string> ToolbarWorld::payloads(std::string_view event) {
  std::vector<std::string> out;
  for (const auto& recorded : events.named(event)) out.push_back(recorded.payload);
  return out;
}

std::optional<SelectionToolbarSession> ToolbarWorld::session() {
  // The lock is held until the returned copy is made.
  auto lock = controller->state.lock();
  return controller->state.state().session;
}

}  // namespace tarsk::app::toolbar_testing
