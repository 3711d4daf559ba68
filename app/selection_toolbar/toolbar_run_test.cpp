/*
 * Pins down how a toolbar run is written, streamed, archived and shown, by comparing exact JSON
 * text and the state left behind. Small helpers build in-memory values with the fixed ids "r1" and
 * "s1", so a call with "r2" stands for a different request. The record tests push deltas and
 * outcomes through one ToolbarState and then look at both the current run and the conversation's
 * history, because finishing a run writes to both. The snapshot test covers the other direction,
 * where the current run hides history entries.
 */
#include "app/selection_toolbar/toolbar_run.hpp"

#include <gtest/gtest.h>

#include "app/selection_toolbar/toolbar_state.hpp"
#include "base/json/writer.hpp"

namespace tarsk::app {
namespace {

// Goes through the text writer, so the comparisons are byte for byte and a changed key order fails
// as well as a changed value.
std::string event_text(const SelectionToolbarRunEvent& event) {
  base::json::JsonTextWriter out;
  write_toolbar_run_event(event, out);
  return out.take();
}

// The single `text` comes out under a key chosen by the kind: "delta" for Delta, "output" for
// Stopped, "error" for Error. Started and Completed are built here without it.
SelectionToolbarRunEvent run_event(SelectionToolbarRunEvent::Kind kind,
                                   std::optional<std::string> text = std::nullopt) {
  SelectionToolbarRunEvent event;
  event.kind = kind;
  event.request_id = "r1";
  event.selection_id = "s1";
  event.text = std::move(text);
  return event;
}

// The conversation is set up because archiving does nothing without one. The status stays at its
// default, which counts as still going, so tests that archive directly set a final status first.
ToolbarState with_run(ToolbarRunMode mode = ToolbarRunMode::NewTool,
                      std::optional<std::size_t> slot = std::nullopt) {
  ToolbarState state;
  state.conversation = ToolbarConversation{};
  ToolbarRun run;
  run.request_id = "r1";
  run.selection_id = "s1";
  run.tool_id = "translate";
  run.mode = mode;
  run.history_slot = slot;
  state.run = std::move(run);
  return state;
}

// Mode and status keep their defaults, which the snapshot text below shows as "new_tool" and
// "completed".
ToolbarHistoryEntry entry(std::string request_id, std::string output) {
  ToolbarHistoryEntry e;
  e.request_id = std::move(request_id);
  e.output = std::move(output);
  return e;
}

TEST(ToolbarRunEvent, EachKindsKeysInOrder) {
  using Kind = SelectionToolbarRunEvent::Kind;
  SelectionToolbarRunEvent started = run_event(Kind::Started);
  started.tool_id = "translate";
  started.mode = ToolbarRunMode::Regenerate;
  // The two absent values differ: a missing user_input is written as null, while a missing
  // model_target drops its key.
  EXPECT_EQ(event_text(started),
            R"({"kind":"started","request_id":"r1","selection_id":"s1","tool_id":"translate",)"
            R"("mode":"regenerate","user_input":null})");
  started.user_input = "why";
  started.model_target = ModelTarget{"p", "m"};
  started.mode = ToolbarRunMode::FollowUp;
  EXPECT_EQ(event_text(started),
            R"({"kind":"started","request_id":"r1","selection_id":"s1","tool_id":"translate",)"
            R"("mode":"follow_up","user_input":"why","model_target":{"provider_id":"p",)"
            R"("model_id":"m"}})");
  // Deltas carry the raw stream, think tags included; stripping applies to the stored answer text.
  EXPECT_EQ(event_text(run_event(Kind::Delta, "<think>x")),
            R"({"kind":"delta","request_id":"r1","selection_id":"s1","delta":"<think>x"})");
  EXPECT_EQ(event_text(run_event(Kind::Completed)),
            R"({"kind":"completed","request_id":"r1","selection_id":"s1"})");
  EXPECT_EQ(event_text(run_event(Kind::Stopped, "so far")),
            R"({"kind":"stopped","request_id":"r1","selection_id":"s1","output":"so far"})");
  EXPECT_EQ(event_text(run_event(Kind::Error, "boom")),
            R"({"kind":"error","request_id":"r1","selection_id":"s1","error":"boom"})");
}

TEST(StripToolbarThinkText, TheAnswerWithoutItsReasoning) {
  struct Case {
    std::string_view text;
    std::optional<std::string> answer;
  };
  // A closed think block is removed and the rest trimmed, so the first case loses the blank lines
  // before "Hello". An unclosed tag cuts everything after it, leaving "Hi". When nothing but
  // whitespace remains the answer is nullopt, not an empty string.
  const Case cases[] = {
      {"  <think>plan</think>\n\nHello  ", "Hello"},
      {"Hi <think>still thinking", "Hi"},
      {"a <thinking> b", "a <thinking> b"},  // not a think tag: kept whole
      {"<think>only</think>", std::nullopt},
      {"   ", std::nullopt},
      {"tail <think", "tail <think"},  // at the very end: not cut
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_toolbar_think_text(c.text), c.answer) << c.text;
  }
}

TEST(ToolbarRunRecord, AppendsAndOutcomesOnlyForTheCurrentUncancelledRun) {
  ToolbarState state = with_run();
  EXPECT_TRUE(append_toolbar_delta(state, "r1", "Hel"));
  // The first accepted delta moves the run from its initial status to Streaming.
  EXPECT_EQ(state.run->status, ToolbarRunStatus::Streaming);
  EXPECT_FALSE(append_toolbar_delta(state, "r2", "x")) << "another request";
  EXPECT_TRUE(append_toolbar_delta(state, "r1", "lo"));
  // "Hel" and "lo" are joined in order, and the refused "x" for "r2" leaves no trace.
  EXPECT_EQ(toolbar_run_output(state, "r1"), "Hello");
  EXPECT_FALSE(toolbar_run_output(state, "r2"));
  EXPECT_TRUE(set_toolbar_run_outcome(state, "r1", ToolbarRunStatus::Completed, std::nullopt));
  EXPECT_FALSE(append_toolbar_delta(state, "r1", "!")) << "a finished run takes no more";
  // No archive call was made here: setting the outcome archives the run itself.
  ASSERT_EQ(state.conversation->history.size(), 1u);
  EXPECT_EQ(state.conversation->history[0].answer_text, "Hello");

  // A stop wins over a later outcome.
  ToolbarState stopped = with_run();
  stopped.run->cancel->store(true);
  // The cancel flag alone decides this, since the run's status has not changed yet. Both the
  // outcome and a late delta are refused once it is set.
  EXPECT_FALSE(set_toolbar_run_outcome(stopped, "r1", ToolbarRunStatus::Completed, std::nullopt));
  EXPECT_FALSE(append_toolbar_delta(stopped, "r1", "x"));

  // A failed run has no answer text, whatever it streamed.
  ToolbarState failed = with_run();
  (void)append_toolbar_delta(failed, "r1", "partial");
  // Failing a run archives it too, so the history entry can be read straight away.
  EXPECT_TRUE(mark_toolbar_run_failed(failed, "r1", "boom"));
  EXPECT_EQ(failed.conversation->history[0].status, ToolbarRunStatus::Error);
  EXPECT_FALSE(failed.conversation->history[0].answer_text);
  // Storing output is still accepted after the run has ended, and it reaches the archived entry.
  // The answer text stays empty because the entry's status is Error.
  store_toolbar_run_output(failed, "r1", "replaced");
  EXPECT_EQ(failed.conversation->history[0].output, "replaced");
  EXPECT_FALSE(failed.conversation->history[0].answer_text) << "an error entry keeps none";
  // The same call on the completed run from the first part. The run keeps the tags in its output,
  // while the entry's answer text is worked out again from the new text, giving "New" in place of
  // "Hello".
  store_toolbar_run_output(state, "r1", "<think>x</think>New");
  EXPECT_EQ(state.run->output, "<think>x</think>New");
  EXPECT_EQ(state.conversation->history[0].answer_text, "New");
}

TEST(ToolbarRunRecord, ArchivingReplacesBySlotThenByRequestThenAppends) {
  // A slot inside the history replaces that entry in place.
  ToolbarState slotted = with_run(ToolbarRunMode::Regenerate, 0);
  // The run's id "r1" matches neither entry, so only slot 0 can lead to "old". The size stays at
  // two and "other" keeps its place.
  slotted.conversation->history = {entry("old", "A"), entry("other", "B")};
  slotted.run->status = ToolbarRunStatus::Completed;
  archive_toolbar_run(slotted, "r1");
  ASSERT_EQ(slotted.conversation->history.size(), 2u);
  EXPECT_EQ(slotted.conversation->history[0].request_id, "r1");
  // A slot beyond the list: the request id's entry, else the end.
  ToolbarState beyond = with_run(ToolbarRunMode::Regenerate, 9);
  // Slot 9 is past the two entries, so the search falls back to the id and finds "r1" at index 0.
  // The Stopped status checked below shows that the entry was really replaced.
  beyond.conversation->history = {entry("r1", "A"), entry("other", "B")};
  beyond.run->status = ToolbarRunStatus::Stopped;
  archive_toolbar_run(beyond, "r1");
  ASSERT_EQ(beyond.conversation->history.size(), 2u);
  EXPECT_EQ(beyond.conversation->history[0].status, ToolbarRunStatus::Stopped);
  ToolbarState fresh = with_run();
  // With no slot and no entry for "r1", the run is added and the list grows from one to two.
  fresh.conversation->history = {entry("other", "B")};
  fresh.run->status = ToolbarRunStatus::Completed;
  archive_toolbar_run(fresh, "r1");
  EXPECT_EQ(fresh.conversation->history.size(), 2u);
  // A run still going is not archived; without a conversation nothing is.
  ToolbarState going = with_run();
  archive_toolbar_run(going, "r1");
  EXPECT_TRUE(going.conversation->history.empty());
  // The status is now final, so the missing conversation is the only thing that prevents
  // archiving; the call must not create one.
  going.conversation.reset();
  going.run->status = ToolbarRunStatus::Completed;
  archive_toolbar_run(going, "r1");
  EXPECT_FALSE(going.conversation);
}

TEST(ToolbarSnapshot, HistoryLeavesOutWhatTheCurrentRunReplaces) {
  ToolbarState state = with_run(ToolbarRunMode::Regenerate, 1);
  state.run->status = ToolbarRunStatus::Streaming;
  // The run regenerates slot 1, which holds "b", and the last entry has the run's own id. While it
  // streams both are hidden and only "a" is left.
  state.conversation->history = {entry("a", "A"), entry("b", "B"), entry("r1", "C")};
  auto ids = [](const ToolbarStateSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& e : s.history) out.push_back(e.request_id);
    return out;
  };
  EXPECT_EQ(ids(snapshot_toolbar_state(state)), std::vector<std::string>{"a"});
  state.run->status = ToolbarRunStatus::Completed;  // only the request id filter now
  // Once the run has ended, "b" shows again. "r1" stays out because the snapshot already carries
  // that run separately.
  EXPECT_EQ(ids(snapshot_toolbar_state(state)), (std::vector<std::string>{"a", "b"}));

  // The snapshot command's form: a run without a model target has no key.
  ToolbarStateSnapshot snapshot = snapshot_toolbar_state(state);
  // Keeps just "a", which is then given a model target that the run lacks, so one text shows the
  // key both present and left out.
  snapshot.history.resize(1);
  snapshot.history[0].model_target = ModelTarget{"p", "m"};
  base::json::JsonTextWriter out;
  write_toolbar_snapshot(snapshot, out);
  // The run's output is empty because its status was set directly and no delta was appended.
  EXPECT_EQ(out.text(),
            R"({"runtime":{"state":"disabled","platform":"linux","permission":"not_required",)"
            R"("last_error":null,"global_dismissal_supported":true},"session":null,)"
            R"("run":{"request_id":"r1","selection_id":"s1","tool_id":"translate",)"
            R"("mode":"regenerate","user_input":null,"status":"completed","output":"",)"
            R"("error":null},"history":[{"request_id":"a","mode":"new_tool","user_input":null,)"
            R"("model_target":{"provider_id":"p","model_id":"m"},"status":"completed",)"
            R"("output":"A","error":null}],"capture_error":null})");
}

}  // namespace
}  // namespace tarsk::app
