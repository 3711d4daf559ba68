/*
 * Drives the selection read against a scripted desktop and checks the events sent, the log records
 * and the state of the clipboard. ScriptedDesktop keeps a journal of native reads, key presses and
 * clipboard writes, so a test can compare the order of steps. Its clock moves only when the code
 * sleeps, which makes the elapsed times in the expected records exact. The last two tests cover
 * the text cut and the limit on read threads without a desktop.
 */
#include "app/selection_toolbar/selection_read.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

using std::chrono::milliseconds;

// A desktop the test scripts: what each native read finds, the foreground
// process, a clipboard, and what a Ctrl+C does. Time moves only by sleeps.
class ScriptedDesktop final : public SelectionReadPlatform {
 public:
  // An empty queue stands for "nothing selected", so a test lists just the results that matter to
  // it. The call is journaled either way.
  NativeRead read_at_pointer(double, double, std::uint32_t) override {
    journal.push_back("native read");
    if (native.empty()) return std::nullopt;
    NativeRead next = native.front();
    native.pop_front();
    return next;
  }
  std::optional<pid_t> foreground_process_id() override {
    // With -1 the checks are not even counted. With 2 the first two calls give the scripted
    // process and each later one gives 999.
    if (switch_after_checks >= 0 && checks++ >= switch_after_checks) return 999;
    return foreground;
  }
  std::optional<std::string> process_executable_name(pid_t pid) override {
    // The process that takes over the front is never a chat client, whatever `executable` says.
    if (pid == 999) return "kate";
    return executable;
  }
  std::optional<std::string> read_clipboard_text() override { return clipboard; }
  void write_clipboard_text(std::optional<std::string> text) override {
    journal.push_back("clipboard restored");
    clipboard = std::move(text);
  }
  std::uint64_t clipboard_sequence() override { return sequence; }
  int send_copy_keys() override {
    journal.push_back("ctrl+c");
    // A copy sets the text and moves the sequence from 7 to 8, the change the polls look for. It
    // does not depend on keys_taken; a test sets the two separately.
    if (copy_result) {
      clipboard = *copy_result;
      ++sequence;
    }
    return keys_taken;
  }
  bool sleep_for(milliseconds span) override {
    // Jumps the clock without waiting and never refuses, so no test here takes the early way out.
    now_ += span;
    return true;
  }
  std::chrono::steady_clock::time_point now() override { return now_; }

  std::deque<NativeRead> native;
  std::optional<pid_t> foreground = 42;
  int switch_after_checks = -1;
  int checks = 0;
  std::optional<std::string> executable = "kate";
  std::optional<std::string> clipboard;
  std::optional<std::string> copy_result;
  int keys_taken = 4;
  std::uint64_t sequence = 7;
  std::vector<std::string> journal;
  std::chrono::steady_clock::time_point now_{};
};

// Takes one event and checks that the channel holds no second one. If none came, the failure is
// recorded and a ClearEvent is returned, so the caller can go on to its own checks.
SelectionPlatformEvent only_event(SelectionEventReceiver& receiver) {
  auto event = receiver.try_recv();
  EXPECT_TRUE(event) << "no event";
  EXPECT_FALSE(receiver.try_recv()) << "more than one event";
  return event ? std::move(*event) : SelectionPlatformEvent{ClearEvent{}};
}

TEST(ReadSelectedText, TheFirstNativeReadThatFindsTextEndsTheRead) {
  ScriptedDesktop desktop;
  // A failed read does not end the probing: the second probe follows and finds text. The expected
  // log has no third attempt, because the found text ends the read.
  desktop.native = {NativeRead(std::unexpected(NativeReadFailure{"uia_init", 0})),
                    NativeRead(SelectionObservation{
                        "picked", "kate", "Doc", "5", {3, 4, 1, 1}, AnchorKind::Pointer})};
  auto [sender, receiver] = selection_event_channel();
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  read_selected_text(desktop, sender, {3, 4, 100});
  auto event = only_event(receiver);
  ASSERT_TRUE(std::holds_alternative<SelectionEvent>(event));
  EXPECT_EQ(std::get<SelectionEvent>(event).observation.text, "picked");
  EXPECT_EQ(logs.starting_with("[selection-toolbar-diagnostics] "),
            (std::vector<std::string>{
                "[selection-toolbar-diagnostics] mouse_probe_attempt platform=\"linux\" attempt=1 "
                "delay_ms=80 elapsed_ms=80",
                "[selection-toolbar-diagnostics] native_read platform=\"linux\" trigger=\"mouse\" "
                "outcome=\"failed\" stage=\"uia_init\" error_code=0 elapsed_ms=0",
                "[selection-toolbar-diagnostics] mouse_probe_attempt platform=\"linux\" attempt=2 "
                "delay_ms=150 elapsed_ms=230",
                "[selection-toolbar-diagnostics] native_read platform=\"linux\" trigger=\"mouse\" "
                "outcome=\"success\" chars=6 elapsed_ms=0"}));
}

// The sleeps add up to 80 + 150 + 400 = 630 ms, the elapsed time in the final record.
TEST(ReadSelectedText, ThreeEmptyProbesAreExhausted) {
  ScriptedDesktop desktop;
  auto [sender, receiver] = selection_event_channel();
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  read_selected_text(desktop, sender, {0, 0, 0});
  EXPECT_FALSE(receiver.try_recv());
  EXPECT_EQ(logs.starting_with("[selection-toolbar-diagnostics] mouse_probe_exhausted"),
            std::vector<std::string>{"[selection-toolbar-diagnostics] mouse_probe_exhausted "
                                     "platform=\"linux\" attempts=3 elapsed_ms=630"});
  EXPECT_EQ(desktop.journal, std::vector<std::string>(3, "native read")) << "no fallback for kate";
}

// The first probe finds nothing and "wechat" qualifies for the fallback. The keys move the
// sequence to 8, the first poll sees that after 5 ms, and the event carries the copied words while
// the clipboard holds the user's text again.
TEST(ReadSelectedText, AChatClientsSelectionIsCopiedAndTheClipboardPutBack) {
  ScriptedDesktop desktop;
  desktop.executable = "wechat";
  desktop.clipboard = "the user's text";
  desktop.copy_result = "copied words";
  auto [sender, receiver] = selection_event_channel();
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  read_selected_text(desktop, sender, {10, 20, 0});
  auto event = only_event(receiver);
  ASSERT_TRUE(std::holds_alternative<SelectionEvent>(event));
  const auto& seen = std::get<SelectionEvent>(event).observation;
  EXPECT_EQ(seen.text, "copied words");
  EXPECT_EQ(seen.source_app, "wechat");
  EXPECT_EQ(seen.source_label, "window:42");
  EXPECT_TRUE(seen.element_key.starts_with("clipboard:")) << seen.element_key;
  // The prefix "clipboard:" has 10 characters, followed by 16 more made from the text.
  EXPECT_EQ(seen.element_key.size(), 10u + 16u);
  EXPECT_EQ(seen.anchor, (ScreenRect{10, 20, 1, 1}));
  EXPECT_EQ(desktop.clipboard, "the user's text");
  EXPECT_EQ(desktop.journal,
            (std::vector<std::string>{"native read", "ctrl+c", "clipboard restored"}));
  EXPECT_EQ(logs.starting_with("[selection-toolbar-diagnostics] clipboard_read"),
            std::vector<std::string>{"[selection-toolbar-diagnostics] clipboard_read "
                                     "platform=\"linux\" attempt=1 outcome=\"success\" chars=12 "
                                     "elapsed_ms=5"});
}

TEST(ReadSelectedText, TheFallbackIsTriedOnceAndOnlyWhileTheClientIsInFront) {
  struct Case {
    // Each case changes a desktop that starts out with a clipboard holding "kept", and lists the
    // journal it should leave.
    std::string what;
    std::function<void(ScriptedDesktop&)> set_up;
    std::vector<std::string> journal;
  };
  const std::vector<std::string> three_reads(3, "native read");
  const Case cases[] = {
      {"a folder named WeChat does not count", [](ScriptedDesktop& d) { d.executable = "kate"; },
       three_reads},
      {"white space copied: 70 polls, then nothing; the clipboard still put back",
       [](ScriptedDesktop& d) {
         d.executable = "weixin";
         // The sequence changes but the text is never actionable, so the polls use up their 350
         // ms. The later probes make native reads only.
         d.copy_result = " \n ";
       },
       {"native read", "ctrl+c", "clipboard restored", "native read", "native read"}},
      {"the client leaves the front: no keys",
       [](ScriptedDesktop& d) {
         d.executable = "wxwork";
         // The third check, the one just before the keys, then sees process 999. No Ctrl+C is
         // journaled, yet the saved text is still written back.
         d.switch_after_checks = 2;  // the read's own check, the fallback's first
       },
       {"native read", "clipboard restored", "native read", "native read"}},
      {"keys refused",
       [](ScriptedDesktop& d) {
         d.executable = "wechatappex";
         // Three of the four key events is below the required four, so the fallback gives up
         // without polling.
         d.keys_taken = 3;
       },
       {"native read", "ctrl+c", "clipboard restored", "native read", "native read"}},
  };
  for (const auto& c : cases) {
    ScriptedDesktop desktop;
    desktop.clipboard = "kept";
    c.set_up(desktop);
    auto [sender, receiver] = selection_event_channel();
    read_selected_text(desktop, sender, {0, 0, 0});
    // No case may send an event, and each must end with the user's text on the clipboard, whether
    // or not keys were sent.
    EXPECT_FALSE(receiver.try_recv()) << c.what;
    EXPECT_EQ(desktop.journal, c.journal) << c.what;
    EXPECT_EQ(desktop.clipboard, "kept") << c.what;
  }
}

TEST(ClipboardFallback, AnEmptyClipboardIsEmptyAgainAfterwards) {
  ScriptedDesktop desktop;
  desktop.executable = "wework";
  desktop.copy_result = "x";
  // Called directly, so neither the probe delays nor the check of the executable's name comes into
  // play.
  auto observation = clipboard_copy_fallback(desktop, 42, 1, 2);
  ASSERT_TRUE(observation);
  EXPECT_FALSE(desktop.clipboard) << "nothing was saved, so nothing is put back";
}

TEST(CutCopiedText, StopsAtTheFirstNulAndAtAMillionAndOneUnits) {
  // The length is passed explicitly, because a string built from the bare literal would already
  // end at the NUL.
  EXPECT_EQ(cut_copied_text(std::string("ab\0cd", 5)), "ab");
  EXPECT_EQ(cut_copied_text(std::string(1'000'005, 'x')).size(), 1'000'001u);
  // Characters beyond the basic plane count two units: 500,000 of them and
  // one letter fit, the next one does not.
  std::string wide;
  for (int i = 0; i < 500'001; ++i) wide += "\U0001F600";
  // The letter takes 1 unit and 500,000 emoji take 1,000,000, which fills the limit exactly; one
  // more would make 1,000,003. In bytes that is 1 + 500,000 * 4 = 2,000,001.
  EXPECT_EQ(cut_copied_text("a" + wide).size(), 1 + 500'000u * 4);
}

TEST(SelectionReadThreads, AtMostTheLimitRunAndTheRestAreDropped) {
  SelectionReadThreads reads(2);
  std::atomic<int> ran{0};
  // Runs until it is asked to stop, so neither of the first two reads can finish and be reaped
  // before the third start is tried.
  auto blocked = [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(milliseconds(1));
    ++ran;
  };
  EXPECT_TRUE(reads.start(blocked));
  EXPECT_TRUE(reads.start(blocked));
  EXPECT_FALSE(reads.start(blocked)) << "the third release is not read";
  // The refused start leaves no entry behind, so the count stays at the limit of two.
  EXPECT_EQ(reads.running(), 2u);
}

}  // namespace
}  // namespace tarsk::app
