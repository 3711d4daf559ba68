#pragma once

// The selection records that the monitors send to the toolbar controller,
// and the controller's debounce: one pending item, armed by every selection
// event and published by the newest event's task once `ready_at` has come,
// unless it repeats what was published within twice the delay. The caller
// holds the debounce lock around every call here; "now" is the controller
// clock in milliseconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::app {

// Screen coordinates in physical pixels.
struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// "ScreenRect { x: 1.5, y: 2, width: 1, height: 1 }": each number in its
// shortest exact form, so equal rectangles give equal text.
std::string debug_form(const ScreenRect& rect);

// Where an anchor came from: the selected text's rectangle, or a 1×1 box at
// the pointer.
enum class AnchorKind { SelectionRect, Pointer };
std::string_view as_str(AnchorKind kind);

struct SelectionObservation {
  std::string text;          // complete and untrimmed
  std::string source_app;    // lower-cased executable file name, or "process:<pid>"
  std::string source_label;  // the owner's name, or "window:<pid>"
  std::string element_key;   // what identifies the selection's owner
  ScreenRect anchor;
  AnchorKind anchor_kind = AnchorKind::Pointer;
  bool operator==(const SelectionObservation&) const = default;
};

// Of two observations of the same moment, the one to keep: the pending one
// when it was anchored at the pointer and the incoming one, with the same
// text from the same application, at the text's rectangle (the toolbar
// stays where the mouse was released); the incoming one otherwise. Logs the
// decision at debug level.
SelectionObservation arbitrate_selection_observations(SelectionObservation pending,
                                                      SelectionObservation incoming);

// Nothing, a clear, or one observation.
struct PendingSelection {
  enum class Kind { None, Clear, Observation };
  Kind kind = Kind::None;
  SelectionObservation observation;  // for Kind::Observation

  static PendingSelection clear() { return {Kind::Clear, {}}; }
  static PendingSelection of(SelectionObservation observation) {
    return {Kind::Observation, std::move(observation)};
  }
  bool none() const { return kind == Kind::None; }
};

// "cleared" for a clear; for an observation its app, label, element key,
// text and anchor, separated by U+001F.
std::string duplicate_key(const PendingSelection& item);

struct SelectionDebounceState {
  static constexpr std::int64_t kDefaultDelayMs = 200;

  std::optional<std::string> last_published_key;
  std::uint64_t last_published_ms = 0;
  PendingSelection pending;
  std::uint64_t ready_at = 0;
  std::int64_t delay_ms = kDefaultDelayMs;
};

// Arms the debounce for one selection event: the pending observation and
// the incoming one are arbitrated; the survivor becomes pending when its
// text is actionable, a clear otherwise; `ready_at` is now plus the delay
// (saturating).
void arm_debounce(SelectionDebounceState& state, SelectionObservation incoming, std::uint64_t now);

// What a publishing task whose generation is current takes: nothing when no
// item waits, when it is not ready yet (logged; the item stays) or when it
// repeats the last published item within twice the delay (logged and
// dropped); else the item, recorded as published now.
PendingSelection take_debounced_selection(SelectionDebounceState& state, std::uint64_t now);

// After a hide: nothing pending, nothing counts as published.
void reset_debounce(SelectionDebounceState& state);

// The controller's most recent actionable selection.
struct RecentSelection {
  SelectionObservation observation;
  std::uint64_t observed_at_ms = 0;
};

// Brings the slot up to date with a selection event: empty for a text that
// is not actionable; within 200 ms of the previous one, the arbitrated
// observation (the previous one keeps its time when it survives unchanged);
// else the observation at `now`.
void remember_recent_selection(std::optional<RecentSelection>& slot,
                               const SelectionObservation& observation, std::uint64_t now);

}  // namespace tarsk::app
