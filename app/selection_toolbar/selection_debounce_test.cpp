#include "app/selection_toolbar/selection_debounce.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

using Kind = PendingSelection::Kind;

SelectionObservation seen(std::string text, AnchorKind kind = AnchorKind::Pointer, double x = 10,
                          std::string app = "xclip") {
  return {std::move(text), std::move(app), "Terminal", "4194305", {x, 20, 1, 1}, kind};
}

TEST(SelectionArbitration, PointerAnchorSurvivesTheSameTextAtItsRectangle) {
  struct Case {
    SelectionObservation pending;
    SelectionObservation incoming;
    bool keeps_pending;
  };
  const auto rect = AnchorKind::SelectionRect;
  const auto pointer = AnchorKind::Pointer;
  const Case cases[] = {
      {seen("hi", pointer), seen("hi", rect, 99), true},
      {seen("hi", pointer), seen("hello", rect, 99), false},       // other text
      {seen("hi", pointer), seen("hi", rect, 99, "code"), false},  // other app
      {seen("hi", rect), seen("hi", rect, 99), false},             // both rectangles
      {seen("hi", pointer), seen("hi", pointer, 99), false},       // both pointers
  };
  for (const auto& c : cases) {
    auto survivor = arbitrate_selection_observations(c.pending, c.incoming);
    EXPECT_EQ(survivor, c.keeps_pending ? c.pending : c.incoming) << c.incoming.text;
  }
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  arbitrate_selection_observations(seen("hi"), seen("h\u00e9", rect, 99.5));
  EXPECT_EQ(logs.starting_with("debounced selection"),
            std::vector<std::string>{
                "debounced selection observation arbitration source_app=\"xclip\" text_len=2 "
                "current_anchor_kind=Pointer current_anchor_x=10 current_anchor_y=20 "
                "current_anchor_width=1 current_anchor_height=1 "
                "incoming_anchor_kind=SelectionRect incoming_anchor_x=99.5 incoming_anchor_y=20 "
                "incoming_anchor_width=1 incoming_anchor_height=1 arbitration=\"use_latest\""});
}

TEST(SelectionDebounce, DuplicateKeyJoinsTheFieldsWithUnitSeparators) {
  EXPECT_EQ(duplicate_key(PendingSelection::clear()), "cleared");
  EXPECT_EQ(duplicate_key(PendingSelection::of(seen("a b", AnchorKind::SelectionRect, 1.25))),
            "xclip\x1fTerminal\x1f"
            "4194305\x1f"
            "a b\x1fScreenRect { x: 1.25, y: 20, width: 1, height: 1 }");
  // The anchor kind is not part of it; the position is.
  EXPECT_EQ(duplicate_key(PendingSelection::of(seen("a", AnchorKind::Pointer))),
            duplicate_key(PendingSelection::of(seen("a", AnchorKind::SelectionRect))));
  EXPECT_NE(duplicate_key(PendingSelection::of(seen("a", AnchorKind::Pointer, 1))),
            duplicate_key(PendingSelection::of(seen("a", AnchorKind::Pointer, 2))));
}

TEST(SelectionDebounce, PublishesOnceReadyAndDropsRepeatsWithinTwiceTheDelay) {
  SelectionDebounceState state;
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  arm_debounce(state, seen("one"), 1000);
  EXPECT_EQ(state.ready_at, 1200u);
  EXPECT_TRUE(take_debounced_selection(state, 1199).none()) << "not ready yet";
  EXPECT_EQ(state.pending.kind, Kind::Observation) << "an early task leaves the item pending";
  auto taken = take_debounced_selection(state, 1200);
  ASSERT_EQ(taken.kind, Kind::Observation);
  EXPECT_EQ(taken.observation.text, "one");
  EXPECT_TRUE(state.pending.none());

  arm_debounce(state, seen("one"), 1300);
  EXPECT_TRUE(take_debounced_selection(state, 1600).none()) << "400 ms after: still a duplicate";
  EXPECT_TRUE(state.pending.none()) << "a duplicate is dropped";
  arm_debounce(state, seen("one"), 1500);
  EXPECT_EQ(take_debounced_selection(state, 1701).kind, Kind::Observation) << "501 ms after";
  // The same text elsewhere on the screen is new.
  arm_debounce(state, seen("one", AnchorKind::Pointer, 500), 1710);
  EXPECT_EQ(take_debounced_selection(state, 1910).kind, Kind::Observation);
  EXPECT_EQ(logs.starting_with("[selection-toolbar-diagnostics] debounce_"),
            (std::vector<std::string>{
                "[selection-toolbar-diagnostics] debounce_waiting now_ms=1199 ready_at=1200",
                "[selection-toolbar-diagnostics] debounce_ignored reason=\"duplicate\""}));
}

TEST(SelectionDebounce, BlankWinnerArmsAClearAndHideResetsTheDuplicateKey) {
  SelectionDebounceState state;
  arm_debounce(state, seen("hi"), 0);
  // A pending observation and a blank newer one: the newer one wins, and
  // being blank it arms a clear.
  arm_debounce(state, seen(" \u200b", AnchorKind::SelectionRect), 50);
  auto taken = take_debounced_selection(state, 250);
  EXPECT_EQ(taken.kind, Kind::Clear);
  arm_debounce(state, seen("\n"), 300);
  EXPECT_TRUE(take_debounced_selection(state, 500).none()) << "two clears: the second repeats";

  arm_debounce(state, seen("x"), 600);
  EXPECT_EQ(take_debounced_selection(state, 800).kind, Kind::Observation);
  reset_debounce(state);
  arm_debounce(state, seen("x"), 810);
  EXPECT_EQ(take_debounced_selection(state, 1010).kind, Kind::Observation)
      << "after a hide the same selection is shown again";

  state.delay_ms = 5;
  arm_debounce(state, seen("y"), std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(state.ready_at, std::numeric_limits<std::uint64_t>::max()) << "saturates";
}

TEST(RecentSelection, KeepsThePointerAnchorWithinTwoHundredMilliseconds) {
  std::optional<RecentSelection> slot;
  remember_recent_selection(slot, seen("hi"), 1000);
  ASSERT_TRUE(slot);
  // The rectangle read of the same text loses to the pointer, which keeps
  // its time.
  remember_recent_selection(slot, seen("hi", AnchorKind::SelectionRect, 50), 1200);
  EXPECT_EQ(slot->observation.anchor_kind, AnchorKind::Pointer);
  EXPECT_EQ(slot->observed_at_ms, 1000u);
  // 201 ms on, the newer read stands alone.
  remember_recent_selection(slot, seen("hi", AnchorKind::SelectionRect, 50), 1201);
  EXPECT_EQ(slot->observation.anchor_kind, AnchorKind::SelectionRect);
  EXPECT_EQ(slot->observed_at_ms, 1201u);
  remember_recent_selection(slot, seen("\u3000"), 1300);
  EXPECT_FALSE(slot) << "a blank selection empties the slot";
}

}  // namespace
}  // namespace tarsk::app
