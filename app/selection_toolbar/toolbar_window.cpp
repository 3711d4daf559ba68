#include "app/selection_toolbar/toolbar_window.hpp"

#include <functional>

#include "platform/main_loop.hpp"

namespace tarsk::app {

bool run_on_main_loop(const AppHandle& app, const std::function<void()>& work) {
  if (!app.loop) {
    work();
    return true;
  }
  return app.loop->run_and_wait(work);
}

namespace {

using platform::HostResult;

template <typename T>
HostResult<T> on_loop(const AppHandle& app, const std::function<HostResult<T>()>& work) {
  return on_main_loop<T>(app, work);
}

std::shared_ptr<platform::Window> toolbar_window(const AppHandle& app) {
  return app.windows ? app.windows->get_window(kToolbarWindowLabel) : nullptr;
}

// On the loop thread.
HostResult<std::shared_ptr<platform::Window>> precreate_here(const AppHandle& app) {
  if (!app.windows) return std::unexpected(std::string("no window host"));
  if (auto window = toolbar_window(app)) return window;
  return app.windows->build_window(toolbar_window_config());
}

HostResult<platform::MonitorInfo> monitor_here(const AppHandle& app, double x, double y) {
  if (!app.windows) return std::unexpected(std::string(kNoToolbarDisplay));
  auto monitors = app.windows->available_monitors();
  if (!monitors) return std::unexpected(std::move(monitors).error());
  auto primary = app.windows->primary_monitor();
  if (!primary) return std::unexpected(std::move(primary).error());
  return find_toolbar_monitor(*monitors, *primary, x, y);
}

// The monitor for (x, y), then the window; then `apply` on both.
template <typename T>
HostResult<T> place_here(
    const AppHandle& app, double x, double y,
    const std::function<HostResult<T>(platform::Window&, const platform::MonitorInfo&)>& apply) {
  auto window = precreate_here(app);
  if (!window) return std::unexpected(std::move(window).error());
  auto monitor = monitor_here(app, x, y);
  if (!monitor) return std::unexpected(std::move(monitor).error());
  return apply(**window, *monitor);
}

}  // namespace

platform::WindowConfig toolbar_window_config() {
  platform::WindowConfig config;
  config.label = std::string(kToolbarWindowLabel);
  config.title = "Tarsk Selection Toolbar";
  config.url = "index.html";
  config.width = 320;
  config.height = kBarHeight;
  config.create = false;
  config.visible = false;
  config.decorations = false;
  config.transparent = true;
  config.resizable = false;
  config.always_on_top = true;
  config.always_on_bottom = false;
  config.focus = false;
  config.focusable = false;
  config.skip_taskbar = true;
  config.shadow = false;
  config.accept_first_mouse = true;
  return config;
}

HostResult<std::shared_ptr<platform::Window>> precreate_toolbar_window(const AppHandle& app) {
  return on_loop<std::shared_ptr<platform::Window>>(app, [&] { return precreate_here(app); });
}

HostResult<platform::MonitorInfo> find_toolbar_monitor(const AppHandle& app, double x, double y) {
  return on_loop<platform::MonitorInfo>(app, [&] { return monitor_here(app, x, y); });
}

HostResult<void> apply_toolbar_geometry(platform::Window& window, const ToolbarGeometry& g) {
  const bool result = g.surface == ToolbarSurface::Result;
  std::optional<std::pair<double, double>> minimum;
  if (result) minimum = std::pair(kResultWidth, kResultHeight);
  if (auto done = window.set_min_size(minimum); !done) return done;
  if (auto done = window.set_resizable(result); !done) return done;
  if (auto done = window.set_physical_size(physical_size(g)); !done) return done;
  if (auto done = window.set_physical_position(physical_position(g)); !done) return done;
  if (auto done = window.set_focusable(result); !done) return done;
  if (auto done = window.show(); !done) return done;
  // Off and on again: the window comes back above other topmost windows.
  (void)window.set_always_on_top(false);
  (void)window.set_always_on_top(true);
  return {};
}

HostResult<AnchorPlacement> place_toolbar_window(const AppHandle& app, const ScreenRect& anchor,
                                                 AnchorKind kind, ToolbarSurface surface,
                                                 double bar_width, bool prefer_below) {
  return on_loop<AnchorPlacement>(app, [&]() -> HostResult<AnchorPlacement> {
    return place_here<AnchorPlacement>(
        app, anchor.x + anchor.width / 2, anchor.y + anchor.height / 2,
        [&](platform::Window& window,
            const platform::MonitorInfo& monitor) -> HostResult<AnchorPlacement> {
          auto placed =
              plan_anchor_placement(monitor, anchor, kind, surface, bar_width, prefer_below);
          if (auto done = apply_toolbar_geometry(window, placed.geometry); !done) {
            return std::unexpected(std::move(done).error());
          }
          return placed;
        });
  });
}

HostResult<platform::ScreenPoint> place_toolbar_at_point(
    const AppHandle& app, double px, double py, ToolbarSurface surface, double bar_width,
    std::optional<std::pair<double, double>> result_size) {
  return on_loop<platform::ScreenPoint>(app, [&]() -> HostResult<platform::ScreenPoint> {
    return place_here<platform::ScreenPoint>(
        app, px, py,
        [&](platform::Window& window,
            const platform::MonitorInfo& monitor) -> HostResult<platform::ScreenPoint> {
          auto g = plan_point_placement(monitor, px, py, surface, bar_width, result_size);
          if (auto done = apply_toolbar_geometry(window, g); !done) {
            return std::unexpected(std::move(done).error());
          }
          return platform::ScreenPoint{g.x, g.y};
        });
  });
}

HostResult<OverflowPlan> plan_overflow(const AppHandle& app, double tx, double ty, double bar_width,
                                       double overflow_height) {
  auto monitor = find_toolbar_monitor(app, tx + bar_width / 2, ty + 18);
  if (!monitor) return std::unexpected(std::move(monitor).error());
  return plan_overflow_geometry(*monitor, tx, ty, bar_width, overflow_height);
}

HostResult<OverflowPlan> apply_overflow_geometry(const AppHandle& app, double tx, double ty,
                                                 double bar_width, double overflow_height) {
  return on_loop<OverflowPlan>(app, [&]() -> HostResult<OverflowPlan> {
    auto monitor = monitor_here(app, tx + bar_width / 2, ty + 18);
    if (!monitor) return std::unexpected(std::move(monitor).error());
    auto plan = plan_overflow_geometry(*monitor, tx, ty, bar_width, overflow_height);
    auto window = precreate_here(app);
    if (!window) return std::unexpected(std::move(window).error());
    ToolbarGeometry g{plan.origin.x, plan.origin.y, ToolbarSurface::Overflow,
                      plan.scale,    bar_width,     overflow_height};
    if (auto done = apply_toolbar_geometry(**window, g); !done) {
      return std::unexpected(std::move(done).error());
    }
    return plan;
  });
}

HostResult<AnchorPlacement> place_result_at_origin(const AppHandle& app, platform::ScreenPoint t,
                                                   double bar_width, std::pair<double, double> size,
                                                   bool prefer_below) {
  return on_loop<AnchorPlacement>(app, [&]() -> HostResult<AnchorPlacement> {
    return place_here<AnchorPlacement>(
        app, t.x + bar_width / 2, t.y + 18,
        [&](platform::Window& window,
            const platform::MonitorInfo& monitor) -> HostResult<AnchorPlacement> {
          auto placed = plan_result_at_origin(monitor, t, bar_width, size, prefer_below);
          if (auto done = apply_toolbar_geometry(window, placed.geometry); !done) {
            return std::unexpected(std::move(done).error());
          }
          return placed;
        });
  });
}

std::optional<platform::ScreenPoint> toolbar_window_position(const AppHandle& app) {
  auto position = on_loop<platform::ScreenPoint>(app, [&]() -> HostResult<platform::ScreenPoint> {
    auto window = toolbar_window(app);
    if (!window) return std::unexpected(std::string(kToolbarWindowUnavailable));
    auto outer = window->outer_position();
    if (!outer) return std::unexpected(std::move(outer).error());
    return platform::ScreenPoint{static_cast<double>(outer->x), static_cast<double>(outer->y)};
  });
  if (!position) return std::nullopt;
  return *position;
}

std::optional<ScreenRect> toolbar_outer_rect(const AppHandle& app) {
  auto rect = on_loop<ScreenRect>(app, [&]() -> HostResult<ScreenRect> {
    auto window = toolbar_window(app);
    if (!window) return std::unexpected(std::string(kToolbarWindowUnavailable));
    auto outer = window->outer_position();
    if (!outer) return std::unexpected(std::move(outer).error());
    auto size = window->outer_size();
    if (!size) return std::unexpected(std::move(size).error());
    return ScreenRect{static_cast<double>(outer->x), static_cast<double>(outer->y),
                      static_cast<double>(size->width), static_cast<double>(size->height)};
  });
  if (!rect) return std::nullopt;
  return *rect;
}

bool toolbar_window_visible(const AppHandle& app) {
  auto visible = on_loop<bool>(app, [&]() -> HostResult<bool> {
    auto window = toolbar_window(app);
    if (!window) return false;
    return window->is_visible();
  });
  return visible && *visible;
}

std::optional<std::string> hide_toolbar_window(const AppHandle& app) {
  auto hidden = on_loop<void>(app, [&]() -> HostResult<void> {
    auto window = toolbar_window(app);
    if (!window) return {};
    return window->hide();
  });
  if (!hidden) return std::move(hidden).error();
  return std::nullopt;
}

HostResult<void> focus_toolbar_window(const AppHandle& app) {
  return on_loop<void>(app, [&]() -> HostResult<void> {
    auto window = toolbar_window(app);
    if (!window) return std::unexpected(std::string(kToolbarWindowNotAvailable));
    return window->set_focus();
  });
}

HostResult<WindowFrame> read_window_frame(const AppHandle& app, std::string_view label,
                                          std::string_view missing) {
  return on_loop<WindowFrame>(app, [&]() -> HostResult<WindowFrame> {
    auto window = app.windows ? app.windows->get_window(label) : nullptr;
    if (!window) return std::unexpected(std::string(missing));
    auto position = window->outer_position();
    if (!position) return std::unexpected(std::move(position).error());
    auto size = window->inner_size();
    if (!size) return std::unexpected(std::move(size).error());
    auto scale = window->scale_factor();
    if (!scale) return std::unexpected(std::move(scale).error());
    return WindowFrame{*position, *size, *scale};
  });
}

HostResult<ToolbarWindowGeometry> read_toolbar_geometry(const AppHandle& app) {
  auto placement = read_window_frame(app, kToolbarWindowLabel, kToolbarWindowUnavailable);
  if (!placement) return std::unexpected(std::move(placement).error());
  return ToolbarWindowGeometry{
      {static_cast<double>(placement->position.x), static_cast<double>(placement->position.y)},
      static_cast<double>(placement->size.width),
      static_cast<double>(placement->size.height),
      placement->scale};
}

std::string main_window_theme(const AppHandle& app) {
  auto theme = on_loop<std::string>(app, [&]() -> HostResult<std::string> {
    auto window = app.windows ? app.windows->get_window("main") : nullptr;
    if (!window) return std::string("light");
    return window->theme();
  });
  return theme && *theme == "dark" ? "dark" : "light";
}

}  // namespace tarsk::app
