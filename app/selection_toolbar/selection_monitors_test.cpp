/*
 * Runs start_selection_monitors with scripted thread bodies and checks the order of starts and
 * stops, the error for each way a start can fail, and that a failure leaves no thread behind. The
 * bodies and the spawner write to one Journal shared across the threads, which the tests compare
 * with an expected list. The Journal is captured by reference, so it has to be declared before the
 * handle and outlive the threads.
 */
#include "app/selection_toolbar/selection_monitors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace tarsk::app {
namespace {

// Records what the monitor threads did, in order, across threads.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

enum class Script { Run, Fail, EndSilently, NoThread };

// A body that reports as scripted; a running one sends one event and waits
// for its stop.
MonitorBody scripted(Journal& journal, std::string name, Script script) {
  // The name is copied into the body, which runs after this call has returned.
  return [&journal, name, script](SelectionEventSender events, std::shared_ptr<MonitorStop> stop,
                                  StartReport report) {
    // Written before the report goes out. As the starter waits for the selection report before it
    // creates the input thread, "selection started" comes before "input started".
    journal.add(name + " started");
    if (script == Script::Fail) {
      report.send(std::unexpected(name + " cannot run"));
      return;
    }
    // Returning destroys the unsent report, which the starter sees as a closed channel and turns
    // into a "start_failed" code.
    if (script == Script::EndSilently) return;
    report.send(StartResult{});
    events.send(DismissEvent{});
    stop->wait();
    journal.add(name + " stopped");
  };
}

MonitorBodies bodies(Journal& journal, Script selection, Script input) {
  MonitorBodies out{scripted(journal, "selection", selection), scripted(journal, "input", input)};
  out.spawn = [&journal, selection, input](
                  std::string_view name,
                  std::function<void()> body) -> std::expected<std::thread, std::string> {
    // The spawner gets the full name; the cut to 15 bytes belongs to spawn_named_thread, so this
    // comparison sees all 21 characters of "selection-toolbar-uia".
    const Script script = name == kSelectionThreadName ? selection : input;
    if (script == Script::NoThread) {
      journal.add(std::string(name) + " not created");
      return std::unexpected(std::string("Resource temporarily unavailable"));
    }
    return spawn_named_thread(name, std::move(body));
  };
  return out;
}

TEST(SelectionMonitors, StartsBothInOrderAndStopsBothOnDrop) {
  Journal journal;
  auto [sender, receiver] = selection_event_channel();
  auto handle = start_selection_monitors(sender, bodies(journal, Script::Run, Script::Run));
  ASSERT_TRUE(handle) << handle.error().code;
  // Each running body sends one event, so two arrive; which thread sent which does not matter
  // here.
  EXPECT_TRUE(std::holds_alternative<DismissEvent>(receiver.recv().value()));
  EXPECT_TRUE(std::holds_alternative<DismissEvent>(receiver.recv().value()));
  handle->reset();
  // Both threads have ended once the handle is gone (they wake in either
  // order).
  auto entries = journal.entries();
  ASSERT_EQ(entries.size(), 4u);
  // The two starts have a fixed order, so sorting begins at the third entry.
  std::sort(entries.begin() + 2, entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"selection started", "input started",
                                               "input stopped", "selection stopped"}));
  // The threads' senders are gone; the starter's own keeps the channel open.
  sender = {};
  EXPECT_EQ(receiver.recv().error(), base::sync::WaitEnd::Closed)
      << "the channel closes with its last sender";
}

TEST(SelectionMonitors, FailedStartsGiveTheirCodeAndLeaveNothingRunning) {
  struct Case {
    Script selection;
    Script input;
    std::string code;
    std::string message;
    std::vector<std::string> journal;
  };
  // Each journal list shows how far the start got: a failing selection thread leaves no input
  // entry, while a failing input thread is followed by "selection stopped", the rollback of the
  // thread that was already running.
  const Case cases[] = {
      {Script::NoThread,
       Script::Run,
       "uia_thread_failed",
       "Resource temporarily unavailable",
       {"selection-toolbar-uia not created"}},
      {Script::EndSilently,
       Script::Run,
       "uia_start_failed",
       "receiving on a closed channel",
       {"selection started"}},
      {Script::Fail, Script::Run, "uia_unavailable", "selection cannot run", {"selection started"}},
      {Script::Run,
       Script::NoThread,
       "windows_global_event_thread_failed",
       "Resource temporarily unavailable",
       {"selection started", "selection-toolbar-global-events not created", "selection stopped"}},
      {Script::Run,
       Script::EndSilently,
       "windows_global_event_start_failed",
       "receiving on a closed channel",
       {"selection started", "input started", "selection stopped"}},
      {Script::Run,
       Script::Fail,
       "windows_global_event_unavailable",
       "input cannot run",
       {"selection started", "input started", "selection stopped"}},
  };
  for (const auto& c : cases) {
    Journal journal;
    auto [sender, receiver] = selection_event_channel();
    auto handle = start_selection_monitors(sender, bodies(journal, c.selection, c.input));
    ASSERT_FALSE(handle) << c.code;
    EXPECT_EQ(handle.error().code, c.code);
    EXPECT_EQ(handle.error().message, c.message);
    EXPECT_EQ(handle.error().permission, ToolbarPermission::NotRequired);
    // Every thread has ended before the error came back.
    EXPECT_EQ(journal.entries(), c.journal) << c.code;
  }
}

}  // namespace
}  // namespace tarsk::app
