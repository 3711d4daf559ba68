#include "app/selection_toolbar/selection_debounce.hpp"

#include <fmt/format.h>

#include <limits>

#include "app/selection_toolbar/selection_text.hpp"
#include "app/selection_toolbar/toolbar_log.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"

namespace tarsk::app {

namespace {

using toolbar_log::kController;
constexpr std::string_view kDiagnostics = "[selection-toolbar-diagnostics] ";

std::uint64_t saturating_add(std::uint64_t now, std::int64_t delay) {
  if (delay < 0) {
    const auto back = static_cast<std::uint64_t>(-(delay + 1)) + 1;
    return now < back ? 0 : now - back;
  }
  const auto forward = static_cast<std::uint64_t>(delay);
  if (now > std::numeric_limits<std::uint64_t>::max() - forward) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return now + forward;
}

}  // namespace

std::string debug_form(const ScreenRect& rect) {
  return fmt::format("ScreenRect {{ x: {}, y: {}, width: {}, height: {} }}", rect.x, rect.y,
                     rect.width, rect.height);
}

std::string_view as_str(AnchorKind kind) {
  return kind == AnchorKind::Pointer ? "Pointer" : "SelectionRect";
}

SelectionObservation arbitrate_selection_observations(SelectionObservation pending,
                                                      SelectionObservation incoming) {
  const bool keep_pointer = pending.source_app == incoming.source_app &&
                            pending.text == incoming.text &&
                            pending.anchor_kind == AnchorKind::Pointer &&
                            incoming.anchor_kind == AnchorKind::SelectionRect;
  using base::log::LogField;
  using toolbar_log::number;
  base::log::debug(
      kController, "{}",
      base::log::log_line("debounced selection observation arbitration",
                          {{"source_app", incoming.source_app},
                           {"text_len", toolbar_log::text_length(incoming.text)},
                           LogField::word("current_anchor_kind", as_str(pending.anchor_kind)),
                           number("current_anchor_x", pending.anchor.x),
                           number("current_anchor_y", pending.anchor.y),
                           number("current_anchor_width", pending.anchor.width),
                           number("current_anchor_height", pending.anchor.height),
                           LogField::word("incoming_anchor_kind", as_str(incoming.anchor_kind)),
                           number("incoming_anchor_x", incoming.anchor.x),
                           number("incoming_anchor_y", incoming.anchor.y),
                           number("incoming_anchor_width", incoming.anchor.width),
                           number("incoming_anchor_height", incoming.anchor.height),
                           {"arbitration", keep_pointer ? "keep_pointer" : "use_latest"}}));
  return keep_pointer ? std::move(pending) : std::move(incoming);
}

std::string duplicate_key(const PendingSelection& item) {
  if (item.kind != PendingSelection::Kind::Observation) return "cleared";
  const auto& o = item.observation;
  std::string key;
  for (std::string_view part : {std::string_view(o.source_app), std::string_view(o.source_label),
                                std::string_view(o.element_key), std::string_view(o.text)}) {
    key += part;
    key += '\x1f';
  }
  key += debug_form(o.anchor);
  return key;
}

void arm_debounce(SelectionDebounceState& state, SelectionObservation incoming, std::uint64_t now) {
  if (state.pending.kind == PendingSelection::Kind::Observation) {
    incoming =
        arbitrate_selection_observations(std::move(state.pending.observation), std::move(incoming));
  }
  state.pending = is_actionable_text(incoming.text) ? PendingSelection::of(std::move(incoming))
                                                    : PendingSelection::clear();
  state.ready_at = saturating_add(now, state.delay_ms);
}

PendingSelection take_debounced_selection(SelectionDebounceState& state, std::uint64_t now) {
  if (state.pending.none()) return {};
  if (now < state.ready_at) {
    base::log::debug(kController, "{}",
                     base::log::log_line(std::string(kDiagnostics) + "debounce_waiting",
                                         {{"now_ms", now}, {"ready_at", state.ready_at}}));
    return {};
  }
  PendingSelection taken = std::move(state.pending);
  state.pending = {};
  std::string key = duplicate_key(taken);
  if (state.last_published_key && *state.last_published_key == key) {
    const std::uint64_t since = now >= state.last_published_ms ? now - state.last_published_ms : 0;
    if (state.delay_ms < 0 || since <= 2 * static_cast<std::uint64_t>(state.delay_ms)) {
      base::log::debug(kController, "{}",
                       base::log::log_line(std::string(kDiagnostics) + "debounce_ignored",
                                           {{"reason", "duplicate"}}));
      return {};
    }
  }
  state.last_published_key = std::move(key);
  state.last_published_ms = now;
  return taken;
}

void reset_debounce(SelectionDebounceState& state) {
  state.pending = {};
  state.last_published_key.reset();
}

void remember_recent_selection(std::optional<RecentSelection>& slot,
                               const SelectionObservation& observation, std::uint64_t now) {
  if (!is_actionable_text(observation.text)) {
    slot.reset();
    return;
  }
  std::optional<RecentSelection> previous = std::move(slot);
  slot.reset();
  if (previous) {
    const std::uint64_t age = now >= previous->observed_at_ms ? now - previous->observed_at_ms : 0;
    if (age < 201) {
      auto merged = arbitrate_selection_observations(previous->observation, observation);
      if (merged == previous->observation) {
        slot = std::move(previous);
      } else {
        slot = RecentSelection{std::move(merged), now};
      }
      return;
    }
  }
  slot = RecentSelection{observation, now};
}

}  // namespace tarsk::app
