#pragma once

// The selection toolbar's controller over a scripted desktop: headless
// windows (the main window built, one 1920 × 1080 monitor at scale 1),
// recorded events, a manual clock and timers that fire only when the test
// moves them, an in-memory clipboard, settings the test sets and monitors
// it scripts. Window work runs on the calling thread (no main loop).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/app_handle.hpp"
#include "app/selection_toolbar/selection_controller.hpp"
#include "app/testing/window_world.hpp"
#include "core/types/settings/app_settings.hpp"
#include "platform/clipboard.hpp"
#include "platform/event_sink.hpp"
#include "platform/headless_host.hpp"

namespace tarsk::app::toolbar_testing {

struct ToolbarWorld {
  // `states`: where the controller is registered (none: not registered).
  explicit ToolbarWorld(ManagedState* states = nullptr);
  ~ToolbarWorld();

  // A text observation (by default from xclip, anchored at the pointer).
  static SelectionObservation text(std::string text, std::string source_app = "xclip",
                                   ScreenRect anchor = {500, 400, 1, 1},
                                   AnchorKind kind = AnchorKind::Pointer);

  // Moves the clock and the timers on, running the publications that fall
  // due.
  void advance(std::uint64_t ms);
  // One selection event handled, then its publication after the delay.
  void publish(const SelectionObservation& observation);
  // A session shown for the observation (through the settings' path);
  // its selection id.
  std::string show(const SelectionObservation& observation);

  std::shared_ptr<platform::Window> toolbar_window();
  // The window's outer position and inner size (physical).
  platform::PhysicalPosition toolbar_position();
  platform::PhysicalSize toolbar_size();
  // The payloads of the events with this name, in order.
  std::vector<std::string> payloads(std::string_view event);
  // The session the state holds now.
  std::optional<SelectionToolbarSession> session();

  platform::HeadlessWindowHost windows;
  platform::RecordingEventSink events;
  platform::MemoryClipboard clipboard;
  std::shared_ptr<window_testing::ManualTimerService> timers =
      std::make_shared<window_testing::ManualTimerService>();
  core::AppSettings settings;  // the toolbar on by default
  std::string load_error;      // non-empty: loading the settings fails with it
  // How the monitors start; by default two idle threads that wait for
  // their stop.
  std::function<MonitorStartResult(const SelectionEventSender&)> start_monitors;
  std::function<bool(double, double)> own_window_at;
  int monitor_starts = 0;
  int next_id = 0;
  AppHandle app;
  std::shared_ptr<SelectionToolbarController> controller;
};

}  // namespace tarsk::app::toolbar_testing
