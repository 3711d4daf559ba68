// The presentation side of the controller: showing a session, live
// re-anchoring, surface switches, the result panel's geometry and the
// toolbar page's window commands.

#include <fmt/format.h>

#include <cmath>

#include "app/selection_toolbar/selection_controller.hpp"
#include "app/selection_toolbar/toolbar_log.hpp"
#include "app/selection_toolbar/toolbar_window.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"

namespace tarsk::app {

namespace {

using base::log::log_line;
using base::log::LogField;

using toolbar_log::number;
using toolbar_log::text_length;

constexpr std::string_view kPresentationTarget = toolbar_log::kController;
constexpr std::string_view kNoEnabledTools = "Selection toolbar has no enabled tools";
constexpr std::string_view kSessionUnreachable = "the selection toolbar window cannot be reached";
// A window found more than this far from where it was placed was moved by
// the user.
constexpr double kMoveThreshold = 2.0;

// Compares each axis on its own and strictly: a shift of 2 on both axes is not a move, a shift of
// 3 on one axis is. The slack absorbs small differences between the requested and the reported
// position.
bool moved_more_than_threshold(platform::ScreenPoint a, platform::ScreenPoint b) {
  return std::abs(a.x - b.x) > kMoveThreshold || std::abs(a.y - b.y) > kMoveThreshold;
}

// The anchor of an input: a text's rectangle, or a screenshot's point as a
// 1 × 1 pointer box.
std::pair<ScreenRect, AnchorKind> input_anchor(const ToolbarInput& input) {
  if (const auto* text = std::get_if<SelectionObservation>(&input)) {
    return {text->anchor, text->anchor_kind};
  }
  // std::get throws when the input holds another alternative, so a further kind of input needs its
  // own branch before this line.
  const auto& shot = std::get<ScreenshotInput>(input);
  return {ScreenRect{shot.anchor_x, shot.anchor_y, 1, 1}, AnchorKind::Pointer};
}

// Hands out a copy, so callers keep no reference into the guarded value. Two reads are two
// separate steps; values that must match each other rely on presentation_lock.
template <typename T>
T read_value(Guarded<T>& value) {
  return value.with([](const T& v) { return v; });
}

// T is deduced from the slot and from the value, and both must agree. That is why callers wrap a
// plain point in std::optional before storing it in an optional slot.
template <typename T>
void store_value(Guarded<T>& slot, T value) {
  slot.with([&](T& v) { v = std::move(value); });
}

}  // namespace

// ---------------------------------------------------------------- session

bool SelectionToolbarController::emit_toolbar_session(const SelectionToolbarSession& session) {
  return emit_to_toolbar_window(
      app().events, kToolbarSessionEvent,
      [&](base::json::JsonTreeWriter& out) { write_toolbar_session(session, out); });
}

std::string SelectionToolbarController::resolve_toolbar_theme(const core::AppSettings& settings) {
  // A fixed theme counts only when the toolbar does not follow the main window. Then "dark" stays
  // dark, "system" goes on to the main window's theme, and other text gives light.
  if (!settings.selection_toolbar.theme_follow) {
    if (settings.theme_mode == "dark") return "dark";
    if (settings.theme_mode != "system") return "light";
  }
  return main_window_theme(app());
}

ToolbarOutcome SelectionToolbarController::show_selection_toolbar(
    const core::AppSettings& settings, ToolbarInput input, std::optional<std::uint64_t> capture) {
  // Held to the end, so that a show, a surface switch and the end of a drag cannot interleave
  // their window moves and stored positions. The state lock is taken inside it, for short
  // stretches. reanchor_live_selection must therefore call this method without holding it.
  std::lock_guard presentation(presentation_lock);
  const auto& toolbar = settings.selection_toolbar;
  // An ignored input is a success for the caller: it leaves a debug line and no error.
  auto ignored = [](std::string_view reason) {
    base::log::debug(
        kPresentationTarget, "{}",
        log_line("[selection-toolbar-diagnostics] show_input_ignored", {{"reason", reason}}));
    return ToolbarOutcome{};
  };
  if (capture) {
    // A capture's result is shown only while its number is still the current one. If capture 4
    // delivers after the generation has moved to 5, it is dropped. The enabled flag comes from the
    // published settings, not from the settings passed in, which may be older.
    if (*capture != capture_generation.load() || !published_settings().enabled) {
      return ignored("stale_capture_or_disabled");
    }
  } else {
    // An input without a capture number must not replace a screenshot session or disturb a capture
    // in progress. The flag is read again after the state lookup because a capture may start in
    // between.
    bool screenshot_shown = false;
    if (!capture_active.load()) {
      auto lock = state.lock();
      screenshot_shown = snapshot_toolbar_state(state.state()).screenshot_input;
    }
    if (capture_active.load() || screenshot_shown) return ignored("screenshot_session_or_capture");
  }
  const bool screenshot = std::holds_alternative<ScreenshotInput>(input);
  auto session_tools = build_session_tools(toolbar, screenshot);
  // Checked before the window is touched, so a toolbar without tools leaves the present session
  // and window alone.
  if (session_tools.empty()) return std::unexpected(std::string(kNoEnabledTools));
  const double width = toolbar_bar_width(toolbar.display_mode, session_tools.size());
  std::string theme = resolve_toolbar_theme(settings);
  const auto [anchor, kind] = input_anchor(input);
  // The window is placed before the session is replaced. When placing fails, the old session, its
  // run and the stored positions are still intact.
  auto placed = place_toolbar_window(app(), anchor, kind, ToolbarSurface::Toolbar, width,
                                     toolbar.placement == core::ToolbarPlacement::Below);
  if (!placed) {
    report_toolbar_runtime_error(state, "window_show_failed", placed.error());
    return std::unexpected(std::move(placed).error());
  }
  store_value(surface, ToolbarSurface::Toolbar);
  store_value(bar_width, width);
  store_value(placement_preference, toolbar.placement);
  // A new session starts undragged; otherwise the last session's drag would keep this one from
  // being re-anchored.
  dragged = false;
  store_value(resolved_placement, placed->placement);
  // Stores a copy, because the list itself is moved into the session further down.
  store_value(tools, session_tools);

  std::optional<SelectionToolbarSession> delivered;
  const std::string selection_id = new_selection_id();
  {
    auto lock = state.lock();
    ToolbarState& s = state.state();
    // The run gets its cancel signal before the state lets go of it, since whoever still holds the
    // flag can learn of the end only through it.
    if (s.run) s.run->cancel->store(true);
    s.run.reset();
    s.conversation.reset();
    s.capture_error.reset();
    // Without a remembered size, the new session's result panel opens at the default size and
    // follows the placement preference again.
    s.result_size.reset();
    SelectionToolbarSession session;
    session.selection_id = selection_id;
    session.screenshot = screenshot;
    session.tools = std::move(session_tools);
    session.theme = std::move(theme);
    session.language = settings.language;
    session.display_mode = toolbar.display_mode;
    session.translate_target_language = toolbar.translate_target_language;
    session.resolved_placement = placed->placement;
    session.pinned = toolbar.result_pinned_by_default;
    s.session = std::move(session);
    s.input = std::move(input);
    // The copy to send is taken under the same lock as the change and kept only if it carries the
    // new id, so the page is not sent another session in its place.
    auto snapshot = snapshot_toolbar_state(s);
    if (snapshot.session && snapshot.session->selection_id == selection_id) {
      delivered = std::move(snapshot.session);
    }
  }
  const auto& g = placed->geometry;
  base::log::debug(kPresentationTarget, "{}",
                   log_line("[selection-toolbar-diagnostics] selection toolbar placement resolved",
                            {LogField::word("anchor_kind", as_str(kind)),
                             number("anchor_x", anchor.x),
                             number("anchor_y", anchor.y),
                             number("anchor_width", anchor.width),
                             number("anchor_height", anchor.height),
                             number("position_x", g.x),
                             number("position_y", g.y),
                             LogField::word("resolved_placement", debug_name(placed->placement)),
                             {"arbitration", "publish_new"}}));
  base::log::info(kPresentationTarget, "{}",
                  log_line("selection toolbar window shown",
                           {number("position_x", g.x), number("position_y", g.y)}));
  // Two positions are kept: the window's top left corner and the bar's. They are equal for a bare
  // bar but differ when the bar is the bottom row of a taller window, or centred in a wider one.
  store_value(last_placed_origin, std::optional(platform::ScreenPoint{g.x, g.y}));
  store_value(toolbar_origin, std::optional(placed->toolbar_origin));
  if (delivered) {
    const bool ready = frontend_ready.load();
    base::log::debug(
        kPresentationTarget, "{}",
        log_line("[selection-toolbar-diagnostics] selection toolbar show",
                 {{"selection_id", delivered->selection_id}, {"frontend_ready", ready}}));
    if (ready) {
      if (!emit_toolbar_session(*delivered)) {
        base::log::warn(kPresentationTarget, "{}",
                        log_line("[selection-toolbar-diagnostics] session_emit_failed",
                                 {{"error", kSessionUnreachable}}));
      }
    } else {
      std::lock_guard lock(pending_session.mutex);
      // There is one slot, so a later show replaces a session that still waits for the page.
      pending_session.session = std::move(delivered);
    }
  }
  return {};
}

// ---------------------------------------------------------------- re-anchor

void SelectionToolbarController::detect_manual_movement() {
  // Takes no presentation_lock itself, because reanchor_session calls it with the lock held and
  // reanchor_live_selection without. It only raises dragged and leaves last_placed_origin as it
  // was; the flag stays up until a new session is shown.
  auto current = toolbar_window_position(app());
  auto previous = read_value(last_placed_origin);
  // Without a current position or an earlier placement there is nothing to compare, and the window
  // counts as not moved.
  if (!current || !previous || !moved_more_than_threshold(*current, *previous)) return;
  dragged = true;
  base::log::debug(
      kPresentationTarget, "{}",
      log_line("selection toolbar manual movement detected",
               {number("current_x", current->x), number("current_y", current->y),
                number("previous_x", previous->x), number("previous_y", previous->y)}));
}

// Decides what a newly observed text selection does to the toolbar: nothing, move the live
// session, or start a new one. The decision is made on copies with no lock held across it, so
// reanchor_session and show_selection_toolbar check again under presentation_lock.
ToolbarOutcome SelectionToolbarController::reanchor_live_selection(
    const core::AppSettings& settings, SelectionObservation incoming) {
  auto ignored = [](std::string_view reason) {
    base::log::debug(
        kPresentationTarget, "{}",
        log_line("[selection-toolbar-diagnostics] selection_ignored", {{"reason", reason}}));
    return ToolbarOutcome{};
  };
  detect_manual_movement();
  if (capture_active.load()) return ignored("capture_active");
  {
    auto lock = state.lock();
    if (snapshot_toolbar_state(state.state()).screenshot_input) {
      lock.unlock();
      return ignored("screenshot_session");
    }
  }
  std::optional<SelectionObservation> current;
  std::string current_id;
  {
    auto lock = state.lock();
    const ToolbarState& s = state.state();
    if (s.session) {
      // Copied out because the pointer leads into the state and is only good while the lock is
      // held.
      if (const auto* found = find_session_input(s, s.session->selection_id)) {
        current = *found;
        current_id = s.session->selection_id;
      }
    }
  }
  enum class Decision { PublishNew, ReanchorLive, Ignore };
  Decision decision = Decision::PublishNew;
  if (!current) {
    base::log::debug(kPresentationTarget, "{}",
                     log_line("[selection-toolbar-diagnostics] selection observation arbitration",
                              {{"source_app", incoming.source_app},
                               {"text_len", text_length(incoming.text)},
                               LogField::word("incoming_anchor_kind", as_str(incoming.anchor_kind)),
                               LogField::word("arbitration", "PublishNew")}));
  } else {
    // Same text from the same application counts as a repeat; the anchor is left out, since a
    // changed anchor is what a re-anchor is about.
    const bool duplicate =
        incoming.text == current->text && incoming.source_app == current->source_app;
    const ToolbarSurface shown = read_value(surface);
    const bool locked = interaction_locked.load();
    const bool moved_by_hand = dragged.load();
    if (duplicate) {
      // A repeat must not pull the bar from under a user who is interacting with it, has opened
      // another surface or has moved it by hand.
      if (locked || shown != ToolbarSurface::Toolbar || moved_by_hand) {
        decision = Decision::Ignore;
      } else if (current->anchor_kind != AnchorKind::SelectionRect) {
        decision = Decision::Ignore;
      } else if (incoming.anchor_kind == AnchorKind::SelectionRect) {
        decision = Decision::Ignore;
      } else {
        decision = Decision::ReanchorLive;
      }
    } else if (locked || shown == ToolbarSurface::Result) {
      decision = Decision::Ignore;
    }
    // The doubled braces are fmt's escape for literal ones: id "a1" is logged as ReanchorLive {
    // selection_id: "a1" }.
    const std::string arbitration =
        decision == Decision::PublishNew ? "PublishNew"
        : decision == Decision::Ignore
            ? "Ignore"
            : fmt::format("ReanchorLive {{ selection_id: \"{}\" }}", current_id);
    const auto& c = current->anchor;
    const auto& i = incoming.anchor;
    base::log::debug(kPresentationTarget, "{}",
                     log_line("[selection-toolbar-diagnostics] selection observation arbitration",
                              {{"source_app", incoming.source_app},
                               {"text_len", text_length(incoming.text)},
                               LogField::word("current_anchor_kind", as_str(current->anchor_kind)),
                               number("current_anchor_x", c.x),
                               number("current_anchor_y", c.y),
                               number("current_anchor_width", c.width),
                               number("current_anchor_height", c.height),
                               LogField::word("incoming_anchor_kind", as_str(incoming.anchor_kind)),
                               number("incoming_anchor_x", i.x),
                               number("incoming_anchor_y", i.y),
                               number("incoming_anchor_width", i.width),
                               number("incoming_anchor_height", i.height),
                               LogField::word("surface", debug_name(shown)),
                               {"duplicate", duplicate},
                               {"interaction_locked", locked},
                               {"dragged", moved_by_hand},
                               LogField::word("arbitration", arbitration)}));
  }
  switch (decision) {
    case Decision::Ignore:
      return {};
    case Decision::ReanchorLive:
      return reanchor_session(current_id, incoming);
    case Decision::PublishNew:
      break;
  }
  // Showing a new selection sets the runtime to Running if it was in another state, and passes on
  // the permission that was just read.
  auto status = refresh_runtime_status(state);
  if (status.state != ToolbarRuntimeState::Running) {
    set_runtime_status(state, std::nullopt, status.permission, ToolbarRuntimeState::Running);
  }
  // The observation is moved away here, after the last log line that reads it. With no capture
  // number, the screenshot checks in show_selection_toolbar apply.
  return show_selection_toolbar(settings, std::move(incoming), std::nullopt);
}

ToolbarOutcome SelectionToolbarController::reanchor_session(
    const std::string& selection_id, const SelectionObservation& observation) {
  std::lock_guard presentation(presentation_lock);
  // The answers from reanchor_live_selection may be out of date by now, so the capture, drag,
  // surface and lock checks are repeated with presentation_lock held.
  if (capture_active.load()) return {};
  detect_manual_movement();
  const ToolbarSurface shown = read_value(surface);
  const bool locked = interaction_locked.load();
  const bool moved_by_hand = dragged.load();
  if (shown != ToolbarSurface::Toolbar || locked || moved_by_hand) {
    base::log::debug(
        kPresentationTarget, "{}",
        log_line("Live selection reanchor was blocked after presentation state changed",
                 {{"selection_id", selection_id},
                  LogField::word("surface", debug_name(shown)),
                  {"interaction_locked", locked},
                  {"dragged", moved_by_hand},
                  LogField::word("arbitration", "Ignore")}));
    return {};
  }
  // Uses the width and preference stored when the session was shown, so a settings change in
  // between does not alter the live bar.
  const double width = read_value(bar_width);
  const core::ToolbarPlacement preference = read_value(placement_preference);
  std::optional<AnchorPlacement> placed;
  std::optional<SelectionToolbarSession> copy;
  {
    // One hold of the state lock: the placement, the new input and the
    // session's placement go together.
    auto lock = state.lock();
    ToolbarState& s = state.state();
    // Another session may have taken over since the decision; moving the window for the old id
    // would put the new bar at the wrong text.
    if (!s.session || s.session->selection_id != selection_id) {
      lock.unlock();
      base::log::debug(
          kPresentationTarget, "{}",
          log_line("Skipping stale live selection reanchor", {{"selection_id", selection_id}}));
      return {};
    }
    auto result = place_toolbar_window(app(), observation.anchor, observation.anchor_kind,
                                       ToolbarSurface::Toolbar, width,
                                       preference == core::ToolbarPlacement::Below);
    if (!result) {
      // The state lock is released first, because the report is handed the same state.
      lock.unlock();
      report_toolbar_runtime_error(state, "window_reanchor_failed", result.error());
      return std::unexpected(std::move(result).error());
    }
    if (!replace_session_text_input(s, selection_id, observation)) {
      lock.unlock();
      base::log::error(kPresentationTarget, "{}",
                       log_line("Live selection disappeared during atomic reanchor",
                                {{"selection_id", selection_id}}));
      return std::unexpected(std::string("Live selection disappeared during reanchor"));
    }
    // Returns the changed session as a copy, which is sent only after the lock is gone.
    copy = set_session_placement(s, selection_id, result->placement);
    placed = std::move(*result);
  }
  store_value(resolved_placement, placed->placement);
  store_value(last_placed_origin,
              std::optional(platform::ScreenPoint{placed->geometry.x, placed->geometry.y}));
  store_value(toolbar_origin, std::optional(placed->toolbar_origin));
  // A failed send is ignored: the window already stands at its new place, and the re-anchor counts
  // as done.
  if (copy) (void)emit_toolbar_session(*copy);
  base::log::debug(kPresentationTarget, "{}",
                   log_line("live selection toolbar reanchored",
                            {{"selection_id", selection_id},
                             {"source_app", observation.source_app},
                             {"text_len", text_length(observation.text)},
                             LogField::word("anchor_kind", as_str(observation.anchor_kind)),
                             number("anchor_x", observation.anchor.x),
                             number("anchor_y", observation.anchor.y),
                             number("position_x", placed->geometry.x),
                             number("position_y", placed->geometry.y),
                             LogField::word("resolved_placement", debug_name(placed->placement))}));
  return {};
}

// ---------------------------------------------------------------- surfaces

ToolbarOutcome SelectionToolbarController::sync_result_geometry() {
  auto geometry = read_toolbar_geometry(app());
  if (!geometry) return std::unexpected(std::move(geometry).error());
  const auto [x, y] = geometry->position;
  const double w = geometry->width, h = geometry->height, s = geometry->scale;
  // The window reports physical pixels, while the remembered size is free of scale: 800 by 728 at
  // scale 2 is stored as 400 by 364.
  const std::pair<double, double> size{w / s, h / s};
  std::optional<std::pair<double, double>> old_size;
  {
    auto lock = state.lock();
    old_size = state.state().result_size;
    state.state().result_size = size;
  }
  // Swaps in the new position and gets the old one back in a single step, for the comparison
  // below.
  auto old_origin = last_placed_origin.with([&](std::optional<platform::ScreenPoint>& origin) {
    return std::exchange(origin, platform::ScreenPoint{x, y});
  });
  const auto expected = old_size.value_or(std::pair(kResultWidth, kResultHeight));
  // The first time, the size is compared with the default. A size must match exactly, whereas a
  // position has the slack of kMoveThreshold.
  if (size.first != expected.first || size.second != expected.second ||
      (old_origin && moved_more_than_threshold(*old_origin, {x, y}))) {
    dragged = true;
  }
  const double b = read_value(bar_width);
  const bool below = read_value(resolved_placement) == core::ToolbarPlacement::Below;
  // Finds the bar inside the panel: centred, in the top row when the panel opened downwards,
  // otherwise in the bottom row. At scale 1 a 400 by 364 panel at 571, 572 with a 142 wide bar
  // gives 571 + 129 = 700 and 572 + 364 - 36 = 900.
  const platform::ScreenPoint origin{x + (w - b * s) / 2, below ? y : y + h - kBarHeight * s};
  store_value(toolbar_origin, std::optional(origin));
  return {};
}

std::expected<std::optional<core::ToolbarPlacement>, std::string>
SelectionToolbarController::present_toolbar_surface(ToolbarSurface requested,
                                                    std::optional<double> overflow) {
  std::lock_guard presentation(presentation_lock);
  // During a capture only the wanted surface is noted; the window is neither moved nor focused.
  if (capture_active.load()) {
    store_value(surface, requested);
    return std::nullopt;
  }
  const double b = read_value(bar_width);
  std::optional<std::pair<ScreenRect, AnchorKind>> anchor;
  {
    auto lock = state.lock();
    const ToolbarState& s = state.state();
    if (s.session) {
      if (auto input = require_session_input(s, s.session->selection_id)) {
        anchor = input_anchor(**input);
      }
    }
  }
  const ToolbarSurface previous = read_value(surface);
  // Must come before the reads below: it refreshes the remembered size, the window position and
  // the bar's position, all of which decide where the next surface goes.
  if (previous == ToolbarSurface::Result) {
    if (auto synced = sync_result_geometry(); !synced) return std::unexpected(synced.error());
  }
  std::optional<std::pair<double, double>> result_size;
  {
    auto lock = state.lock();
    result_size = state.state().result_size;
  }
  const auto current = toolbar_window_position(app());
  const auto last = read_value(last_placed_origin);
  auto origin = read_value(toolbar_origin);
  // The bar moves by as much as the window did. With the bar at 700, 300 and the window gone from
  // 571, 300 to 591, 310, the bar is now at 720, 310.
  if (current && last && origin && moved_more_than_threshold(*current, *last)) {
    origin =
        platform::ScreenPoint{origin->x + current->x - last->x, origin->y + current->y - last->y};
    dragged = true;
  }
  // For the bare bar, the window's corner is the bar's corner.
  if (!origin && previous == ToolbarSurface::Toolbar) origin = current;
  // An open result panel stays where the user has it; asking for it again only brings the focus
  // back.
  if (requested == ToolbarSurface::Result && previous == ToolbarSurface::Result) {
    if (current) store_value(last_placed_origin, current);
    store_value(toolbar_origin, origin);
    if (auto focused = focus_toolbar_window(app()); !focused) {
      base::log::warn(kPresentationTarget, "{}",
                      log_line("Could not refocus the selection toolbar result surface",
                               {{"error", focused.error()}}));
    }
    return std::nullopt;
  }
  double height = 0;
  if (requested == ToolbarSurface::Overflow) {
    height = clamp_overflow_height(overflow);
    store_value(overflow_height, height);
  } else {
    height = read_value(overflow_height);
  }
  // Once the panel has a remembered size, it keeps the side it last opened to; before that the
  // user's preference decides.
  const core::ToolbarPlacement preference =
      result_size ? read_value(resolved_placement) : read_value(placement_preference);
  const bool prefer_below = preference == core::ToolbarPlacement::Below;

  // What the switch placed: the window origin, the new toolbar origin, a
  // new resolved placement, the side an overflow row grew to.
  std::optional<platform::ScreenPoint> placed_origin;
  std::optional<platform::ScreenPoint> new_origin;
  std::optional<core::ToolbarPlacement> updated;
  std::optional<core::ToolbarPlacement> grown;
  // Common end of the calls that return an anchor placement. On failure it notes nothing and
  // passes the error on through done.
  auto record = [&](platform::HostResult<AnchorPlacement> placed) -> ToolbarOutcome {
    if (!placed) return std::unexpected(std::move(placed).error());
    placed_origin = platform::ScreenPoint{placed->geometry.x, placed->geometry.y};
    new_origin = placed->toolbar_origin;
    updated = placed->placement;
    return {};
  };
  // Dereferences anchor, and result_at_origin dereferences origin, so each may be called only in a
  // branch that has checked its value.
  auto at_anchor = [&](ToolbarSurface placed_surface) {
    return record(place_toolbar_window(app(), anchor->first, anchor->second, placed_surface, b,
                                       prefer_below));
  };
  auto result_at_origin = [&]() {
    return record(place_result_at_origin(
        app(), *origin, b, result_size.value_or(std::pair(kResultWidth, kResultHeight)),
        prefer_below));
  };
  ToolbarOutcome done;
  switch (requested) {
    case ToolbarSurface::Toolbar:
      // A known bar position wins over the anchor, so closing a panel or overflow brings the bar
      // back to where it was and not to the selected text.
      if (origin) {
        auto at = place_toolbar_at_point(app(), origin->x, origin->y, ToolbarSurface::Toolbar, b,
                                         std::nullopt);
        if (!at) return std::unexpected(std::move(at).error());
        placed_origin = *at;
        new_origin = *at;
      } else if (anchor) {
        done = at_anchor(ToolbarSurface::Toolbar);
      }
      break;
    case ToolbarSurface::Overflow:
      if (origin) {
        auto plan = apply_overflow_geometry(app(), origin->x, origin->y, b, height);
        if (!plan) return std::unexpected(std::move(plan).error());
        placed_origin = plan->origin;
        new_origin = plan->toolbar_origin;
        // The side is known only on this path; an overflow placed at the anchor returns no side.
        grown = plan->grows;
      } else if (anchor) {
        done = at_anchor(ToolbarSurface::Overflow);
      }
      break;
    case ToolbarSurface::Result:
      // After a drag or a sync, the panel opens from the bar's position; an untouched toolbar
      // opens it at the selection. Each branch falls back to the other source when its own is
      // missing.
      if (dragged.load() || result_size) {
        if (origin) {
          done = result_at_origin();
        } else if (anchor) {
          done = at_anchor(ToolbarSurface::Result);
        }
      } else if (anchor) {
        done = at_anchor(ToolbarSurface::Result);
      } else if (origin) {
        done = result_at_origin();
      }
      break;
  }
  // Leaves before the new surface and positions are stored, so a failed switch is not recorded as
  // shown.
  if (!done) return std::unexpected(done.error());
  if (placed_origin) store_value(last_placed_origin, placed_origin);
  // Empty only when there was neither a bar position nor an anchor, so no known position is
  // overwritten with nothing.
  store_value(toolbar_origin, new_origin);
  store_value(surface, requested);
  if (updated) {
    store_value(resolved_placement, *updated);
    std::optional<SelectionToolbarSession> copy;
    {
      auto lock = state.lock();
      ToolbarState& s = state.state();
      // The session's copy of the side is changed under the lock, and the page is told after its
      // release.
      if (s.session) copy = set_session_placement(s, s.session->selection_id, *updated);
    }
    if (copy) (void)emit_toolbar_session(*copy);
  }
  if (requested == ToolbarSurface::Result) {
    // The panel is already placed and recorded, so a failed focus is worth a warning but not an
    // error.
    if (auto focused = focus_toolbar_window(app()); !focused) {
      base::log::warn(kPresentationTarget, "{}",
                      log_line("Could not focus the selection toolbar result surface",
                               {{"error", focused.error()}}));
    }
  }
  return grown;
}

// ---------------------------------------------------------------- window commands

void SelectionToolbarController::report_frontend_ready() {
  frontend_ready = true;
  base::log::debug(kPresentationTarget, "[selection-toolbar-diagnostics] frontend_ready");
  std::lock_guard lock(pending_session.mutex);
  // Empties the slot while taking the session out, so a second ready report does not send it
  // again.
  auto session = std::exchange(pending_session.session, std::nullopt);
  if (!session) return;
  base::log::debug(kPresentationTarget, "{}",
                   log_line("[selection-toolbar-diagnostics] Flushing pending selection toolbar "
                            "session after frontend ready",
                            {{"selection_id", session->selection_id}}));
  if (!emit_toolbar_session(*session)) {
    base::log::warn(kPresentationTarget, "{}",
                    log_line("[selection-toolbar-diagnostics] session_emit_failed",
                             {{"error", kSessionUnreachable}}));
  }
}

std::expected<bool, std::string> SelectionToolbarController::set_pinned(
    std::string_view selection_id, bool pinned) {
  std::string id;
  {
    auto lock = state.lock();
    auto& session = state.state().session;
    // The page names the session it means. A click that arrives after a new selection must not pin
    // the new session.
    if (!session || session->selection_id != selection_id) {
      return std::unexpected(std::string(kSessionNoLongerActive));
    }
    session->pinned = pinned;
    id = session->selection_id;
  }
  base::log::debug(
      kPresentationTarget, "{}",
      log_line("selection toolbar result pin changed", {{"selection_id", id}, {"pinned", pinned}}));
  return pinned;
}

// Tells the page which way an overflow of this height would grow, without resizing the window or
// storing the shifted bar position. present_toolbar_surface later works out the position for
// itself.
std::expected<core::ToolbarPlacement, std::string> SelectionToolbarController::prepare_overflow(
    std::optional<double> requested) {
  std::lock_guard presentation(presentation_lock);
  if (read_value(surface) == ToolbarSurface::Result) {
    if (auto synced = sync_result_geometry(); !synced) return std::unexpected(synced.error());
  }
  const double b = read_value(bar_width);
  const auto current = toolbar_window_position(app());
  const auto last = read_value(last_placed_origin);
  auto origin = read_value(toolbar_origin);
  // With no stored bar position, the window's own corner stands in; if that is unknown too, there
  // is nothing to plan from.
  if (!origin) {
    origin = current;
    if (!origin) return std::unexpected(std::string(kPositionUnavailable));
  } else if (current && last) {
    // Follows each shift of the window, even one below kMoveThreshold, because the result is used
    // for this one plan.
    origin =
        platform::ScreenPoint{origin->x + current->x - last->x, origin->y + current->y - last->y};
  }
  auto plan = plan_overflow(app(), origin->x, origin->y, b, clamp_overflow_height(requested));
  if (!plan) return std::unexpected(std::move(plan).error());
  return plan->grows;
}

ToolbarOutcome SelectionToolbarController::drag_ended(std::string_view selection_id) {
  std::lock_guard presentation(presentation_lock);
  // Whatever the outcome, the drag is over.
  struct Unlock {
    std::atomic<bool>& flag;
    // Runs on every return, including the error ones; a flag left up would block re-anchoring and
    // new selections. It is declared after the presentation guard, so the flag drops before that
    // lock is released.
    ~Unlock() { flag = false; }
  } unlock{interaction_locked};
  {
    auto lock = state.lock();
    const auto& session = state.state().session;
    if (!session || session->selection_id != selection_id) {
      return std::unexpected(std::string(kSessionNoLongerActive));
    }
  }
  if (read_value(surface) == ToolbarSurface::Result) {
    if (auto synced = sync_result_geometry(); !synced) return synced;
    // Set outright, because sync_result_geometry raises it only for a move beyond the threshold or
    // a changed size.
    dragged = true;
    return {};
  }
  auto position = toolbar_window_position(app());
  if (!position) return std::unexpected(std::string(kPositionUnavailable));
  const auto last = read_value(last_placed_origin);
  const auto anchor = read_value(toolbar_origin);
  // Keeps the bar's offset within the window. With an overflow grown upwards, the window at 300,
  // 322 and the bar at 300, 500, a drop at 350, 342 puts the bar at 350, 520. With no stored bar
  // position, the window's corner is used.
  platform::ScreenPoint moved_anchor = *position;
  if (last && anchor) {
    moved_anchor = {anchor->x + position->x - last->x, anchor->y + position->y - last->y};
  } else if (anchor) {
    moved_anchor = *anchor;
  }
  // From here on the dropped position is the reference; without it, the next comparison would add
  // the same shift to the bar again.
  store_value(last_placed_origin, position);
  store_value(toolbar_origin, std::optional(moved_anchor));
  dragged = true;
  base::log::debug(
      kPresentationTarget, "{}",
      log_line("selection toolbar drag ended", {{"selection_id", std::string(selection_id)},
                                                number("position_x", position->x),
                                                number("position_y", position->y)}));
  return {};
}

}  // namespace tarsk::app
