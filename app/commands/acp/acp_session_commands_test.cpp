// The preparation, mode, option and registry-source commands against the
// scripted SDK agent (tests/acp/scripted_agent.mjs, scenario session-agent):
// real agent processes started from a real agents.toml under a temporary
// HOME, the thread rows in a migrated database, the events recorded.

#include "app/commands/acp/acp_session_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "acp-client/config/agents_file.hpp"
#include "acp-client/registry/registry_file.hpp"
#include "acp-client/registry/registry_snapshot.hpp"
#include "acp-client/testing/agent_harness.hpp"
#include "app/commands/acp/acp_prompt_commands.hpp"
#include "app/commands/acp/acp_workspace_commands.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/log.hpp"
#include "platform/event_sink.hpp"
#include "platform/task_threads.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScopedEnv;

// Drives the commands from end to end: the helpers write an agents file, create a project and a
// thread through the workspace commands, then call the command under test and compare its answer
// with the thread row, the recorded events and the captured warnings. The prewarm and cancel
// fixtures below derive from it.
class AcpSessionCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp here, with `threads_` still null and no log sink set. TearDown runs
    // even so, which is why it tests `threads_` before shutting it down.
    if (!acp::testing::acp_sdk_folder())
      GTEST_SKIP() << "the ACP SDK test peer is not installed (scripts/setup)";
    // A fatal failure inside the base SetUp returns from that function alone; the macro makes this
    // one return too, so nothing below runs on a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    // HOME must point into the test's directory before any command runs, or the agents file and
    // the registry cache would be those of the user running the tests.
    home_.emplace("HOME", home().string());
    fs::create_directories(home() / ".tarsk/acp");
    // The runtime is reached through the global `acp_runtime()`, so warm processes and bound
    // sessions of an earlier test would otherwise still be there.
    acp::reset_acp_runtime_for_testing();
    app_.events = &events_;
    threads_ = std::make_unique<platform::TaskThreads>();
    // `app_` gets a bare pointer while `threads_` keeps the ownership: whoever replaces `threads_`
    // has to set this pointer again, as `restart_runtime` does.
    app_.threads = threads_.get();
    // The workspace commands are needed beside the ones under test because `project()` and
    // `thread()` create their rows through them.
    add_commands(acp_workspace_commands());
    add_commands(acp_session_commands());
    // Keeps warnings and drops the other levels. The background tasks can log while the test body
    // reads, hence the mutex. The lambda holds `this`, so TearDown has to take the sink out before
    // the fixture is destroyed.
    base::log::set_sink_for_testing(
        [this](base::log::Level level, std::string_view, std::string_view message) {
          if (level != base::log::Level::Warn) return;
          std::lock_guard lock(log_mutex_);
          warnings_.emplace_back(message);
        });
  }
  // The order matters: the runtime goes first, then the background tasks are shut down, and the
  // log sink is removed last, because a task that is still ending may log through it into
  // `warnings_`.
  void TearDown() override {
    acp::reset_acp_runtime_for_testing();
    if (threads_) threads_->shutdown();
    base::log::set_sink_for_testing({});
  }

  fs::path home() const { return db_.dir().path() / "home"; }
  fs::path folder(const std::string& name) const {
    // Creates the folder as it names it; a second call with the same name is fine, since
    // create_directories accepts a folder that exists.
    fs::create_directories(db_.dir().path() / name);
    return db_.dir().path() / name;
  }
  // The scripted agent `id` with these flags, the other entries kept.
  acp::ConfiguredAgent scripted(const std::string& id, const std::string& flags = "") const {
    acp::ConfiguredAgent agent = acp::testing::sdk_agent("session-agent");
    agent.id = id;
    agent.name = "Agent " + id;
    agent.source = "custom";
    // The flags form one argument, comma-separated when there are several, and come last even when
    // empty. The test of an overtaken launch relies on this when it reads `args.back()`.
    agent.args.push_back(flags);
    return agent;
  }
  // Writes the whole file anew, so an agent left out of `agents` is gone from the configuration.
  // The generation is not raised here, unlike in the tests that imitate a save during a launch. A
  // failed ASSERT returns from this helper but not from the test that called it.
  void configure(std::vector<acp::ConfiguredAgent> agents, std::string permission = "prompt") {
    acp::AcpAgentsFile file;
    file.general.permission_default = std::move(permission);
    file.agents = std::move(agents);
    ASSERT_TRUE(acp::write_agents_file(file));
  }
  std::string project(const std::string& name) {
    return ok("acp_create_project", {{"name", name}, {"rootPath", folder(name).string()}})["id"];
  }
  std::string thread(const std::string& project_id, const std::string& agent_id) {
    return ok("acp_create_thread", {{"projectId", project_id}, {"agentId", agent_id}})["id"];
  }
  // What the database holds for the thread, read past the commands. SQL NULL comes back as the
  // text "NULL", so an expectation can tell a column never set from one holding an empty string.
  Json row(const std::string& thread_id) {
    Json out = Json::object();
    out["acp_session_id"] = db_.value(
        "SELECT coalesce(acp_session_id, 'NULL') FROM acp_threads WHERE id = '" + thread_id + "'");
    out["mode_id"] = db_.value("SELECT coalesce(mode_id, 'NULL') FROM acp_threads WHERE id = '" +
                               thread_id + "'");
    return out;
  }
  // The parsed payloads in the order they were recorded, counted from the last `events_.clear()`.
  std::vector<Json> payloads(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& event : events_.named(name)) out.push_back(Json::parse(event.payload));
    return out;
  }
  // Waits (bounded) until `count` events of that name were emitted.
  bool await_events(std::string_view name, std::size_t count,
                    std::chrono::seconds limit = 30s) const {
    // The steady clock keeps the limit right when the wall clock is adjusted. The wait ends at
    // `count` or more events, so a caller that needs an exact number has to check it separately.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (events_.named(name).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Waits (bounded) until `done` holds.
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::vector<std::string> warnings() {
    // Returns a copy made under the lock, so a matcher can walk it while background threads go on
    // logging.
    std::lock_guard lock(log_mutex_);
    return warnings_;
  }
  static std::vector<std::string> messages(const std::vector<Json>& statuses) {
    std::vector<std::string> out;
    for (const auto& status : statuses) out.push_back(status["message"]);
    return out;
  }
  // The runtime's processes end: the next preparation starts a fresh one.
  void restart_runtime() {
    // Imitates a restart of the application: processes, bindings and background tasks go, while
    // the database, the agents file, the recorded events and the warnings stay. What the next
    // preparation restores must therefore come from the thread's row.
    acp::reset_acp_runtime_for_testing();
    threads_->shutdown();
    threads_ = std::make_unique<platform::TaskThreads>();
    // Without this the handle would still point at the TaskThreads destroyed by the assignment
    // above.
    app_.threads = threads_.get();
  }

  // Optional because the override can begin only in SetUp, once the directory is known. Declared
  // first, it is destroyed last, so HOME still points at the temporary folder while the other
  // members go.
  std::optional<ScopedEnv> home_;
  platform::RecordingEventSink events_;
  // The refresh tasks, joined before the sink goes.
  std::unique_ptr<platform::TaskThreads> threads_;
  // Guards `warnings_`, which the log sink fills from whatever thread logs.
  std::mutex log_mutex_;
  std::vector<std::string> warnings_;
};

// Follows one thread through three preparations, with a new agent process each time: a new
// session, the same session restored with its stored mode, and the same session with a stored mode
// that the agent does not offer.
TEST_F(AcpSessionCommandsTest, AThreadIsPreparedThenRestoredWithItsStoredMode) {
  configure({scripted("a")});
  const std::string thread_id = thread(project("p"), "a");

  const Json prepared = ok("acp_prepare_session", {{"threadId", thread_id}});
  const std::string session_id = prepared["sessionId"];
  EXPECT_THAT(session_id, ::testing::StartsWith("s-"));
  EXPECT_EQ(prepared["modes"]["currentModeId"], "code");
  // Checks the order of the keys as well: sorted by name, `agentCapabilities` would come before
  // `sessionId`.
  EXPECT_EQ(prepared.begin().key(), "sessionId");
  // Every status of the preparation, before the answer, marked preparing.
  const auto statuses = payloads("acp-status");
  // Read without waiting, because the statuses are emitted before the command answers. ElementsAre
  // also fails on an extra status or a changed order.
  EXPECT_THAT(messages(statuses),
              ElementsAre("tarsk:launching-agent", "tarsk:agent-ready", "tarsk:creating-session"));
  for (const auto& status : statuses) {
    // Comparing the dumped text pins the order of the keys and rules out further fields, where
    // looking up single keys would miss both.
    EXPECT_EQ(status.dump(),
              Json({{"threadId", thread_id}, {"message", status["message"]}, {"preparing", true}})
                  .dump());
  }
  // At least one and not exactly one: the background refresh may already have added its own
  // session state by now.
  ASSERT_GE(payloads("acp-session-state").size(), 1U);
  EXPECT_EQ(payloads("acp-session-state")[0]["threadId"], thread_id);
  EXPECT_EQ(payloads("acp-session-state")[0]["snapshot"]["sessionId"], session_id);
  EXPECT_EQ(row(thread_id), Json({{"acp_session_id", session_id}, {"mode_id", "code"}}));
  // One more session state from the late capability refresh.
  EXPECT_TRUE(await_events("acp-session-state", 2));

  const Json planned = ok("acp_set_mode", {{"threadId", thread_id}, {"modeId", "plan"}});
  EXPECT_EQ(planned["modes"]["currentModeId"], "plan");
  EXPECT_EQ(row(thread_id), Json({{"acp_session_id", session_id}, {"mode_id", "plan"}}));

  // A fresh process: the saved session is loaded (its replayed history
  // never reaches the interface) and the stored mode applied again.
  restart_runtime();
  // Cleared after the restart, when the first preparation's tasks have been shut down and can no
  // longer add events. The checks below then count the second preparation alone.
  events_.clear();
  const Json restored = ok("acp_prepare_session", {{"threadId", thread_id}});
  EXPECT_EQ(restored["sessionId"], session_id);
  EXPECT_EQ(restored["modes"]["currentModeId"], "plan");
  EXPECT_THAT(messages(payloads("acp-status")),
              ElementsAre("tarsk:launching-agent", "tarsk:agent-ready", "tarsk:restoring-session"));
  EXPECT_TRUE(events_.named("acp-stream-text").empty());
  EXPECT_EQ(row(thread_id), Json({{"acp_session_id", session_id}, {"mode_id", "plan"}}));
  // The refresh has stored its state too before the row is edited below.
  EXPECT_TRUE(await_events("acp-session-state", 2));

  // A stored mode the agent no longer offers: prepared anyway, warned, and
  // the row takes the agent's current mode.
  db_.exec("UPDATE acp_threads SET mode_id = 'vanished' WHERE id = '" + thread_id + "'");
  // The events are not cleared this time, since only the answer, the row and the warnings are
  // looked at below.
  restart_runtime();
  const Json cleared = ok("acp_prepare_session", {{"threadId", thread_id}});
  EXPECT_EQ(cleared["modes"]["currentModeId"], "code");
  EXPECT_EQ(row(thread_id), Json({{"acp_session_id", session_id}, {"mode_id", "code"}}));
  // Contains, because `warnings_` collects over the whole test and may hold other messages.
  EXPECT_THAT(warnings(), ::testing::Contains(HasSubstr(
                              "clearing an ACP session mode that the agent no longer advertises")));
}

// An agent that cannot load the thread's saved session, however it words
// it (Codex's bare -32002 "Resource not found", OpenCode's internal error
// naming no session), gets a new session in its place, and keeps getting
// one each time the load fails again: the thread stays usable.
TEST_F(AcpSessionCommandsTest, ASessionTheAgentCannotLoadIsReplaced) {
  for (const std::string flags : {"load=notfound", "load=failure"}) {
    SCOPED_TRACE(flags);
    // Drops the five characters of "load=": "load=notfound" gives the agent `notfound` and the
    // project `p-notfound`, so the two passes share neither agent nor project.
    const std::string id = flags.substr(5);
    configure({scripted(id, flags)});
    const std::string thread_id = thread(project("p-" + id), id);
    // The agent never opened a session of this name. The stored id makes the preparation try to
    // load it instead of creating a session straight away.
    db_.exec("UPDATE acp_threads SET acp_session_id = 'lost-1' WHERE id = '" + thread_id + "'");
    std::string previous = "lost-1";
    // The first round replaces "lost-1". The second tries to load the session created by the
    // first, fails again because the agent keeps its flag, and must give a third id. `previous`
    // moves along so that an unchanged id is noticed in either round.
    for (int round = 0; round < 2; ++round) {
      restart_runtime();
      events_.clear();
      const Json prepared = ok("acp_prepare_session", {{"threadId", thread_id}});
      const std::string session_id = prepared["sessionId"];
      EXPECT_THAT(session_id, ::testing::StartsWith("s-"));
      EXPECT_NE(session_id, previous);
      // The load is really attempted: the restoring status comes before the one for the expired
      // session, and the new session is created by the same agent process, with no second launch
      // in between.
      EXPECT_THAT(
          messages(payloads("acp-status")),
          ElementsAre("tarsk:launching-agent", "tarsk:agent-ready", "tarsk:restoring-session",
                      "tarsk:saved-session-expired", "tarsk:creating-session"));
      EXPECT_EQ(row(thread_id)["acp_session_id"], session_id);
      EXPECT_TRUE(await_events("acp-session-state", 2));
      previous = session_id;
    }
  }
}

// The first half runs without a prepared session and ends by checking that neither the row nor the
// events changed. The second half prepares the thread, because the remaining refusals depend on
// what a live session offers.
TEST_F(AcpSessionCommandsTest, RefusalsChangeNothing) {
  acp::ConfiguredAgent off = scripted("off");
  off.enabled = false;
  acp::ConfiguredAgent quarantined = scripted("qoder");
  quarantined.source = "registry";
  configure({scripted("a", "modeOption"), scripted("mode-error", "setMode=error"), off});
  const std::string project_id = project("p");
  const std::string thread_id = thread(project_id, "a");
  EXPECT_EQ(error("acp_prepare_session", {{"threadId", "none"}}), "thread not found");
  EXPECT_EQ(error("acp_prepare_draft", {{"projectId", "none"}, {"agentId", "a"}}),
            "project not found");
  EXPECT_EQ(error("acp_prepare_draft", {{"projectId", project_id}, {"agentId", "off"}}),
            "agent `off` not enabled");
  // The value contains a space and is refused as a launch option. The empty event list checked
  // further down shows that no status went out for it.
  EXPECT_EQ(error("acp_prepare_draft",
                  {{"projectId", project_id}, {"agentId", "a"}, {"modelId", "no spaces"}}),
            "invalid ACP launch option value `no spaces`");
  EXPECT_EQ(error("acp_set_mode", {{"threadId", thread_id}, {"modeId", "plan"}}),
            "ACP session process is not running");
  EXPECT_EQ(error("acp_set_config_option",
                  {{"threadId", thread_id}, {"configId", "mode"}, {"value", "plan"}}),
            "ACP session process is not running");
  // A thread that is not there is not one whose agent is away.
  EXPECT_EQ(error("acp_set_mode", {{"threadId", "none"}, {"modeId", "plan"}}), "thread not found");
  EXPECT_EQ(error("acp_set_config_option",
                  {{"threadId", "none"}, {"configId", "mode"}, {"value", "plan"}}),
            "thread not found");
  // A draft key has no row to look up, so a draft that was never prepared gets the answer about
  // the missing process and not "thread not found".
  EXPECT_EQ(error("acp_set_mode", {{"threadId", "draft:" + project_id + ":a"}, {"modeId", "plan"}}),
            "ACP session process is not running");
  // An agent the file lists disabled (the reader disables a quarantined one).
  db_.exec("UPDATE acp_threads SET agent_id = 'off' WHERE id = '" + thread_id + "'");
  EXPECT_EQ(error("acp_prepare_session", {{"threadId", thread_id}}), "agent `off` not enabled");
  // Sums up the refusals so far: none stored a session or a mode, and none emitted an event of
  // whatever name.
  EXPECT_EQ(row(thread_id), Json({{"acp_session_id", "NULL"}, {"mode_id", "NULL"}}));
  EXPECT_TRUE(events_.events().empty());

  // The thread goes back to the enabled agent, so that the next refusals come from a running
  // session and not from a missing process.
  db_.exec("UPDATE acp_threads SET agent_id = 'a' WHERE id = '" + thread_id + "'");
  const Json prepared = ok("acp_prepare_session", {{"threadId", thread_id}});
  EXPECT_EQ(error("acp_set_config_option",
                  {{"threadId", thread_id}, {"configId", "mode"}, {"value", {{"x", 1}}}}),
            "config option `mode` requires a string");
  // Mode ids are matched exactly: "Plan" with a capital is not the agent's `plan`.
  EXPECT_EQ(error("acp_set_mode", {{"threadId", thread_id}, {"modeId", "Plan"}}),
            "unknown ACP session mode `Plan`");
  EXPECT_EQ(row(thread_id), Json({{"acp_session_id", prepared["sessionId"]}, {"mode_id", "code"}}));

  // A stored mode the agent refuses to switch to fails the preparation; the
  // row keeps what it had.
  const std::string refusing = thread(project_id, "mode-error");
  db_.exec("UPDATE acp_threads SET mode_id = 'plan' WHERE id = '" + refusing + "'");
  const std::string failed = error("acp_prepare_session", {{"threadId", refusing}});
  EXPECT_THAT(failed, ::testing::StartsWith(
                          "failed to restore ACP mode `plan`: session/set_mode failed: "));
  EXPECT_THAT(failed, HasSubstr("mode switching is off"));
  // The new session's id is not stored either: the row is written only after the mode has been
  // restored, so a failed preparation leaves NULL and `plan` as they were.
  EXPECT_EQ(row(refusing), Json({{"acp_session_id", "NULL"}, {"mode_id", "plan"}}));
}

// The agent delays the new session by 1500 ms, which leaves time to delete the row between the
// start of the preparation and the moment its result would be stored.
TEST_F(AcpSessionCommandsTest, AThreadDeletedDuringItsPreparationLosesTheSession) {
  configure({scripted("slow", "newDelayMs=1500")});
  const std::string thread_id = thread(project("p"), "slow");
  std::thread deleter([&] {
    // Deleted while the agent is still opening the session.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls for the status that announces the new session, so the row goes neither before the
    // thread has been read nor after the session is bound. Should the status never come, the loop
    // ends after 60 s and deletes anyway, and the test fails instead of hanging.
    while (std::chrono::steady_clock::now() < deadline) {
      bool creating = false;
      for (const auto& status : payloads("acp-status"))
        creating |= status["message"] == "tarsk:creating-session";
      if (creating) break;
      std::this_thread::sleep_for(5ms);
    }
    db_.exec("DELETE FROM acp_threads WHERE id = '" + thread_id + "'");
  });
  const std::string failed = error("acp_prepare_session", {{"threadId", thread_id}});
  // Joined before any check, since a std::thread destroyed while still joinable ends the whole
  // program.
  deleter.join();
  EXPECT_EQ(failed,
            "ACP thread `" + thread_id + "` was deleted while its session was being prepared");
  // An error alone would not be enough: a session left in the runtime under the id of a deleted
  // thread would have no row through which it could be closed.
  EXPECT_FALSE(acp::has_logical_session(*acp::acp_runtime(), thread_id));
}

// A draft goes through the same preparation as a thread but has no row. The test checks what
// differs: no statuses, events named by the draft key, and a mode change that leaves the thread
// table alone.
TEST_F(AcpSessionCommandsTest, ADraftIsPreparedSilentlyAndChangedWithoutTheDatabase) {
  configure({scripted("a"), scripted("b")}, "full_access");
  const std::string project_id = project("p");
  const std::string key = "draft:" + project_id + ":a";
  const Json prepared = ok("acp_prepare_draft", {{"projectId", project_id}, {"agentId", "a"}});
  EXPECT_EQ(prepared["modes"]["currentModeId"], "code");
  EXPECT_TRUE(events_.named("acp-status").empty());
  auto bound = acp::lookup_bound_process(*acp::acp_runtime(), key);
  // The permission default is written as text in the agents file and must reach the bound session
  // as its `auto_approve` flag, which is read through this handle.
  ASSERT_TRUE(bound);
  EXPECT_TRUE(bound->route().auto_approve->load()) << "full_access approves";
  // The late refresh names the draft key.
  ASSERT_TRUE(await_events("acp-session-state", 1));
  // One event is enough here where a thread has two: a draft's preparation emits no session state
  // itself, so the first one to arrive is the late refresh.
  EXPECT_EQ(payloads("acp-session-state")[0]["threadId"], key);

  // Folds the timestamps of all thread rows into one string, so that a row added or touched by the
  // mode change would show in the comparison below.
  const std::string rows_before = db_.value("SELECT group_concat(updated_at) FROM acp_threads");
  EXPECT_EQ(ok("acp_set_mode", {{"threadId", key}, {"modeId", "plan"}})["modes"]["currentModeId"],
            "plan");
  // Drafts are told apart by agent as well as by project: `b` was never prepared, and the live
  // session of `a` in the same project does not answer for it.
  EXPECT_EQ(error("acp_set_mode", {{"threadId", "draft:" + project_id + ":b"}, {"modeId", "plan"}}),
            "ACP session process is not running");
  EXPECT_EQ(db_.value("SELECT group_concat(updated_at) FROM acp_threads"), rows_before);
}

// The answer depends on whether the cache can be used, not on whether its file exists: a file that
// is not JSON still gives "builtin".
TEST_F(AcpSessionCommandsTest, TheRegistrySourceIsTheCacheOnceOneIsWritten) {
  EXPECT_EQ(ok("acp_registry_source"), Json("builtin"));
  testing::write_file(acp::registry_cache_path(), "not json");
  EXPECT_EQ(ok("acp_registry_source"), Json("builtin"));
  auto builtin = acp::load_registry();
  ASSERT_TRUE(builtin) << builtin.error();
  // The loaded registry is marked as live before it is written. Read back from disk it is
  // nevertheless reported as "cache".
  builtin->source = acp::RegistrySource::Live;
  ASSERT_TRUE(acp::write_registry_cache(*builtin));
  EXPECT_EQ(ok("acp_registry_source"), Json("cache"));
}

}  // namespace
}  // namespace tarsk::app

namespace tarsk::app {
namespace {

// A stand-in of the Copilot CLI: a program named `copilot` that answers the
// discovery's two help probes and otherwise runs the scripted agent, logging
// each start's arguments.
class CopilotWrapper {
 public:
  explicit CopilotWrapper(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder_);
    const fs::path program = folder_ / "copilot";
    // `$*` is wrapped in spaces so that a pattern such as ` --help ` matches a whole argument at
    // any position, the first and the last included. The probes exit before the `echo`, so the log
    // holds real agent starts alone. `exec` puts node in place of the shell, so the process id the
    // runtime sees is the agent's own.
    std::ofstream script(program);
    script
        << "#!/bin/sh\n"
           "case \" $* \" in\n"
           "  *\" help config \"*) printf 'Configuration settings:\\n\\n  `model`: AI model to "
           "use.\\n"
           "    - \"gpt-x\"\\n    - \"claude-y\"\\n'; exit 0 ;;\n"
           "  *\" --help \"*) printf 'Options:\\n  --reasoning-effort <level>  how hard to think\\n"
           "                              (choices: \"low\", \"medium\", \"high\")\\n'; exit 0 ;;\n"
           "esac\n"
           "echo \"ARGS $*\" >> '"
        << log().string() << "'\n"
        << "exec node '" << tarsk::testing::source_dir() << "/tests/acp/scripted_agent.mjs' '"
        << acp::testing::acp_sdk_folder().value_or("") << "' session-agent '' \"$@\"\n";
    // Closed before it is run: the text must be flushed, and Linux refuses to execute a file that
    // is still open for writing.
    script.close();
    fs::permissions(program, fs::perms::owner_all);
  }
  // The file name `copilot` matters, as does the absolute path, which keeps a copilot installed on
  // the machine out of the test.
  acp::ConfiguredAgent agent() const {
    acp::ConfiguredAgent out;
    out.id = "copilot";
    out.name = "Copilot";
    out.source = "custom";
    out.command = (folder_ / "copilot").string();
    out.args = {"--acp"};
    return out;
  }
  fs::path log() const { return folder_ / "starts.log"; }
  // One line per start. Before the first start the file does not exist, getline fails at once and
  // the list is empty.
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  fs::path folder_;
};

// Empty when the snapshot has no option of that id. An option that is there without a text value
// makes `get` throw, so a returned value also proves that the agent's option has a current value.
std::optional<std::string> option_value(const Json& snapshot, const std::string& id) {
  for (const auto& option : snapshot["configOptions"]) {
    if (option["id"] == id) return option.value("currentValue", Json()).get<std::string>();
  }
  return std::nullopt;
}

// The model and the effort are arguments of the agent's command line, not requests to a running
// agent. The test follows both: the model given at the preparation, the effort set later, which
// takes a new process.
TEST_F(AcpSessionCommandsTest, DiscoveredLaunchOptionsArriveLateAndAnEffortRestartsTheAgent) {
  CopilotWrapper copilot(db_.dir().path() / "bin");
  configure({copilot.agent()});
  const std::string thread_id = thread(project("p"), "copilot");
  const Json prepared =
      ok("acp_prepare_session", {{"threadId", thread_id}, {"modelId", " gpt-x "}});
  const std::string session_id = prepared["sessionId"];
  // The discovery's options come with the late refresh.
  ASSERT_TRUE(await_events("acp-session-state", 2));
  // The last event is the late refresh. The one before it belongs to the preparation and need not
  // hold the discovered options yet.
  const Json refreshed = payloads("acp-session-state").back();
  EXPECT_EQ(refreshed["threadId"], thread_id);
  // The model was passed as " gpt-x " and arrives without its spaces, here as in the logged
  // command line below.
  EXPECT_EQ(option_value(refreshed["snapshot"], "model"), "gpt-x");
  EXPECT_TRUE(option_value(refreshed["snapshot"], "reasoning_effort").has_value());

  const Json restarted =
      ok("acp_set_config_option",
         {{"threadId", thread_id}, {"configId", "reasoning_effort"}, {"value", "high"}});
  EXPECT_EQ(restarted["sessionId"], session_id)
      << "the same agent session, loaded by the new process";
  EXPECT_EQ(option_value(restarted, "reasoning_effort"), "high");
  EXPECT_EQ(row(thread_id)["acp_session_id"], session_id);
  // Exactly two starts: the first with the model alone, the second with the same model and the new
  // effort. The launch options stand before the agent's own `--acp`, and the model chosen earlier
  // survives the restart.
  EXPECT_THAT(copilot.starts(), ElementsAre("ARGS --model gpt-x --acp",
                                            "ARGS --model gpt-x --reasoning-effort high --acp"));
}

// The draft's session becomes the thread's when the thread is created; a
// draft of another agent stays. The Recent draft's first thread carries its
// session too.
TEST_F(AcpSessionCommandsTest, AThreadAdoptsTheSessionOfItsDraft) {
  configure({scripted("a"), scripted("b")});
  const std::string project_id = project("p");
  const Json draft = ok("acp_prepare_draft", {{"projectId", project_id}, {"agentId", "a"}});
  // Changes the draft's mode from the default `code`, so that the thread created below can show
  // that the mode came over with the session and was not simply set afresh.
  ok("acp_set_mode", {{"threadId", "draft:" + project_id + ":a"}, {"modeId", "plan"}});
  ok("acp_prepare_draft", {{"projectId", project_id}, {"agentId", "b"}});

  const Json created = ok("acp_create_thread", {{"projectId", project_id}, {"agentId", "a"}});
  EXPECT_EQ(created["acp_session_id"], draft["sessionId"]);
  EXPECT_EQ(created["mode_id"], "plan");
  auto runtime = acp::acp_runtime();
  // The session is moved, not copied: the draft key no longer leads to it, the thread id does, and
  // the draft of `b` in the same project is untouched.
  EXPECT_FALSE(acp::has_logical_session(*runtime, "draft:" + project_id + ":a"));
  EXPECT_TRUE(acp::has_logical_session(*runtime, created["id"]));
  EXPECT_TRUE(acp::has_logical_session(*runtime, "draft:" + project_id + ":b"));
  // The adopted session is the thread's now.
  EXPECT_EQ(ok("acp_set_mode", {{"threadId", created["id"]}, {"modeId", "code"}})["sessionId"],
            draft["sessionId"]);
  EXPECT_EQ(row(created["id"])["mode_id"], "code");

  const Json recent = ok("acp_ensure_recent_draft");
  // A Recent draft is a project of its own, so its key is built from that project's id like the
  // key of any other draft.
  const std::string recent_key = "draft:" + recent["id"].get<std::string>() + ":a";
  const Json recent_draft =
      ok("acp_prepare_draft", {{"projectId", recent["id"]}, {"agentId", "a"}});
  const Json claimed =
      ok("acp_create_thread", {{"projectId", recent["id"]}, {"agentId", "a"}, {"title", "first"}});
  EXPECT_EQ(claimed["acp_session_id"], recent_draft["sessionId"]);
  // The mode is `code` here because this draft's mode was never changed, unlike the first draft's.
  EXPECT_EQ(claimed["mode_id"], "code");
  EXPECT_EQ(row(claimed["id"]),
            Json({{"acp_session_id", recent_draft["sessionId"]}, {"mode_id", "code"}}));
  EXPECT_FALSE(acp::has_logical_session(*runtime, recent_key));
  EXPECT_TRUE(acp::has_logical_session(*runtime, claimed["id"]));
  // Creating the thread leaves the project of kind "recent"; the claim does not turn it into an
  // ordinary one.
  EXPECT_EQ(db_.value("SELECT kind FROM acp_projects WHERE id = '" +
                      recent["id"].get<std::string>() + "'"),
            "recent");
}

}  // namespace
}  // namespace tarsk::app

namespace tarsk::app {
namespace {

// Works on the runtime's pool of warm processes. The tests compare the command's answer with the
// process ids in the pool, since an agent reported as ready may be running in an old process or a
// new one.
class AcpPrewarmTest : public AcpSessionCommandsTest {
 protected:
  acp::ConfiguredAgent sorted(const std::string& id, std::int32_t sort,
                              const std::string& flags = "") const {
    acp::ConfiguredAgent agent = scripted(id, flags);
    agent.sort = sort;
    return agent;
  }
  void configure_limit(std::vector<acp::ConfiguredAgent> agents, std::uint32_t max_processes) {
    acp::AcpAgentsFile file;
    // A limit of 0 means none: the first test below starts three agents with it.
    file.general.max_concurrent_processes = max_processes;
    file.agents = std::move(agents);
    ASSERT_TRUE(acp::write_agents_file(file));
  }
  // Agent id → process id of the pool's entries.
  std::map<std::string, std::string> pool() const {
    auto runtime = acp::acp_runtime();
    // The pool is shared with the threads that start and retire processes, so it is copied under
    // its mutex. The map is keyed by agent id alone; two entries of one agent would show as one.
    std::lock_guard lock(runtime->warm_processes_mutex);
    std::map<std::string, std::string> out;
    for (const auto& [key, handle] : runtime->warm_processes)
      out[key.agent_id] = handle.process_id();
    return out;
  }
  static Json result(const std::string& id, bool ready, bool started, const Json& error = nullptr) {
    return Json({{"agentId", id}, {"ready", ready}, {"started", started}, {"error", error}});
  }
};

// The sort values 5, 1, 5 give the order one, five, also-five: lower values come first, and equal
// ones keep their order in the file.
TEST_F(AcpPrewarmTest, AgentsStartInSortOrderAndAreReusedAfterwards) {
  configure_limit({sorted("five", 5), sorted("one", 1), sorted("also-five", 5)}, 0);
  EXPECT_EQ(ok("acp_prewarm_enabled_agents"),
            Json::array({result("one", true, true), result("five", true, true),
                         result("also-five", true, true)}));
  const auto first = pool();
  EXPECT_EQ(first.size(), 3U);
  // Ready without having been started is the sign of reuse; the comparison of process ids below
  // confirms it.
  EXPECT_EQ(ok("acp_prewarm_enabled_agents"),
            Json::array({result("one", true, false), result("five", true, false),
                         result("also-five", true, false)}));
  EXPECT_EQ(pool(), first) << "no new child";

  // Disabled: its process retired; edited arguments: a new process.
  acp::ConfiguredAgent off = sorted("also-five", 5);
  // A disabled agent has no entry in the answer at all, not even one with an error, and its
  // process leaves the pool.
  off.enabled = false;
  configure_limit({sorted("five", 5, "edited"), sorted("one", 1), off}, 0);
  EXPECT_EQ(ok("acp_prewarm_enabled_agents"),
            Json::array({result("one", true, false), result("five", true, true)}));
  const auto after = pool();
  EXPECT_EQ(after.size(), 2U);
  EXPECT_EQ(after.at("one"), first.at("one"));
  // Changed arguments make the old process unfit, so `five` gets another process id, while `one`,
  // whose entry is unchanged, keeps its own.
  EXPECT_NE(after.at("five"), first.at("five"));

  // Nothing launchable: every idle process retired.
  configure_limit({}, 0);
  EXPECT_EQ(ok("acp_prewarm_enabled_agents"), Json::array());
  EXPECT_TRUE(pool().empty());
}

// Agent `a` sorts at 10 and `b` at 20, so with room for one process `a` is the one to keep. The
// limit is lifted and lowered again to cover both cases: `b` not yet running, and `b` running but
// idle.
TEST_F(AcpPrewarmTest, TheProcessLimitRetiresTheLeastImportantAndRefusesNewStarts) {
  const std::string full = "maximum concurrent ACP processes reached (1)";
  acp::ConfiguredAgent b = sorted("b", 20);
  b.enabled = false;
  configure_limit({sorted("a", 10), b}, 0);
  ok("acp_prewarm_enabled_agents");
  configure_limit({sorted("a", 10), sorted("b", 20)}, 1);
  // A's idle process is kept; B has no room.
  EXPECT_EQ(ok("acp_prewarm_enabled_agents"),
            Json::array({result("a", true, false), result("b", false, false, full)}));

  // Without the limit both agents get a process, so the next prewarm starts above the limit and
  // has to retire one.
  configure_limit({sorted("a", 10), sorted("b", 20)}, 0);
  EXPECT_EQ(ok("acp_prewarm_enabled_agents"),
            Json::array({result("a", true, false), result("b", true, true)}));
  const std::string a_process = pool().at("a");
  configure_limit({sorted("a", 10), sorted("b", 20)}, 1);
  EXPECT_EQ(ok("acp_prewarm_enabled_agents"),
            Json::array({result("a", true, false), result("b", false, false, full)}));
  // The process that went is the one of `b`, and `a` still has its old process id: it was kept,
  // not stopped and started again.
  EXPECT_EQ(pool(), (std::map<std::string, std::string>{{"a", a_process}}));

  // A process bound to a session is never retired for the limit.
  ok("acp_prepare_draft", {{"projectId", project("p")}, {"agentId", "b"}});
  configure_limit({sorted("a", 10), sorted("b", 20)}, 1);
  ok("acp_prewarm_enabled_agents");
  // There is a single project, so the query gives its id. The draft of `b` is still bound although
  // `b` sorts behind `a` and the limit is 1.
  EXPECT_TRUE(acp::lookup_bound_process(
      *acp::acp_runtime(), "draft:" + db_.value("SELECT id FROM acp_projects") + ":b"));
}

TEST_F(AcpPrewarmTest, AnAgentThatNeverInitializesLeavesThePool) {
  // Long enough for a node program to start under load.
  acp::acp_runtime()->initialize_timeout = 5s;
  configure_limit({sorted("mute", 1, "noinit"), sorted("fine", 2)}, 0);
  // The failure stays in the entry of `mute`; the command itself succeeds and the second agent
  // still gets its process.
  EXPECT_EQ(ok("acp_prewarm_enabled_agents"),
            Json::array({result("mute", false, false, "agent initialize timed out"),
                         result("fine", true, true)}));
  // A process that never finished its initialize must not stay in the pool, where a later prewarm
  // or session could take it for a ready one.
  EXPECT_EQ(pool().count("mute"), 0U);
}

// The first agent needs 1500 ms to initialize and the save comes after 300 ms, so the
// configuration changes while the prewarm is waiting for its agents.
TEST_F(AcpPrewarmTest, ASettingSavedDuringTheStartAsksForARetry) {
  configure_limit({sorted("slow", 1, "initDelayMs=1500"), sorted("other", 2)}, 0);
  std::thread saver([&] {
    // While the agents start, the configuration changes as a save does it:
    // under the lock, file written, generation raised.
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(acp::agents_file_lock());
    acp::AcpAgentsFile file;
    // The first two entries are the same as before, so their processes still match the new file;
    // only `third` is new.
    file.agents = {sorted("slow", 1, "initDelayMs=1500"), sorted("other", 2), sorted("third", 3)};
    ASSERT_TRUE(acp::write_agents_file(file));
    // Raised while the lock is still held, so that whoever reads the file under the lock never
    // pairs the new content with the old generation.
    acp::agent_config_generation().fetch_add(1);
  });
  const Json results = ok("acp_prewarm_enabled_agents");
  saver.join();
  const std::string retry = "Agent launch settings changed during prewarm; retry required";
  // The answer lists the agents of the new file, `third` included. All of them ask for a retry,
  // even the two whose settings did not change.
  EXPECT_EQ(results,
            Json::array({result("slow", false, false, retry), result("other", false, false, retry),
                         result("third", false, false, retry)}));
  // The processes that matched stay; none was started for "third".
  EXPECT_EQ(pool().size(), 2U);
}

}  // namespace
}  // namespace tarsk::app

namespace tarsk::app {
namespace {

// Adds the prompt commands and a log that the scripted agent writes itself, so the tests can tell
// what reached the agent from what the application merely reported.
class AcpCancelTest : public AcpSessionCommandsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AcpSessionCommandsTest::SetUp());
    // A skip in the base SetUp returns from that function alone and is no failure, so the macro
    // above does not stop this one.
    if (IsSkipped()) return;
    add_commands(acp_prompt_commands());
  }
  fs::path agent_log() const { return db_.dir().path() / "agent.log"; }
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    std::ifstream in(agent_log());
    // One line for a prompt or a cancel that arrived, such as "prompt s-1" with the session's id,
    // in the order of arrival.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits (bounded) until the agent has logged `count` lines.
  bool await_logged(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (logged().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::string flags(const std::string& prompt) const {
    // Gives for example "prompt=hold,log=<path>": how the agent treats a prompt, and where it
    // notes what it receives.
    return "prompt=" + prompt + ",log=" + agent_log().string();
  }
  void prompt(const std::string& thread_id, const std::string& text = "go") {
    // The command answers once the turn is under way, not when it ends. The tests therefore wait
    // for the agent's log or for an event before they go on.
    ok("acp_prompt", {{"threadId", thread_id}, {"prompt", text}});
  }
  std::string process_of(const std::string& key) const {
    auto bound = acp::lookup_bound_process(*acp::acp_runtime(), key);
    // Empty when no process is bound to the key, which the tests use to see that a process has
    // been shut down.
    return bound ? bound->process_id() : "";
  }
  void insert_reply(const std::string& thread_id, const std::string& content) {
    // Leaves a reply in the state `streaming` with no turn behind it. The ids "1", "2" keep the
    // order of insertion for the query that sorts by id. The content is pasted into the SQL text,
    // so it must not contain a single quote.
    db_.exec(
        "INSERT INTO acp_messages (id, thread_id, role, content, status, created_at) VALUES ('" +
        std::to_string(++messages_) + "', '" + thread_id + "', 'assistant', '" + content +
        "', 'streaming', '2026-01-01 00:00:00')");
  }
  int messages_ = 0;
};

// Without a running turn, the answer says whether there was anything to clean up: false for a
// thread with no open reply, true when streaming replies had to be closed.
TEST_F(AcpCancelTest, WithoutATurnStreamingRepliesAreFinished) {
  configure({scripted("a")});
  const std::string project_id = project("p");
  const std::string quiet = thread(project_id, "a");
  EXPECT_EQ(ok("acp_cancel", {{"threadId", quiet}}), Json(false));
  EXPECT_EQ(db_.value("SELECT runtime_status FROM acp_threads WHERE id = '" + quiet + "'"), "idle");

  const std::string stale = thread(project_id, "a");
  insert_reply(stale, "partial text");
  // A reply of nothing but whitespace counts as empty: the error text replaces it, whereas it is
  // appended to "partial text" after a blank line.
  insert_reply(stale, " \n ");
  EXPECT_EQ(ok("acp_cancel", {{"threadId", stale}}), Json(true));
  EXPECT_EQ(db_.column("SELECT content || '|' || status FROM acp_messages ORDER BY id"),
            (std::vector<std::string>{
                "partial text\n\nError: The Agent process is no longer running|error",
                "Error: The Agent process is no longer running|error"}));
  EXPECT_EQ(db_.value("SELECT runtime_status FROM acp_threads WHERE id = '" + stale + "'"),
            "error");
  EXPECT_EQ(ok("acp_cancel", {{"threadId", stale}}), Json(false)) << "nothing left to finish";

  // A live session without a turn.
  ok("acp_prepare_session", {{"threadId", quiet}});
  EXPECT_EQ(ok("acp_cancel", {{"threadId", quiet}}), Json(false));
}

TEST_F(AcpCancelTest, AnAgentThatHonoursTheCancelEndsItsTurnOnItsProcess) {
  configure({scripted("a", flags("hold"))});
  const std::string thread_id = thread(project("p"), "a");
  prompt(thread_id);
  // The cancel has to meet a prompt that the agent already has. Sent earlier, it could end the
  // turn before the prompt went out, and the agent would log nothing.
  ASSERT_TRUE(await_logged(1));
  const std::string process = process_of(thread_id);
  EXPECT_EQ(ok("acp_cancel", {{"threadId", thread_id}}), Json(true));
  ASSERT_TRUE(await_events("acp-done", 1));
  EXPECT_EQ(Json::parse(events_.named("acp-done")[0].payload)["stopReason"], "cancelled");
  const std::string session =
      db_.value("SELECT acp_session_id FROM acp_threads WHERE id = '" + thread_id + "'");
  // Both lines carry the same session id: the agent was told once, and for the right session.
  EXPECT_EQ(logged(), (std::vector<std::string>{"prompt " + session, "cancel " + session}));
  EXPECT_EQ(process_of(thread_id), process) << "no shutdown";
  EXPECT_EQ(db_.value("SELECT status FROM acp_messages WHERE role = 'assistant'"), "done");
  EXPECT_EQ(ok("acp_cancel", {{"threadId", thread_id}}), Json(false)) << "the turn is over";
}

TEST_F(AcpCancelTest, AnAgentThatIgnoresTheCancelIsShutDownAndToldOnce) {
  configure({scripted("a", flags("ignore"))});
  const std::string thread_id = thread(project("p"), "a");
  prompt(thread_id);
  ASSERT_TRUE(await_logged(1));
  // A second cancel while the first waits sends nothing more.
  auto second = std::async(std::launch::async, [&] {
    // The pause lets the other cancel go first. Since the agent ignores it, that one is still
    // waiting for the turn to end when this one arrives; both must answer true.
    std::this_thread::sleep_for(300ms);
    return ok("acp_cancel", {{"threadId", thread_id}});
  });
  EXPECT_EQ(ok("acp_cancel", {{"threadId", thread_id}}), Json(true));
  EXPECT_EQ(second.get(), Json(true));
  // The turn was being cancelled when its process went: it ends cancelled.
  ASSERT_TRUE(await_events("acp-done", 1));
  EXPECT_EQ(Json::parse(events_.named("acp-done")[0].payload)["stopReason"], "cancelled");
  const std::string session =
      db_.value("SELECT acp_session_id FROM acp_threads WHERE id = '" + thread_id + "'");
  EXPECT_EQ(logged(), (std::vector<std::string>{"prompt " + session, "cancel " + session}));
  EXPECT_EQ(process_of(thread_id), "") << "the process was shut down with its sessions";
  // The text received before the cancel is kept and the reply ends as done. Losing the process
  // during a cancel is not turned into an error text.
  EXPECT_EQ(db_.value("SELECT content || '|' || status FROM acp_messages WHERE role = 'assistant'"),
            "working|done");
}

// A cancel that cannot reach the agent (its connection is gone) restarts
// it: the listener is told, the process shut down.
TEST_F(AcpCancelTest, AnUndeliverableCancelRestartsTheAgent) {
  configure({scripted("a", flags("ignore"))});
  const std::string thread_id = thread(project("p"), "a");
  prompt(thread_id);
  ASSERT_TRUE(await_logged(1));
  auto bound = acp::lookup_bound_process(*acp::acp_runtime(), thread_id);
  ASSERT_TRUE(bound);
  // Empties the slot of the connection while the agent process itself keeps running. The prompt
  // has already arrived, so it is the cancel that finds no way out.
  bound->process()->connection->with(
      [](std::optional<acp::jsonrpc::ConnectionContext>& slot) { slot.reset(); });
  EXPECT_EQ(ok("acp_cancel", {{"threadId", thread_id}}), Json(true));
  EXPECT_THAT(warnings(),
              ::testing::Contains(
                  HasSubstr("ACP cancel delivery failed; restarting the affected agent process")));
  ASSERT_TRUE(await_events("acp-done", 1));
  bool told = false;
  for (const auto& status : payloads("acp-status"))
    told |= status["message"] == "tarsk:cancel-restarting";
  EXPECT_TRUE(told);
  EXPECT_EQ(process_of(thread_id), "");
  // The single line is the prompt from before the connection was taken away.
  EXPECT_EQ(logged().size(), 1U) << "no session/cancel reached the agent";
  bound.reset();

  // A state outside the four is refused and nothing else done.
  ok("acp_prepare_session", {{"threadId", thread_id}});
  auto live = acp::lookup_bound_process(*acp::acp_runtime(), thread_id);
  ASSERT_TRUE(live);
  // Written straight into the state shared with the commands, because no command would produce a
  // 7.
  live->route().prompt_state->store(7);
  EXPECT_EQ(error("acp_cancel", {{"threadId", thread_id}}), "invalid ACP prompt state `7`");
  // Put back so that the teardown does not meet the invalid state.
  live->route().prompt_state->store(0);
}

// An agent that stops reading while a prompt larger than the pipe is being
// written: the mode change and the close refuse at once, and the cancel
// abandons the write, shuts the agent down and answers within its few
// seconds (it used to wait for the write for good).
TEST_F(AcpCancelTest, AnAgentThatStopsReadingAPromptIsCancelledAtOnce) {
  configure({scripted("a", "deaf")});
  const std::string thread_id = thread(project("p"), "a");
  // 4 << 20 is 4,194,304 characters, far more than the 64 KiB a Linux pipe holds by default, so
  // the write blocks as soon as the agent stops reading.
  prompt(thread_id, "go " + std::string(4 << 20, 'x'));
  // The prompt is going out ("tarsk:sending-prompt") and stays stuck.
  ASSERT_TRUE(eventually([&] {
    for (const auto& status : payloads("acp-status"))
      if (status["message"] == "tarsk:sending-prompt") return true;
    return false;
  }));
  const std::string process = process_of(thread_id);
  // An empty id would make the last comparison of this test pass without showing anything, so it
  // is ruled out here.
  ASSERT_FALSE(process.empty());

  // Both refusals are answered while the write is still stuck, so neither command waits for the
  // prompt to be written.
  EXPECT_EQ(error("acp_set_mode", {{"threadId", thread_id}, {"modeId", "plan"}}),
            "cannot change ACP session mode while a prompt is running");
  EXPECT_THAT(error("acp_delete_thread", {{"threadId", thread_id}}),
              HasSubstr("cannot close an ACP session while a prompt is running"));

  // Without the abandoned write the cancel would wait for the write's 30 s
  // stall limit (and before that limit existed, for good).
  auto cancel = std::async(std::launch::async, [&] {
    return call_as("main", "acp_cancel", {{"threadId", thread_id}});
  });
  // 20 s lies below the stall limit of 30 s: an answer within this time shows that the cancel
  // abandoned the write and did not simply outlast it.
  ASSERT_EQ(cancel.wait_for(20s), std::future_status::ready) << "the cancel answers";
  const auto cancelled = cancel.get();
  ASSERT_EQ(cancelled.kind, platform::InvokeAnswer::Kind::Json) << cancelled.body;
  EXPECT_EQ(Json::parse(cancelled.body), Json(true));
  ASSERT_TRUE(await_events("acp-done", 1));
  EXPECT_EQ(Json::parse(events_.named("acp-done")[0].payload)["stopReason"], "cancelled");
  EXPECT_EQ(process_of(thread_id), "") << "the half-written prompt took its process";
  EXPECT_EQ(db_.value("SELECT status FROM acp_messages WHERE role = 'assistant'"), "done");
  // The thread goes on with a fresh process.
  ok("acp_prepare_session", {{"threadId", thread_id}});
  // The old process went with the half-written prompt, so this preparation had to start another
  // and bind it to the thread.
  EXPECT_NE(process_of(thread_id), process);
}

// An agent that never answers initialize holds up only its own thread:
// another agent's prompt goes through while it waits, and the stuck
// thread's cancel and delete answer at once and end its launch.
TEST_F(AcpCancelTest, AnAgentThatNeverInitializesHoldsUpOnlyItsOwnLaunch) {
  configure({scripted("mute", "noinit"), scripted("fine")});
  const std::string project_id = project("p");
  const std::string stuck = thread(project_id, "mute");
  const std::string ready = thread(project_id, "fine");
  const auto launch_stuck = [&] {
    // The launch blocks for as long as the agent stays silent, so it runs on its own thread.
    // `call_as` hands back the raw answer, since an error is what the test expects from it.
    auto launching = std::async(std::launch::async, [&] {
      return call_as("main", "acp_prompt", {{"threadId", stuck}, {"prompt", "go"}});
    });
    // Its binding is in place while it waits for the agent's start.
    EXPECT_TRUE(eventually([&] { return !process_of(stuck).empty(); }));
    return launching;
  };

  auto launching = launch_stuck();
  prompt(ready);
  ASSERT_TRUE(await_events("acp-done", 1));
  EXPECT_EQ(Json::parse(events_.named("acp-done")[0].payload)["threadId"], ready);
  // Waiting for zero seconds only asks for the state: the stuck launch is still open after the
  // other agent's whole turn has ended.
  EXPECT_EQ(launching.wait_for(0s), std::future_status::timeout) << "still starting";

  EXPECT_EQ(ok("acp_cancel", {{"threadId", stuck}}), Json(true));
  const auto cancelled = launching.get();
  EXPECT_EQ(cancelled.kind, platform::InvokeAnswer::Kind::Error);
  EXPECT_EQ(cancelled.body, "ACP agent launch was cancelled");
  // The prompt was cancelled before its turn began, so neither the user's text nor an empty reply
  // is left in the thread.
  EXPECT_EQ(db_.value("SELECT count(*) FROM acp_messages WHERE thread_id = '" + stuck + "'"), "0");

  // The earlier future was used up by `get`, so the variable can take a second launch, which is
  // ended by a delete instead of a cancel.
  launching = launch_stuck();
  ok("acp_delete_thread", {{"threadId", stuck}});
  EXPECT_EQ(launching.get().body, "ACP agent launch was cancelled");
  EXPECT_EQ(process_of(stuck), "");
  EXPECT_EQ(db_.value("SELECT count(*) FROM acp_threads WHERE id = '" + stuck + "'"), "0");
}

// The agents file lock is not held while an agent starts; a configuration
// saved meanwhile is not lost on the session: the launch runs again on the
// new file.
TEST_F(AcpCancelTest, ALaunchOvertakenByAConfigurationChangeRunsAgainOnTheNewFile) {
  // The agent answers initialize only when this file exists, so the test decides when the first
  // launch may go on and needs no fixed pause.
  const fs::path release = db_.dir().path() / "release-initialize";
  configure({scripted("a", "initWhen=" + release.string())});
  const std::string thread_id = thread(project("p"), "a");
  std::thread saver([&] {
    // While the first launch waits for its agent's start.
    EXPECT_TRUE(eventually([&] { return !process_of(thread_id).empty(); }));
    {
      std::lock_guard lock(acp::agents_file_lock());
      acp::AcpAgentsFile file;
      // Other arguments than those of the running launch, so the process being started no longer
      // matches the file and the two can be told apart at the end.
      file.agents = {scripted("a", "newDelayMs=1")};
      EXPECT_TRUE(acp::write_agents_file(file));
      acp::agent_config_generation().fetch_add(1);
    }
    // Written after the lock is released and the generation raised: the first launch cannot finish
    // before the change is complete. It is written even if the wait above failed, so the command
    // is not left hanging.
    tarsk::testing::write_file(release, "");
  });
  const auto prepared = call_as("main", "acp_prepare_session", {{"threadId", thread_id}});
  saver.join();
  ASSERT_EQ(prepared.kind, platform::InvokeAnswer::Kind::Json) << prepared.body;
  EXPECT_FALSE(Json::parse(prepared.body)["sessionId"].get<std::string>().empty());
  auto bound = acp::lookup_bound_process(*acp::acp_runtime(), thread_id);
  ASSERT_TRUE(bound);
  // `scripted` puts the flags last, so the last argument tells which file the bound process was
  // started from.
  EXPECT_EQ(bound->spec().args.back(), "newDelayMs=1") << "the process of the new file";
}

// Two threads on one shared process: the second prompt waits for the
// process's turn, so it is submitted but not sent; its cancel ends it there.
TEST_F(AcpCancelTest, ASubmittedPromptIsCancelledBeforeItIsSent) {
  configure({scripted("a", flags("hold"))});
  const std::string project_id = project("p");
  const std::string first = thread(project_id, "a");
  const std::string second = thread(project_id, "a");
  prompt(first);
  // The first prompt has to occupy the process before the second is submitted, or the two could
  // change places.
  ASSERT_TRUE(await_logged(1));
  prompt(second);
  ASSERT_EQ(process_of(first), process_of(second)) << "one shared process";
  EXPECT_EQ(ok("acp_cancel", {{"threadId", second}}), Json(true));
  ASSERT_TRUE(await_events("acp-done", 1));
  const Json done = Json::parse(events_.named("acp-done")[0].payload);
  EXPECT_EQ(done["threadId"], second);
  EXPECT_EQ(done["stopReason"], "cancelled");
  // Neither the second prompt nor a cancel for it was written: the turn ended inside the
  // application, and the process went on with the first one.
  EXPECT_EQ(logged().size(), 1U) << "the second prompt never reached the agent";

  EXPECT_EQ(ok("acp_cancel", {{"threadId", first}}), Json(true));
  ASSERT_TRUE(await_events("acp-done", 2));
  const std::string session =
      db_.value("SELECT acp_session_id FROM acp_threads WHERE id = '" + first + "'");
  // The first turn was not disturbed by the other thread's cancel: it is still running, takes its
  // own cancel, and the log holds these two lines alone.
  EXPECT_EQ(logged(), (std::vector<std::string>{"prompt " + session, "cancel " + session}));
}

}  // namespace
}  // namespace tarsk::app
