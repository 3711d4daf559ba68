// The runtime against real agent processes: the scripted SDK agent, several
// at once. Shared processes are counted in /proc by a marker argument each
// test gives its agents.

#include "acp-client/runtime/acp_runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "acp-client/testing/agent_harness.hpp"
#include "core/error.hpp"
#include "tests/support/json_values.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarsk::testing::parsed;

// The processes whose command line holds `marker`.
std::vector<pid_t> processes_marked(const std::string& marker) {
  std::vector<pid_t> out;
  std::error_code error;
  // With an error code passed in, a folder that cannot be opened gives an end iterator instead of
  // an exception, and the loop body never runs.
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Process folders are the ones named by digits alone. The empty test comes first because
    // all_of is true for an empty range, and std::stoi below would throw on an empty name.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // A process may end while it is read.
    std::string cmdline;
    std::string line;
    try {
      // The arguments in cmdline are separated by NUL bytes, so the whole file is read into one
      // string instead of going through a C string that would stop at the first argument.
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), {});
      // A stream that cannot be opened does not throw; it leaves its string empty. An empty
      // command line then fails the program test below, so a process that has just ended is passed
      // over either way.
      std::ifstream stat(entry.path() / "stat");
      std::getline(stat, line);
    } catch (const std::exception&) {
      continue;
    }
    // The stat line reads "812 (node) Z 1 ...". The program name in parentheses may itself hold
    // spaces or a ')', so the search runs from the end: here the last ')' is at index 9 and the
    // state letter at 11.
    const auto close = line.rfind(')');
    // A child that has exited but was not yet reaped by its parent keeps its entry in /proc.
    // Counting it would make a wait for zero processes depend on when the parent reaps.
    const bool zombie =
        close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    // The agent itself, not the process keeper that started it.
    const std::string program = fs::path(cmdline.substr(0, cmdline.find('\0'))).filename().string();
    // The marker is looked for in the whole command line, past the NUL bytes, as it is a later
    // argument and not part of the program name.
    if (!zombie && program == "node" && cmdline.find(marker) != std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// Waits, bounded, until `count` processes carry the marker.
bool processes_become(const std::string& marker, std::size_t count,
                      std::chrono::milliseconds wait = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The count must match exactly, so surplus processes keep the wait going just as missing ones
  // do. It is taken before the deadline is looked at, so even a zero wait checks once.
  while (processes_marked(marker).size() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Both ends of the queue that one or more runtime calls report to. statuses() and texts() each
// empty the queue and drop events of other kinds, so a batch can be read through one of them,
// once; a second read sees only what came later.
struct Events {
  Events() {
    auto [tx, rx] = base::sync::fifo<RuntimeEvent>();
    sender = std::move(tx);
    // The receiver is optional because it can only be built here, after the pair has been unpacked
    // in the constructor body.
    receiver.emplace(std::move(rx));
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    // try_recv does not wait: the loop ends when nothing is queued at that moment. Tests therefore
    // read after the call that sends the events has returned.
    while (auto event = receiver->try_recv()) {
      if (auto* status = std::get_if<events::StatusMessage>(&*event)) out.push_back(status->text);
    }
    return out;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    while (auto event = receiver->try_recv()) {
      if (auto* text = std::get_if<events::AgentText>(&*event)) out.push_back(text->text);
    }
    return out;
  }
  EventSender sender;
  std::optional<EventReceiver> receiver;
};

// GoogleTest builds a new fixture for each test, so each one starts with an empty runtime, its own
// limits and its own marker.
class AcpRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::acp_sdk_folder())
      GTEST_SKIP() << "the ACP SDK test peer is not installed (scripts/setup)";
  }
  // Builds an agent whose name equals its id. The flags steer the scripted peer and are passed
  // even when empty, which keeps the marker at the same argument position. Agents of one test
  // share the marker, so process counts cover them together.
  ConfiguredAgent agent(std::string id, std::string flags = "") const {
    ConfiguredAgent spec = testing::sdk_agent("runtime");
    spec.id = std::move(id);
    spec.name = spec.id;
    spec.args.push_back(flags);
    spec.args.push_back(marker_);
    return spec;
  }
  // limits_ is handed over on each call, so a test can change a limit between two calls on the
  // same runtime and the next call works with the new value.
  RuntimeResult<SessionStateSnapshot> ensure(const std::string& key, const ConfiguredAgent& spec,
                                             Events& events,
                                             std::optional<std::string> saved = std::nullopt,
                                             const fs::path& cwd = "/tmp") {
    return ensure_live_session(*runtime_, key, spec, cwd, limits_, false, saved, events.sender);
  }
  // Takes warm_processes_mutex itself, so tests call it outside the blocks in which they hold that
  // lock.
  std::size_t pooled() {
    std::lock_guard lock(runtime_->warm_processes_mutex);
    return runtime_->warm_processes.size();
  }

  // The random part keeps the count in /proc apart from agents of other tests and of other test
  // runs on the same machine.
  const std::string marker_ = "marker-" + core::new_uuid();
  std::shared_ptr<AcpRuntime> runtime_ = std::make_shared<AcpRuntime>();
  AcpRuntimeLimits limits_;
};

TEST_F(AcpRuntimeTest, ThreadsOfOneAgentShareOneWarmProcess) {
  const ConfiguredAgent spec = agent("shared");
  Events first;
  auto opened = ensure("thread-1", spec, first);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_FALSE(opened->session_id.empty());
  // Reading the statuses also empties the queue. The exact list matters: a first call launches,
  // while the second thread below must report the shared agent instead.
  EXPECT_EQ(first.statuses(),
            (std::vector<std::string>{"tarsk:launching-agent", "tarsk:agent-ready",
                                      "tarsk:creating-session"}));
  EXPECT_TRUE(processes_become(marker_, 1));

  Events second;
  // The key and the folder differ from the first call but the agent is the same, so the process is
  // shared and only the session and the binding are new.
  auto other = ensure("thread-2", spec, second, std::nullopt, "/var/tmp");
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_EQ(second.statuses(),
            (std::vector<std::string>{"tarsk:using-shared-agent", "tarsk:agent-ready",
                                      "tarsk:creating-session"}));
  EXPECT_NE(other->session_id, opened->session_id);
  EXPECT_EQ(processes_marked(marker_).size(), 1u);
  EXPECT_EQ(pooled(), 1u);
  // The handle a is kept through the next steps: its binding id is the reference for telling a
  // kept binding from a replaced one, and its process id shows that the process stayed the same.
  auto a = require_live_process(*runtime_, "thread-1");
  auto b = require_live_process(*runtime_, "thread-2");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->process_id(), b->process_id());
  EXPECT_NE(a->binding_id(), b->binding_id());

  // The same thread again: kept, no status, its session still open.
  Events again;
  auto kept = ensure("thread-1", spec, again);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->session_id, opened->session_id);
  EXPECT_TRUE(again.statuses().empty());
  EXPECT_EQ(require_live_process(*runtime_, "thread-1")->binding_id(), a->binding_id());
  EXPECT_EQ(require_live_process(*runtime_, "nobody").error().text,
            "ACP session process is not running");

  // A new folder: a new binding on the same process.
  Events moved;
  ASSERT_TRUE(ensure("thread-1", spec, moved, std::nullopt, "/"));
  EXPECT_NE(require_live_process(*runtime_, "thread-1")->binding_id(), a->binding_id());
  EXPECT_EQ(require_live_process(*runtime_, "thread-1")->process_id(), a->process_id());

  // Closing leaves the process running; the binding and its session go.
  EXPECT_EQ(close_logical_session(*runtime_, "thread-2"), true);
  EXPECT_FALSE(has_logical_session(*runtime_, "thread-2"));
  EXPECT_EQ(close_logical_session(*runtime_, "thread-2"), false);
  EXPECT_EQ(processes_marked(marker_).size(), 1u);

  // Shutting the shared process down unbinds both threads, empties the pool
  // and cancels the questions of both bindings; the next call starts anew.
  Events back;
  // thread-2 was closed above and is bound again, so that the shutdown has two bindings of one
  // process to remove.
  ASSERT_TRUE(ensure("thread-2", spec, back));
  // Nothing is read from rx; it only keeps the receiving end in existence while copies of tx sit
  // in the pending questions.
  auto [tx, rx] = base::sync::fifo<RuntimeEvent>();
  for (const std::string key : {"thread-1", "thread-2"}) {
    // Each question carries the binding id of its own thread, which ties it to the binding. The
    // shutdown gets only the handle of thread-1, so the question of thread-2 going too shows that
    // all bindings of the process are covered.
    runtime_->pending_interactions->insert(
        "q-" + key + marker_, PendingInteraction{std::nullopt,
                                                 std::nullopt,
                                                 require_live_process(*runtime_, key)->binding_id(),
                                                 {},
                                                 std::nullopt,
                                                 tx,
                                                 InteractionKind::Permission});
  }
  shutdown_agent_process(*runtime_, *require_live_process(*runtime_, "thread-1"));
  for (const std::string key : {"thread-1", "thread-2"}) {
    EXPECT_FALSE(has_logical_session(*runtime_, key)) << key;
    EXPECT_FALSE(runtime_->pending_interactions->contains("q-" + key + marker_)) << key;
  }
  EXPECT_EQ(pooled(), 0u);
  EXPECT_TRUE(processes_become(marker_, 0));
  Events anew;
  ASSERT_TRUE(ensure("thread-2", spec, anew));
  // A launch status, not the shared one, shows that the ended process was not picked from the pool
  // again.
  EXPECT_EQ(anew.statuses().front(), "tarsk:launching-agent");
  runtime_->shutdown();
  EXPECT_TRUE(processes_become(marker_, 0));
}

TEST_F(AcpRuntimeTest, TheProcessLimit) {
  const ConfiguredAgent one = agent("one");
  const ConfiguredAgent two = agent("two");
  // The two agents differ in their id and so cannot share a process; with a limit of one, the
  // second can start only in place of the first.
  limits_.max_processes = 1;
  Events events;
  ASSERT_TRUE(ensure("thread-1", one, events));
  // The only process is bound to another thread.
  Events refused;
  // The refusal comes before any status is sent, so the caller never sees a launch announced that
  // does not take place.
  EXPECT_EQ(ensure("thread-2", two, refused).error().text,
            "maximum concurrent ACP processes reached (1)");
  EXPECT_EQ(refused.statuses(), std::vector<std::string>{});

  // Once nobody uses it, it is the victim, retired after the new one is ready.
  ASSERT_TRUE(close_logical_session(*runtime_, "thread-1"));
  // The lambda limits the lock to this one read. It must be released before ensure runs, since
  // that call changes the same pool.
  const std::string victim = [&] {
    std::lock_guard lock(runtime_->warm_processes_mutex);
    return runtime_->warm_processes.begin()->second.process_id();
  }();
  Events moved;
  ASSERT_TRUE(ensure("thread-2", two, moved));
  EXPECT_EQ(pooled(), 1u);
  EXPECT_TRUE(processes_become(marker_, 1));
  {
    std::lock_guard lock(runtime_->warm_processes_mutex);
    // The count of one above would also hold if the old process had been kept, so the ids are
    // compared as well.
    EXPECT_NE(runtime_->warm_processes.begin()->second.process_id(), victim);
  }
  std::lock_guard lock(runtime_->retiring_mutex);
  // A victim is held in retiring while its replacement starts; an entry left behind here would
  // mean the hand-over was not finished.
  EXPECT_TRUE(runtime_->retiring.empty());
}

TEST_F(AcpRuntimeTest, AVictimIsHandedBackWhenTheNewProcessFailsToStart) {
  limits_.max_processes = 1;
  Events events;
  ASSERT_TRUE(ensure("thread-1", agent("good"), events));
  ASSERT_TRUE(close_logical_session(*runtime_, "thread-1"));
  ConfiguredAgent broken = agent("broken");
  // The limit of one makes the idle process the victim first, and only then does the start of this
  // program fail. That order is what the test needs.
  broken.command = "/nonexistent/agent-program";
  Events failed;
  auto result = ensure("thread-2", broken, failed);
  ASSERT_FALSE(result);
  // Only the start of the text is compared, as the rest depends on how the start failed.
  EXPECT_TRUE(result.error().text.starts_with("agent process exited: ")) << result.error().text;
  EXPECT_FALSE(has_logical_session(*runtime_, "thread-2"));
  EXPECT_EQ(pooled(), 1u);
  {
    std::lock_guard lock(runtime_->warm_processes_mutex);
    EXPECT_EQ(runtime_->warm_processes.begin()->second.agent_id(), "good");
  }
  EXPECT_EQ(processes_marked(marker_).size(), 1u);
  // More processes than a lowered limit.
  limits_.max_processes = 0;
  // With a limit of 0 both launches succeed beside the pooled process, so 0 stands for no limit.
  // Afterwards three processes are held: the idle one and the two bound to thread-3 and thread-4.
  ASSERT_TRUE(ensure("thread-3", agent("third"), events));
  ASSERT_TRUE(ensure("thread-4", agent("fourth"), events));
  limits_.max_processes = 2;
  // Giving up the single idle process would still leave two bound ones, and the new one would make
  // three against a limit of two. The message therefore names the number still retained.
  EXPECT_EQ(ensure("thread-5", agent("fifth"), events).error().text,
            "maximum concurrent ACP processes reached (2); 3 processes are still retained");
}

TEST_F(AcpRuntimeTest, AnAgentThatNeverInitializes) {
  // Shortened before the launch so that the test waits about a second for the agent that does not
  // answer.
  runtime_->initialize_timeout = 1s;
  Events events;
  auto result = ensure("thread-1", agent("mute", "noinit"), events);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "agent initialize timed out");
  EXPECT_FALSE(has_logical_session(*runtime_, "thread-1"));
  EXPECT_EQ(pooled(), 0u);
  // The child did start and is silent, so the failed launch has to end it; dropping the binding
  // alone would leave it running.
  EXPECT_TRUE(processes_become(marker_, 0));
}

// A launch waiting for a start that never comes ends when it is cancelled,
// and at the exit, which takes no launch afterwards.
TEST_F(AcpRuntimeTest, AWaitingLaunchEndsOnItsCancelAndAtTheExit) {
  const ConfiguredAgent mute = agent("mute", "noinit");
  // Starts a launch on its own thread, since the call blocks until the agent answers, and returns
  // once the key shows up in the runtime. Cancelling earlier would find nothing under way.
  const auto launch = [&](const std::string& key) {
    // The key is copied because the caller's temporary string is gone once this lambda returns,
    // while the task still runs. The things captured by reference live until the end of the test.
    auto waiting = std::async(std::launch::async, [&, key] {
      Events events;
      return ensure(key, mute, events);
    });
    // At most 3000 rounds of 10 ms, about 30 seconds. The key counts as a logical session while
    // its agent is still starting, which is what this wait relies on.
    for (int i = 0; i < 3000 && !has_logical_session(*runtime_, key); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(has_logical_session(*runtime_, key)) << "waiting for the start";
    return waiting;
  };
  EXPECT_FALSE(cancel_session_launch(*runtime_, "thread-1")) << "nothing under way";
  auto first = launch("thread-1");
  EXPECT_TRUE(cancel_session_launch(*runtime_, "thread-1"));
  auto cancelled = first.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text, "ACP agent launch was cancelled");
  EXPECT_FALSE(has_logical_session(*runtime_, "thread-1"));

  auto second = launch("thread-2");
  // close() has to end the launch that is waiting; otherwise get() on the next line would block
  // until the start times out.
  runtime_->close();
  EXPECT_EQ(second.get().error().text, "ACP agent launch was cancelled");
  Events events;
  // This agent has no flag that stops it from starting, so the error can only come from the
  // runtime having been closed.
  EXPECT_EQ(ensure("thread-3", agent("fine"), events).error().text, "the program is shutting down");
  EXPECT_TRUE(processes_become(marker_, 0));
}

TEST_F(AcpRuntimeTest, RestoringASavedSession) {
  tarsk::testing::LogCapture logs;
  // The flags are part of the agent id, so each set of flags gets a process of its own rather than
  // sharing one started with other flags. The statuses are copied out before the local queue goes
  // away.
  const auto open = [&](const std::string& key, const std::string& flags,
                        std::vector<std::string>& statuses) {
    Events events;
    auto result = ensure(key, agent("restore-" + flags, flags), events, "saved-1");
    statuses = events.statuses();
    return result;
  };
  std::vector<std::string> statuses;
  auto loaded = open("t1", "resume", statuses);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->session_id, "saved-1");
  EXPECT_EQ(statuses, (std::vector<std::string>{"tarsk:launching-agent", "tarsk:agent-ready",
                                                "tarsk:restoring-session"}));

  // Loading is switched off here and resuming is on, so the saved id can only have come back by
  // resuming.
  auto resumed = open("t2", "loadSession=false,resume", statuses);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->session_id, "saved-1");

  // With neither way to restore, the saved id is given up without an error and a new session is
  // made.
  auto fresh = open("t3", "loadSession=false", statuses);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->session_id, "saved-1");
  EXPECT_EQ(statuses.back(), "tarsk:creating-session");

  // Whatever the agent answers when it cannot bring the session back, the
  // thread goes on with a new one: a text naming a missing session, the
  // protocol's bare "Resource not found" (Codex), an internal error that
  // names no session (OpenCode), any other error.
  const struct {
    const char* flags;
    const char* log;
  } replaced[] = {
      {"load=missing", "saved ACP session is missing"},
      {"load=notfound", "saved ACP session is missing"},
      {"load=failure", "saved ACP session could not be restored"},
      {"loadSession=false,resume,resume=error", "saved ACP session could not be restored"},
  };
  // The keys t1 to t3 are taken above, so the four rows use t4 to t7; a key used twice would meet
  // the binding that is already there.
  int thread = 4;
  for (const auto& c : replaced) {
    SCOPED_TRACE(c.flags);
    // Cleared for each row, so that the count of one below is about this row's restore alone.
    logs.clear();
    auto opened = open("t" + std::to_string(thread++), c.flags, statuses);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_NE(opened->session_id, "saved-1");
    EXPECT_FALSE(opened->session_id.empty());
    // Only the last three statuses are compared, as the launch statuses come before them. The
    // order tells the user that the saved session expired before a new one is created.
    EXPECT_EQ(std::vector<std::string>(statuses.end() - 3, statuses.end()),
              (std::vector<std::string>{"tarsk:restoring-session", "tarsk:saved-session-expired",
                                        "tarsk:creating-session"}));
    EXPECT_EQ(logs.starting_with(c.log).size(), 1u);
  }
  // Each row cleared the log, so what is left belongs to the last one. The log must carry the
  // agent's own reason, not just the fact of the failure.
  const auto failure = logs.starting_with("saved ACP session could not be restored");
  ASSERT_EQ(failure.size(), 1u);
  EXPECT_NE(failure[0].find("the store is locked"), std::string::npos) << failure[0];

  // No answer in time: the time-out, and the process is shut down.
  limits_.control_request_timeout = 500ms;
  auto silent = open("t9", "load=silent", statuses);
  ASSERT_FALSE(silent);
  // Silence is treated differently from an error answer: no new session is tried, and the call
  // fails.
  EXPECT_EQ(silent.error().text, "session/load timed out after 500 ms");
  EXPECT_FALSE(has_logical_session(*runtime_, "t9"));
}

TEST_F(AcpRuntimeTest, UpdatesSentBeforeTheSessionAnswerArriveInOrder) {
  Events events;
  auto opened = ensure("thread-1", agent("early", "early"), events);
  ASSERT_TRUE(opened) << opened.error().text;
  // The agent sends both texts before the answer that carries the session id. They must reach this
  // call's queue neither lost nor swapped, although the session was not yet open to the caller.
  EXPECT_EQ(events.texts(), (std::vector<std::string>{"early-1", "early-2"}));
  // The sink is empty again once the session is open.
  auto handle = require_live_process(*runtime_, "thread-1");
  EXPECT_FALSE(handle->route().event_sink->copy());
  EXPECT_TRUE(opened->modes);
}

TEST_F(AcpRuntimeTest, ClosingWithAndWithoutTheCapability) {
  Events events;
  // Without the capability a failing close is never sent.
  ASSERT_TRUE(ensure("no-cap", agent("no-cap", "closeAnswer=error"), events));
  // This agent would answer a close with an error, so a result of true shows that it was not
  // asked.
  EXPECT_EQ(close_logical_session(*runtime_, "no-cap"), true);
  ASSERT_TRUE(ensure("with-cap", agent("with-cap", "close,closeAnswer=error"), events));
  auto refused = close_logical_session(*runtime_, "with-cap");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("session/close failed: ")) << refused.error().text;
  // A refused close keeps the binding, so the caller can still use the session or try again. The
  // prompt check below works on this same binding.
  EXPECT_TRUE(has_logical_session(*runtime_, "with-cap"));
  ASSERT_TRUE(ensure("ok-cap", agent("ok-cap", "close"), events));
  EXPECT_EQ(close_logical_session(*runtime_, "ok-cap"), true);

  // A prompt running refuses the close.
  auto handle = require_live_process(*runtime_, "with-cap");
  // The state is set by hand, without a real prompt, so that the refusal depends on nothing the
  // agent does.
  handle->route().set_prompt(PromptState::Prompting);
  EXPECT_EQ(close_logical_session(*runtime_, "with-cap").error().text,
            "cannot close an ACP session while a prompt is running");
  handle->route().set_prompt(PromptState::Idle);

  // A close never answered: the time-out, and the process is gone.
  limits_.control_request_timeout = 300ms;
  ASSERT_TRUE(ensure("silent", agent("silent", "close,closeAnswer=silent"), events));
  EXPECT_EQ(close_logical_session(*runtime_, "silent").error().text,
            "session/close timed out after 300 ms");
  // After a time-out the binding is gone, unlike after an error answer, which leaves it in place.
  EXPECT_FALSE(has_logical_session(*runtime_, "silent"));
}

TEST_F(AcpRuntimeTest, AConfigurationChangeDuringAPrompt) {
  const ConfiguredAgent spec = agent("changing");
  Events events;
  ASSERT_TRUE(ensure("busy", spec, events));
  ASSERT_TRUE(ensure("idle", spec, events));
  auto busy = require_live_process(*runtime_, "busy");
  busy->route().set_prompt(PromptState::Prompting);
  // A pending question of the idle binding is cancelled with it.
  auto idle = require_live_process(*runtime_, "idle");
  auto [tx, rx] = base::sync::fifo<RuntimeEvent>();
  runtime_->pending_interactions->insert("q-" + marker_,
                                         PendingInteraction{std::nullopt,
                                                            std::nullopt,
                                                            idle->binding_id(),
                                                            {},
                                                            std::nullopt,
                                                            tx,
                                                            InteractionKind::Permission});
  // An empty set names no changed agent, so even the idle binding must survive.
  apply_runtime_config(*runtime_, {});
  EXPECT_TRUE(has_logical_session(*runtime_, "idle"));
  apply_runtime_config(*runtime_, {"changing"});
  EXPECT_TRUE(has_logical_session(*runtime_, "busy"));
  EXPECT_FALSE(has_logical_session(*runtime_, "idle"));
  EXPECT_FALSE(runtime_->pending_interactions->contains("q-" + marker_));
  // The process is shared, so it cannot be retired with the idle binding while the other one has a
  // prompt running.
  EXPECT_EQ(pooled(), 1u) << "the busy binding's process stays";
  // Replacing the busy binding's process is refused.
  EXPECT_EQ(ensure("busy", spec, events, std::nullopt, "/").error().text,
            "cannot replace an active ACP session process");
  busy->route().set_prompt(PromptState::Idle);
  // The same change is applied again now that the prompt is over; this time nothing holds the
  // process in the pool.
  apply_runtime_config(*runtime_, {"changing"});
  EXPECT_EQ(pooled(), 0u);
  // The last handle of the process ends its child.
  busy = std::unexpected(RuntimeError("dropped"));
  // Both handles refer to the one process. Assigning an error destroys the handle held in each
  // result, and the child can end only after the second is gone too.
  idle = std::unexpected(RuntimeError("dropped"));
  EXPECT_TRUE(processes_become(marker_, 0));
}

TEST_F(AcpRuntimeTest, AnAgentKilledMidSessionIsReplaced) {
  const ConfiguredAgent spec = agent("killed");
  Events events;
  ASSERT_TRUE(ensure("thread-1", spec, events));
  // Stopping the test here keeps front() below from being called on an empty list.
  ASSERT_TRUE(processes_become(marker_, 1));
  ::kill(processes_marked(marker_).front(), SIGKILL);
  auto handle = require_live_process(*runtime_, "thread-1");
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // The runtime learns of the death only some time after the signal, so the state is polled, for
  // 15 seconds at most.
  while (process_is_reusable(*handle) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_is_reusable(*handle));
  Events again;
  // Key, agent and folder are unchanged, which would normally keep the session. Only the dead
  // process makes this call launch again.
  auto reopened = ensure("thread-1", spec, again);
  ASSERT_TRUE(reopened) << reopened.error().text;
  EXPECT_EQ(again.statuses().front(), "tarsk:launching-agent");
  EXPECT_TRUE(processes_become(marker_, 1));
}

TEST_F(AcpRuntimeTest, IdleSessionsAndProcessesRetire) {
  limits_.idle_timeout = 300ms;
  Events events;
  ASSERT_TRUE(ensure("old", agent("old"), events));
  auto [tx, rx] = base::sync::fifo<RuntimeEvent>();
  const std::string binding = require_live_process(*runtime_, "old")->binding_id();
  runtime_->pending_interactions->insert(
      "idle-" + marker_,
      PendingInteraction{
          std::nullopt, std::nullopt, binding, {}, std::nullopt, tx, InteractionKind::Permission});
  // The pause is longer than the 300 ms idle limit, so the binding has expired when the next call
  // runs.
  std::this_thread::sleep_for(400ms);
  // A call for a different key is enough to sweep the expired binding: nothing is called for the
  // old key in between.
  ASSERT_TRUE(ensure("new", agent("new"), events));
  EXPECT_FALSE(has_logical_session(*runtime_, "old"));
  EXPECT_FALSE(runtime_->pending_interactions->contains("idle-" + marker_));
  // The expired binding's process served nobody: it is retired too.
  EXPECT_EQ(pooled(), 1u);
  EXPECT_TRUE(processes_become(marker_, 1));
}

// Operations of different keys, and a close, racing the same runtime (run
// under ThreadSanitizer too): every call ends with a value, every binding
// left is live, and nothing is left reserved or retiring.
TEST_F(AcpRuntimeTest, RacesBetweenReplacementsClosesAndTheIdleSweep) {
  const ConfiguredAgent shared = agent("racing");
  const ConfiguredAgent other = agent("racing-other");
  // Short enough that the idle sweep can strike between the rounds of the threads.
  limits_.idle_timeout = 50ms;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop variable changes while the threads run;
    // everything else is shared on purpose.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        Events events;
        // Threads 0 and 2 work on race-0, threads 1 and 3 on race-1, so each key has two rivals.
        const std::string key = "race-" + std::to_string(t % 2);
        // Agent and folder both change from round to round: thread 0 asks for other in "/", then
        // shared in "/tmp", then other in "/". Each of its rounds thus asks for a replacement of
        // the binding before it.
        const ConfiguredAgent& spec = (t + round) % 2 ? shared : other;
        auto opened = ensure_live_session(*runtime_, key, spec, round % 2 ? "/tmp" : "/", limits_,
                                          false, std::nullopt, events.sender);
        // A binding another thread's sweep expired in between, one busy
        // with another thread's call, or a launch that the close of its key
        // ended, is a legitimate end of a call.
        const std::set<std::string> legitimate = {
            "cannot replace an active ACP session process", "ACP session process is not running",
            "ACP connection is not ready", "ACP session changed while its replacement was starting",
            "ACP agent launch was cancelled"};
        if (!opened && !legitimate.contains(opened.error().text)) {
          ++failures;
          ADD_FAILURE() << opened.error().text;
        }
        // Thread 3 closes the key it has just opened, against thread 1. The result is ignored,
        // since the session may already be gone or in use.
        if (t == 3) (void)close_logical_session(*runtime_, "race-1");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  {
    std::lock_guard lock(runtime_->reservations_mutex);
    EXPECT_TRUE(runtime_->reservations.empty());
  }
  {
    std::lock_guard lock(runtime_->retiring_mutex);
    EXPECT_TRUE(runtime_->retiring.empty());
  }
  // Held to the end of the test, because the loop walks the map itself and not a copy.
  std::lock_guard lock(runtime_->session_processes_mutex);
  for (const auto& [key, handle] : runtime_->session_processes)
    EXPECT_TRUE(process_is_reusable(handle)) << key;
}

TEST_F(AcpRuntimeTest, LaunchKeys) {
  ConfiguredAgent a = agent("a");
  a.env = {{"A", "1"}, {"B", "2"}};
  // The copy differs only in the order of its environment entries, which must not lead to a second
  // process for the same agent.
  ConfiguredAgent b = a;
  b.env = {{"B", "2"}, {"A", "1"}};
  EXPECT_EQ(build_launch_command(a, false), build_launch_command(b, true))
      << "the flag only matters for Grok";
  ConfiguredAgent grok = a;
  // The name alone makes the flag count; the command and its arguments stay those of the first
  // agent.
  grok.name = "Grok Build";
  EXPECT_NE(build_launch_command(grok, false), build_launch_command(grok, true));
  ConfiguredAgent renamed = a;
  renamed.id = "other";
  // Only the id differs here, so agents set up alike under two ids do not share a process.
  EXPECT_NE(build_launch_command(a, false), build_launch_command(renamed, false));
  EXPECT_EQ(draft_session_key("p-1", "claude"), "draft:p-1:claude");
  AcpGeneralConfig general;
  // The policy is compared exactly, including case: "Auto_Approve" does not approve.
  for (const auto& [policy, approves] :
       std::vector<std::pair<std::string, bool>>{{"auto_approve", true},
                                                 {"full_access", true},
                                                 {"Auto_Approve", false},
                                                 {"prompt", false}}) {
    general.permission_default = policy;
    EXPECT_EQ(auto_approve_of(general), approves) << policy;
  }
  general.max_concurrent_processes = 3;
  // This many seconds becomes -1 when cast to a signed 64-bit count and overflows when turned into
  // milliseconds. The conversion must cap it, or every session would expire at once.
  general.idle_timeout_secs = UINT64_MAX;
  const AcpRuntimeLimits limits = runtime_limits(general);
  EXPECT_EQ(limits.max_processes, 3u);
  EXPECT_GT(limits.idle_timeout, std::chrono::hours(24 * 365 * 100)) << "a huge timeout stays huge";
  EXPECT_EQ(limits.control_request_timeout, 30s);
  // The text is matched without regard to case, while an error of another kind, such as a locked
  // store, must not be taken for a missing session.
  EXPECT_TRUE(is_session_not_found_error("session/load failed: Resource Not Found: Session"));
  EXPECT_FALSE(is_session_not_found_error("session/load failed: locked"));
  EXPECT_FALSE(is_non_plan_mode("acp:Plan"));
  EXPECT_FALSE(is_non_plan_mode("PLAN_"));
  // Plan mode is recognised with a prefix, in any case and with a trailing underscore, but not
  // inside a longer word such as "planning".
  EXPECT_TRUE(is_non_plan_mode("planning"));
  EXPECT_EQ(SessionControlTimeout({"session/new", 30000}).text(),
            "session/new timed out after 30000 ms");

  // After a restart only the plain options are sent again.
  auto options = *schema::read_session_config_options(parsed(
      R"([{"id":"changed","name":"C","type":"boolean","currentValue":true},)"
      R"({"id":"mode","name":"M","type":"select","currentValue":"code","options":[{"value":"code","name":"C"},{"value":"plan","name":"P"}]},)"
      R"({"id":"effort","name":"E","type":"select","currentValue":"x","options":[{"value":"x","name":"X"}],"_meta":{"tarskSpawnArg":"--e"}},)"
      R"({"id":"fast","name":"F","type":"boolean","currentValue":false},)"
      R"({"id":"style","name":"S","type":"select","currentValue":"terse","options":[{"value":"terse","name":"T"}]}])"));
  // Of the five options, the one just changed, the mode and the one with a spawn argument are left
  // out. The two that stay keep their order.
  const auto again = collect_reapplicable_config_values(options, "changed");
  ASSERT_EQ(again.size(), 2u);
  // Written as JSON, the values show that their types are kept: false stays a boolean without
  // quotes, and "terse" stays a string.
  EXPECT_EQ(again[0].first + "=" + base::json::compact(again[0].second), "fast=false");
  EXPECT_EQ(again[1].first + "=" + base::json::compact(again[1].second), "style=\"terse\"");
  EXPECT_EQ(base::json::compact(build_set_model_reasoning_params("s", "m", "high")),
            R"({"sessionId":"s","modelId":"m","_meta":{"reasoningEffort":"high"}})");
  // Without a reasoning effort the _meta member is absent altogether, not present and empty.
  EXPECT_EQ(base::json::compact(build_set_model_params("s", "m")),
            R"({"sessionId":"s","modelId":"m"})");
}

}  // namespace
}  // namespace tarsk::acp
