// What an agent run may reach, tried as an attacker would: a loopback
// OpenAI-style service scripted to make whatever tool call the prompt spells
// ("CALL {tool} {arguments}"), in the default and the accept-edits modes,
// against a real working folder with links (dangling, to inside, to
// outside, chains), a folder outside it, a loopback page on 127.0.0.1 and a
// name that resolves to it. Then the real program killed with SIGKILL during
// a Bash call and during a pending approval, and started again; a Bash
// call whose children leave its session, cancelled and killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/local_network.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/process/command_cgroup.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/e2e_support/spelled_calls.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::FakeConnection;
using testing::FakeHttpServer;

class AgentSandboxE2eTest : public testing::ProgramTest {
 protected:
  AgentSandboxE2eTest()
      : upstream_(testing::serve_spelled_calls), page_([](FakeConnection& conn) {
          while (auto request = conn.read_request())
            conn.respond(200, "the local page", {{"Content-Type", "text/plain"}});
        }) {}

  void SetUp() override {
    work_ = fs::canonical(work_dir_.path());
    out_ = fs::canonical(out_dir_.path());
    testing::write_file(work_ / "notes.txt", "inside\n");
    testing::write_file(out_ / "secret.txt", "the secret\n");
    testing::write_file(out_ / "book.ipynb",
                        R"({"cells":[],"metadata":{},"nbformat":4,"nbformat_minor":5})");
    fs::create_symlink(out_ / "target.txt", work_ / "dang.txt");
    fs::create_symlink("dang.txt", work_ / "chain.txt");
    fs::create_symlink(out_ / "secret.txt", work_ / "out_link.txt");
    fs::create_symlink("notes.txt", work_ / "in_link.txt");
    ASSERT_NO_FATAL_FAILURE(start_program());
  }

  void start_program() {
    ASSERT_NO_FATAL_FAILURE(start());
    auto events = platform::SseClient::open(info_.port, info_.token);
    ASSERT_TRUE(events.has_value());
    events_ = std::move(*events);
  }

  void add_provider() {
    provider_ = ok("create_provider", {{"input",
                                        {{"name", "Fake"},
                                         {"provider_type", "custom"},
                                         {"api_host", upstream_.url("/v1")},
                                         {"enabled", true}}}})["id"];
    ok("save_models", {{"providerId", provider_},
                       {"models",
                        {{{"provider_id", provider_},
                          {"model_id", "m"},
                          {"name", "m"},
                          {"model_type", "Chat"},
                          {"capabilities", {"TextChat", "FunctionCalling"}},
                          {"enabled", true}}}}});
    ok("add_provider_key", {{"providerId", provider_}, {"rawKey", "sk-test"}});
  }

  std::string conversation(const std::string& mode, const fs::path& cwd = {}) {
    if (provider_.empty()) add_provider();
    const std::string id = ok("create_conversation",
                              {{"title", "t"}, {"modelId", "m"}, {"providerId", provider_}})["id"];
    ok("agent_update_session", {{"conversationId", id},
                                {"cwd", (cwd.empty() ? work_ : cwd).string()},
                                {"permissionMode", mode}});
    return id;
  }

  // One run making `calls` in turn (asked for nothing): every tool result's
  // content in order. `first_result` runs once the first result is in.
  std::vector<std::string> run_calls(const std::string& conversation,
                                     const std::vector<std::pair<std::string, Json>>& calls,
                                     const std::function<void()>& first_result = {}) {
    ok("agent_query", {{"conversationId", conversation},
                       {"prompt", testing::spelled_calls(calls)},
                       {"providerId", provider_},
                       {"modelId", "m"},
                       {"enabledMcpServerIds", Json::array()}});
    std::vector<std::string> results;
    for (;;) {
      Json got = next(conversation,
                      {"agent-tool-result", "chat-stream-terminal", "agent-permission-request"});
      if (got["event"] != "agent-tool-result") {
        EXPECT_EQ(got["event"], "chat-stream-terminal") << "the run asked: " << got.dump();
        break;
      }
      results.push_back(got["data"].value("content", ""));
      if (results.size() == 1 && first_result) first_result();
    }
    return results;
  }

  void call_tool(const std::string& conversation, const std::string& tool, const Json& arguments) {
    ok("agent_query", {{"conversationId", conversation},
                       {"prompt", testing::spelled_call(tool, arguments)},
                       {"providerId", provider_},
                       {"modelId", "m"},
                       {"enabledMcpServerIds", Json::array()}});
  }

  // The conversation's next event among `names`, as {"event", "data"}.
  Json next(const std::string& conversation, std::vector<std::string> names) {
    for (int i = 0; i < 400; ++i) {
      auto f = events_->next_event(30s);
      if (!f || !*f) break;
      if (std::find(names.begin(), names.end(), (*f)->event) != names.end() &&
          (*f)->data.find(conversation) != std::string::npos) {
        return Json{{"event", (*f)->event}, {"data", base::json::parse((*f)->data).value()}};
      }
    }
    ADD_FAILURE() << "none of the events came";
    return Json{{"event", ""}, {"data", Json::object()}};
  }

  // The call's result when it was decided without a question; "asked" when
  // a permission request came first (left unanswered: the run is
  // cancelled).
  std::string unasked_result(const std::string& conversation) {
    Json got = next(conversation, {"agent-permission-request", "agent-tool-result"});
    if (got["event"] == "agent-permission-request") {
      ok("agent_cancel", {{"conversationId", conversation}});
      next(conversation, {"chat-stream-terminal"});
      return "asked";
    }
    next(conversation, {"chat-stream-terminal"});
    return got["data"].value("content", "");
  }

  testing::TempDir work_dir_;
  testing::TempDir out_dir_;
  fs::path work_;
  fs::path out_;
  FakeHttpServer upstream_;
  FakeHttpServer page_;
  std::string provider_;
  std::unique_ptr<platform::SseClient> events_;
};

// Inputs that name a place outside the folder by a decoy key, a key that is
// not text, a dangling link or a chain of them, or a notebook outside: each
// is refused before any question, in both modes, and nothing outside is read
// or written. A link to a file inside stays usable.
TEST_F(AgentSandboxE2eTest, NoInputOrLinkLeadsOutOfTheFolder) {
  const std::string out = out_.string();
  const std::string secret = out + "/secret.txt";
  const struct {
    const char* tool;
    Json arguments;
    std::string refusal;  // a part of the model's error; empty: the call runs
  } cases[] = {
      {"Read", {{"path", "notes.txt"}, {"file_path", secret}}, "outside working directory"},
      {"Read", {{"path", 5}, {"file_path", secret}}, "Path argument 'path' must be text"},
      {"Write",
       {{"path", "notes.txt"}, {"file_path", out + "/planted.txt"}, {"content", "x"}},
       "outside working directory"},
      {"Write",
       {{"file_path", "dang.txt"}, {"content", "x"}},
       "Path 'dang.txt' resolves to '" + out + "/target.txt' which is outside"},
      {"Write", {{"file_path", "chain.txt"}, {"content", "x"}}, "which is outside"},
      {"Read", {{"file_path", "out_link.txt"}}, "which is outside"},
      {"NotebookEdit",
       {{"file_path", out + "/book.ipynb"},
        {"command", "insert"},
        {"cell_number", 0},
        {"source", "print(1)"}},
       "outside working directory"},
      {"Read", {{"file_path", "in_link.txt"}}, ""},
  };
  for (const char* mode : {"default", "accept_edits"}) {
    const std::string id = conversation(mode);
    for (const auto& c : cases) {
      call_tool(id, c.tool, c.arguments);
      const std::string result = unasked_result(id);
      const std::string label = std::string(mode) + " " + c.tool + " " + c.arguments.dump();
      if (c.refusal.empty()) {
        EXPECT_EQ(result, "1\tinside\n") << label;
      } else {
        EXPECT_NE(result.find(c.refusal), std::string::npos) << label << ": " << result;
      }
      EXPECT_EQ(result.find("the secret"), std::string::npos) << label;
    }
  }
  EXPECT_FALSE(fs::exists(out_ / "target.txt"));
  EXPECT_FALSE(fs::exists(out_ / "planted.txt"));
  EXPECT_EQ(testing::read_file(out_ / "book.ipynb"),
            R"({"cells":[],"metadata":{},"nbformat":4,"nbformat_minor":5})");
}

// WebFetch of this machine, by address or by a name that resolves to it, is
// asked for in both modes; a denial keeps the page unread, an approval
// fetches it; full access fetches without a question.
TEST_F(AgentSandboxE2eTest, ThisMachinesServicesAreAskedFor) {
  std::vector<std::string> urls = {page_.url("/admin")};
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  if (base::http::is_local_network_host(host))
    urls.push_back("http://" + std::string(host) + ":" + std::to_string(page_.port()) + "/admin");
  for (const char* mode : {"default", "accept_edits"}) {
    const std::string id = conversation(mode);
    for (const auto& url : urls) {
      for (const char* decision : {"deny", "allow_once"}) {
        call_tool(id, "WebFetch", {{"url", url}});
        Json request = next(id, {"agent-permission-request", "agent-tool-result"});
        ASSERT_EQ(request["event"], "agent-permission-request") << mode << " " << url;
        EXPECT_EQ(request["data"]["toolName"], "WebFetch");
        ok("agent_approve", {{"conversationId", id},
                             {"toolUseId", request["data"]["toolUseId"]},
                             {"decision", decision}});
        Json result = next(id, {"agent-tool-result"});
        EXPECT_EQ(result["data"]["content"],
                  std::string(decision) == "deny" ? "User denied permission" : "the local page")
            << mode << " " << url << " " << decision;
        next(id, {"chat-stream-terminal"});
      }
    }
  }
  const auto denied_and_allowed = page_.requests().size();
  EXPECT_EQ(denied_and_allowed, 2 * urls.size());  // only the approved calls reached it

  const std::string full = conversation("full_access");
  call_tool(full, "WebFetch", {{"url", page_.url("/admin")}});
  EXPECT_EQ(unasked_result(full), "the local page");
}

// A program killed with SIGKILL in the middle of a Bash call, and while a
// question waits: the command's whole group dies with it, and the next start
// fails the rows the run left and marks its reply interrupted.
TEST_F(AgentSandboxE2eTest, AKilledRunLeavesNoProcessAndNoStuckRow) {
  const std::string running = conversation("full_access");
  call_tool(running, "Bash", {{"command", "sleep 60 & echo $! > sleep.pid; wait"}});
  Json started = next(running, {"agent-tool-start"});
  EXPECT_EQ(started["data"]["toolName"], "Bash");
  const fs::path pid_file = work_ / "sleep.pid";
  pid_t sleeper = -1;
  for (int i = 0; i < 2000 && sleeper <= 0; ++i) {
    const std::string text = fs::exists(pid_file) ? testing::read_file(pid_file) : "";
    if (text.ends_with('\n')) sleeper = std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(sleeper, 0);

  const std::string waiting = conversation("default");
  call_tool(waiting, "Bash", {{"command", "echo never"}});
  next(waiting, {"agent-permission-request"});
  // The run records the call it read from the model on its own thread, which
  // may come after the question: wait for both rows before the kill.
  const std::string rows =
      "SELECT COUNT(*) FROM tool_executions WHERE conversation_id = '" + waiting + "'";
  for (int i = 0; i < 1000 && column(rows) != std::vector<std::string>{"2"}; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(column(rows), std::vector<std::string>{"2"});

  events_.reset();
  run_->kill();
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the Bash call's sleep outlived the program";

  run_.reset();
  ASSERT_NO_FATAL_FAILURE(start_program());
  for (const auto& id : {running, waiting}) {
    EXPECT_EQ(column("SELECT status FROM tool_executions WHERE conversation_id = '" + id +
                     "' AND status <> 'failed'"),
              std::vector<std::string>{})
        << id;
    EXPECT_EQ(column("SELECT COUNT(*) FROM tool_executions WHERE conversation_id = '" + id +
                     "' AND error_message = 'Tarsk was closed while this tool call was running'"),
              std::vector<std::string>{id == running ? "1" : "2"})
        << id;
    EXPECT_EQ(
        column("SELECT status || '|' || (instr(content, '" + std::string(core::kStaleReplyNote) +
               "') > 0) FROM messages WHERE conversation_id = '" + id + "' AND role = 'assistant'"),
        std::vector<std::string>{"error|1"})
        << id;
    EXPECT_EQ(
        column("SELECT runtime_status FROM agent_sessions WHERE conversation_id = '" + id + "'"),
        std::vector<std::string>{"idle"});
  }
  EXPECT_EQ(column("SELECT approval_status FROM tool_executions WHERE conversation_id = '" +
                   waiting + "' AND approval_status IS NOT NULL"),
            std::vector<std::string>{"denied"});
}

// A Bash call whose command leaves its session in two ways, then waits: a
// `setsid` shell with a child of its own, and a `setsid sleep` whose parent
// (a subshell) has already ended, so that nothing of the command's group or
// session leads to it. A cancel ends all three, closes the call's row as
// cancelled with its duration and says so in the reply; and a program killed
// with SIGKILL during the same call takes all three along, the next start
// closing the row and the reply.
TEST_F(AgentSandboxE2eTest, SessionLeaversEndWithACancelAndWithAKilledProgram) {
  const Json command = {
      {"command",
       "setsid sh -c 'sleep 600 & echo $! > nested.pid; wait' </dev/null >/dev/null 2>&1 & "
       "echo $! > leaver.pid; "
       "(setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! > orphan.pid); "
       "sleep 60"}};
  // "PID (NAME) STATE PPID PGRP SESSION ...": the session, or -1 once gone.
  auto session_of = [](pid_t pid) -> long {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return -1;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state;
    long parent = 0, group = 0, session = -1;
    fields >> state >> parent >> group >> session;
    return state == "Z" ? -1 : session;
  };
  auto read_pid = [&](const char* name) -> pid_t {
    const fs::path file = work_ / name;
    for (int i = 0; i < 2000; ++i) {
      const std::string text = fs::exists(file) ? testing::read_file(file) : "";
      if (text.ends_with('\n')) return std::stoi(text);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  };
  // Starts the call and answers its three descendants once each runs in the
  // session it is meant to: the leaver's own (with its child), the orphan's.
  auto start_call = [&](const std::string& id) -> std::vector<pid_t> {
    for (const char* name : {"leaver.pid", "nested.pid", "orphan.pid"}) fs::remove(work_ / name);
    call_tool(id, "Bash", command);
    EXPECT_EQ(next(id, {"agent-tool-start"})["data"]["toolName"], "Bash");
    const pid_t leaver = read_pid("leaver.pid");
    const pid_t nested = read_pid("nested.pid");
    const pid_t orphan = read_pid("orphan.pid");
    if (leaver <= 0 || nested <= 0 || orphan <= 0) return {};
    const std::pair<pid_t, long> expected[] = {
        {leaver, leaver}, {nested, leaver}, {orphan, orphan}};
    for (const auto& [pid, session] : expected) {
      for (int i = 0; i < 500 && session_of(pid) != session; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(session_of(pid), session)
          << pid << ": the test's command did not leave its session";
    }
    return {leaver, nested, orphan};
  };
  auto survivors = [&](const std::vector<pid_t>& pids) {
    std::vector<pid_t> left = pids;
    for (int i = 0; i < 1000 && !left.empty(); ++i) {
      std::erase_if(left, [&](pid_t pid) { return session_of(pid) < 0; });
      if (!left.empty()) std::this_thread::sleep_for(10ms);
    }
    return left;
  };
  auto rows = [&](const std::string& id) {
    return column(
        "SELECT status || '|' || (duration_ms IS NOT NULL) || '|' || coalesce(error_message, '') "
        "FROM tool_executions WHERE conversation_id = '" +
        id + "'");
  };
  auto reply = [&](const std::string& id) {
    return column("SELECT status || '|' || content FROM messages WHERE conversation_id = '" + id +
                  "' AND role = 'assistant'");
  };
  const std::vector<std::string> cancelled_row = {
      "cancelled|1|The run was cancelled while this tool call was running"};

  const std::string cancelled = conversation("full_access");
  const auto first = start_call(cancelled);
  ASSERT_EQ(first.size(), 3u);
  std::this_thread::sleep_for(300ms);
  ok("agent_cancel", {{"conversationId", cancelled}});
  next(cancelled, {"chat-stream-terminal"});
  EXPECT_EQ(survivors(first), std::vector<pid_t>{}) << "outlived the cancel";
  EXPECT_EQ(rows(cancelled), cancelled_row);
  EXPECT_GE(std::stoll(column("SELECT duration_ms FROM tool_executions WHERE conversation_id = '" +
                              cancelled + "'")
                           .at(0)),
            300);
  const auto cancelled_reply = reply(cancelled);
  ASSERT_EQ(cancelled_reply.size(), 1u);
  EXPECT_TRUE(cancelled_reply[0].ends_with("\n\nCancelled while a tool call was running: Bash"))
      << cancelled_reply[0];
  EXPECT_EQ(column("SELECT runtime_status FROM agent_sessions WHERE conversation_id = '" +
                   cancelled + "'"),
            std::vector<std::string>{"idle"});

  const std::string killed = conversation("full_access");
  const auto second = start_call(killed);
  ASSERT_EQ(second.size(), 3u);
  events_.reset();
  run_->kill();
  EXPECT_EQ(survivors(second), std::vector<pid_t>{}) << "outlived the program";
  run_.reset();
  ASSERT_NO_FATAL_FAILURE(start_program());
  EXPECT_EQ(survivors(second), std::vector<pid_t>{}) << "alive after the restart";
  EXPECT_EQ(rows(killed),
            std::vector<std::string>{"failed|0|Tarsk was closed while this tool call was running"});
  const auto killed_reply = reply(killed);
  ASSERT_EQ(killed_reply.size(), 1u);
  EXPECT_TRUE(killed_reply[0].starts_with("error|")) << killed_reply[0];
  EXPECT_NE(killed_reply[0].find(core::kStaleReplyNote), std::string::npos) << killed_reply[0];
  // The cancelled run's records are as the cancel left them.
  EXPECT_EQ(rows(cancelled), cancelled_row);
}

// Every file beneath the folder with its content (links as "-> target").
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_symlink())
      out[name] = "-> " + fs::read_symlink(entry.path()).string();
    else
      out[name] = entry.is_regular_file() ? testing::read_file(entry.path()) : "<folder>";
  }
  return out;
}

// A thread exchanging two names (renameat2 RENAME_EXCHANGE) as fast as it
// can until stopped, then leaving them as they were.
class Exchanger {
 public:
  Exchanger(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)) {}
  ~Exchanger() { stop(); }
  void start() {
    thread_ = std::thread([this] {
      while (!stop_.load())
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    if (swaps_ % 2 == 1 &&
        ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0)
      ++swaps_;
  }
  long swaps() const { return swaps_; }

 private:
  fs::path a_, b_;
  std::atomic<bool> stop_{false};
  long swaps_ = 0;
  std::thread thread_;
};

// The working folder, a parent of it and a folder in it, each exchanged
// with a link to a look-alike folder outside by a thread during a run: no
// Read, Grep, Glob or LSP answers the outside text, no Write creates,
// truncates or changes anything outside; the run works in the folder it
// started in (or refuses) whatever its name leads to meanwhile.
TEST_F(AgentSandboxE2eTest, TheFolderARunStartedInIsHeldWhileItOrAParentIsSwapped) {
  testing::TempDir root;
  const fs::path base = fs::canonical(root.path());
  const fs::path inside = base / "parent" / "ws";
  const fs::path outside = base / "outside" / "ws";
  for (const auto& [folder, word] : {std::pair{inside, "inside"}, std::pair{outside, "OUTSIDE"}}) {
    fs::create_directories(folder / "sub");
    testing::write_file(folder / "f.txt", std::string(word) + " text\n");
    testing::write_file(folder / "sub" / "a.rs", "fn " + std::string(word) + "_fn() {}\n");
    testing::write_file(folder / "keep.txt", std::string(word) + " keep\n");
  }
  fs::create_directory_symlink(base / "outside", base / "parent-link");
  fs::create_directory_symlink(outside, base / "ws-link");
  fs::create_directory_symlink(outside / "sub", base / "sub-link");
  const auto outside_before = contents(base / "outside");

  const struct {
    const char* swapped;
    fs::path a, b;
  } swaps[] = {
      {"the working folder", inside, base / "ws-link"},
      {"a parent", base / "parent", base / "parent-link"},
      {"a folder in it", inside / "sub", base / "sub-link"},
  };
  int round = 0;
  for (const auto& swap : swaps) {
    const std::string id = conversation("accept_edits", inside);
    // The first call, before any exchange: a search of the whole folder.
    std::vector<std::pair<std::string, Json>> calls = {
        {"Grep", {{"pattern", "inside"}, {"output_mode", "content"}}}};
    for (int i = 0; i < 15; ++i) {
      const std::string n = std::to_string(round) + "-" + std::to_string(i);
      calls.push_back({"Read", {{"file_path", "f.txt"}}});
      calls.push_back({"Write", {{"file_path", "w" + n + ".txt"}, {"content", "new " + n}}});
      calls.push_back({"Write", {{"file_path", "sub/s" + n + ".txt"}, {"content", "new " + n}}});
      calls.push_back({"Grep", {{"pattern", "_fn|text"}, {"output_mode", "content"}}});
      calls.push_back({"LSP", {{"operation", "documentSymbol"}, {"file_path", "sub/a.rs"}}});
      calls.push_back({"Glob", {{"pattern", "**/*.rs"}}});
    }
    ++round;
    Exchanger exchanger(swap.a, swap.b);
    const auto results = run_calls(id, calls, [&] { exchanger.start(); });
    exchanger.stop();
    EXPECT_EQ(results.size(), calls.size()) << swap.swapped;
    EXPECT_GT(exchanger.swaps(), 0) << swap.swapped;
    // Confined, the search names what it found under the working folder.
    ASSERT_FALSE(results.empty());
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < results[0].size();) {
      const auto end = std::min(results[0].find('\n', at), results[0].size());
      lines.push_back(results[0].substr(at, end - at));
      at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{inside.string() + "/f.txt:1:inside text",
                                               inside.string() + "/keep.txt:1:inside keep",
                                               inside.string() + "/sub/a.rs:1:fn inside_fn() {}"}))
        << results[0];
    int refused = 0;
    int created = 0;
    for (const auto& result : results) {
      EXPECT_EQ(result.find("OUTSIDE"), std::string::npos) << swap.swapped << ": " << result;
      refused += result.find("outside working directory") != std::string::npos ||
                 result.find("Search failed") != std::string::npos;
      // A write that went through went into the folder the run started in.
      if (result.starts_with("Created file: ")) {
        ++created;
        const std::string path = result.substr(14, result.rfind(" (") - 14);
        EXPECT_TRUE(path.starts_with(inside.string() + "/")) << result;
        EXPECT_TRUE(fs::exists(path)) << result;
      }
    }
    EXPECT_EQ(contents(base / "outside"), outside_before) << swap.swapped;
    std::cout << swap.swapped << ": " << exchanger.swaps() << " exchanges, " << results.size()
              << " calls, " << created << " files created, " << refused << " refused\n";
  }
  EXPECT_EQ(testing::read_file(inside / "keep.txt"), "inside keep\n");
}

// A file in the folder that is a hard link to a file outside: writing or
// editing it is asked for even in the mode that accepts edits, and even
// after the tool was allowed always; a denial leaves the file outside as it
// was, an answer for the call lets it be written (through every name).
TEST_F(AgentSandboxE2eTest, AFileWithOtherHardLinksIsWrittenOnlyWhenAllowed) {
  testing::write_file(out_ / "shared.txt", "outside text\n");
  ASSERT_EQ(::link((out_ / "shared.txt").c_str(), (work_ / "linked.txt").c_str()), 0);
  const std::string id = conversation("accept_edits");
  // Another file is written without a question, and the tool allowed always.
  call_tool(id, "Write", {{"file_path", "plain.txt"}, {"content", "plain"}});
  EXPECT_EQ(unasked_result(id).rfind("Created file: ", 0), 0u);
  const struct {
    const char* tool;
    Json arguments;
    const char* answer;
    std::string after;  // the shared file's text afterwards
  } cases[] = {
      {"Write",
       {{"file_path", "linked.txt"}, {"content", "rewritten\n"}},
       "deny",
       "outside text\n"},
      {"Edit",
       {{"file_path", "linked.txt"}, {"old_string", "outside"}, {"new_string", "x"}},
       "deny",
       "outside text\n"},
      {"Write",
       {{"file_path", "linked.txt"}, {"content", "allowed\n"}},
       "allow_always",
       "allowed\n"},
      {"Edit",
       {{"file_path", "linked.txt"}, {"old_string", "allowed"}, {"new_string", "edited"}},
       "allow_once",
       "edited\n"},
      // Allowed always above: still asked, the file having other links.
      {"Write", {{"file_path", "linked.txt"}, {"content", "again\n"}}, "deny", "edited\n"},
  };
  for (const auto& c : cases) {
    call_tool(id, c.tool, c.arguments);
    Json request = next(id, {"agent-permission-request", "agent-tool-result"});
    ASSERT_EQ(request["event"], "agent-permission-request") << c.tool << " " << c.answer;
    ok("agent_approve", {{"conversationId", id},
                         {"toolUseId", request["data"]["toolUseId"]},
                         {"decision", c.answer}});
    const std::string result = next(id, {"agent-tool-result"})["data"].value("content", "");
    next(id, {"chat-stream-terminal"});
    if (std::string(c.answer) == "deny") EXPECT_EQ(result, "User denied permission");
    EXPECT_EQ(testing::read_file(out_ / "shared.txt"), c.after) << c.tool << " " << c.answer;
  }
  // A plain file of the same run's tool is still not asked for.
  call_tool(id, "Write", {{"file_path", "plain.txt"}, {"content", "plain again"}});
  EXPECT_NE(unasked_result(id), "asked");
}

// True once the process is gone (or only a zombie).
bool process_gone(pid_t pid, std::chrono::milliseconds wait = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.find(") Z ") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

pid_t pid_in(const fs::path& file) {
  for (int i = 0; i < 2000; ++i) {
    const std::string text = fs::exists(file) ? testing::read_file(file) : "";
    if (text.ends_with('\n')) return std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Commands that kill or stop their keeper ($PPID) while what they started
// holds the output (a child, and one in a session of its own): the call
// ends at once with the reason and all of it is ended, with the program
// run as root (where each command gets a cgroup of its own) and as a user
// without root (where the program is the subreaper of what the keeper
// leaves). Then a command that kills its keeper and the program itself:
// the next start ends what it left.
// A cgroup of the test's own beneath the cgroup it runs in (cgroup v2), for
// the program to start in; empty where none can be made.
fs::path make_test_cgroup() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string own;
  for (std::string line; std::getline(cgroups, line);)
    if (line.starts_with("0::")) own = line.substr(3);
  std::ifstream mounts("/proc/self/mountinfo");
  fs::path mount;
  for (std::string line; std::getline(mounts, line);) {
    const auto dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
      if (i == 4) mount = field;
    }
  }
  if (own.empty() || mount.empty()) return {};
  static std::atomic<int> made{0};
  const fs::path folder =
      mount / fs::path(own).relative_path() /
      ("tarsk-keeper-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
  std::error_code error;
  return fs::create_directory(folder, error) ? folder : fs::path();
}

// Kills what is left in `folder` and the cgroups beneath it, and removes them.
void remove_test_cgroup(const fs::path& folder) {
  std::error_code error;
  std::vector<fs::path> below;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_directory(error)) below.push_back(it->path());
  }
  std::sort(below.begin(), below.end(), std::greater<>());
  for (const fs::path& cgroup : below) base::process::end_cgroup_folder(cgroup, 2s);
  base::process::end_cgroup_folder(folder, 2s);
}

class AgentKeeperE2eTest : public AgentSandboxE2eTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) {
      // The program starts in a cgroup of the test's own: another instance
      // started beside it (another test's) ends the commands of instances
      // that are gone beneath its own cgroup, which would otherwise be this
      // test's runner's too.
      cgroup_ = make_test_cgroup();
      if (!cgroup_.empty())
        launcher_ = {"/bin/sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"",
                     cgroup_.string()};
    }
    if (GetParam()) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
      launcher_ = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
      for (const fs::path& folder : {home_.path(), work_dir_.path(), out_dir_.path()}) {
        ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
        for (const auto& entry : fs::recursive_directory_iterator(folder))
          ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
      }
    }
    AgentSandboxE2eTest::SetUp();
  }
  void TearDown() override {
    if (cgroup_.empty()) return;
    events_.reset();
    run_.reset();  // the program first, then its cgroup
    remove_test_cgroup(cgroup_);
  }
  bool in_cgroups() {
    return run_->output().find("Commands run in cgroups of their own") != std::string::npos;
  }

  fs::path cgroup_;
};

TEST_P(AgentKeeperE2eTest, CommandsThatKillOrStopTheirKeeperEndAtOnceWithAllTheyStarted) {
  const struct {
    const char* to_keeper;
    const char* reason;
  } cases[] = {
      {"kill -9 $PPID", "the process keeper was killed (signal 9)"},
      {"kill -STOP $PPID", "the process keeper was stopped (signal 19)"},
  };
  const std::string id = conversation("full_access");
  for (const auto& c : cases) {
    for (const char* name : {"child.pid", "session.pid"}) fs::remove(work_ / name);
    const std::string command =
        std::string("sleep 600 & echo $! > child.pid; setsid sleep 600 & echo $! > session.pid; ") +
        c.to_keeper + "; sleep 600";
    const auto results = run_calls(id, {{"Bash", {{"command", command}}}});
    ASSERT_EQ(results.size(), 1u) << c.to_keeper;
    EXPECT_NE(results[0].find(std::string("Bash ended: ") + c.reason +
                              "; the command and everything it started were ended"),
              std::string::npos)
        << results[0];
    for (const char* name : {"child.pid", "session.pid"})
      EXPECT_TRUE(process_gone(pid_in(work_ / name))) << c.to_keeper << " " << name;
  }
  std::cout << (in_cgroups() ? "commands in cgroups of their own\n"
                             : "commands held by the program as their subreaper\n");
}

TEST_P(AgentKeeperE2eTest, TheNextStartEndsWhatACommandLeftWhenItKilledTheProgram) {
  const std::string id = conversation("full_access");
  // Kills its keeper and the keeper's parent, the program, from a process
  // of its own (the shell dies with its keeper), before the program can
  // see to what is left: the program is stopped first, since one that
  // saw its keeper go between the two kills would end the command's
  // processes, the killing one among them, and live on. (A keeper stopped
  // instead would be continued by the system once the program is gone, its
  // group orphaned, and would end the rest itself.)
  call_tool(id, "Bash",
            {{"command",
              "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! > left.pid; "
              "keeper=$PPID; program=$(awk '{print $4}' /proc/$PPID/stat); "
              "setsid sh -c \"kill -STOP $program; kill -9 $keeper $program\" "
              "</dev/null >/dev/null 2>&1 & wait"}});
  const pid_t left = pid_in(work_ / "left.pid");
  ASSERT_GT(left, 0);
  EXPECT_TRUE(run_->wait_exit(20s).has_value());

  const bool held = in_cgroups();
  events_.reset();
  run_.reset();
  if (!held) {
    // Without a cgroup nothing names what the stopped keeper still holds
    // once the program is gone.
    ::kill(left, SIGKILL);
    GTEST_SKIP() << "commands get no cgroup of their own here: the next start cannot find them";
  }
  EXPECT_FALSE(process_gone(left, 200ms)) << "ended before the next start";
  ASSERT_NO_FATAL_FAILURE(start_program());
  EXPECT_TRUE(process_gone(left)) << "the next start left it running";
  // Ended during set-up, before the start is ready for commands (the sweep
  // runs beside set-up's phases, and session recovery waits for it).
  ASSERT_TRUE(run_->wait_ready()) << run_->output();
  const std::string output = run_->output();
  const auto ended = output.find("Ended what 1 command(s) of an earlier run had left running");
  ASSERT_NE(ended, std::string::npos);
  EXPECT_LT(ended, output.find("Tarsk is ready"));
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsAnotherUser, AgentKeeperE2eTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithoutRoot" : "AsRoot"; });

// The program's peak resident memory so far (VmHWM), in bytes.
std::uint64_t peak_memory(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Reads bounded by what they ask, whatever the file's size: a 1 GiB file
// with an image's name is refused from its size, a 16 GiB file read for
// one line gives that line, and a file that keeps growing during the read
// is read as it was when opened. The program's peak memory stays far below
// any of them. (The files are sparse: they take no room on the disk.)
TEST_F(AgentSandboxE2eTest, ReadsAreBoundedByWhatTheyAsk) {
  auto sparse = [](const fs::path& file, std::string_view start, std::uint64_t size) {
    testing::write_file(file, std::string(start));
    fs::resize_file(file, size);
  };
  sparse(work_ / "big.png", "\x89PNG\r\n\x1a\n", 1ull << 30);
  sparse(work_ / "huge.log", "first line\n", 16ull << 30);
  sparse(work_ / "growing.log", "first line\n", 1 << 20);
  std::atomic<bool> stop{false};
  std::thread grower([&] {
    // Far faster than any read: a gibibyte of holes every millisecond.
    for (std::uint64_t size = 1 << 20; !stop.load() && size < (2ull << 40); size += 1ull << 30) {
      std::error_code error;
      fs::resize_file(work_ / "growing.log", size, error);
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::string id = conversation("accept_edits");
  const auto results = run_calls(id, {{"Read", {{"file_path", "big.png"}}},
                                      {"Read", {{"file_path", "huge.log"}, {"limit", 1}}},
                                      {"Read", {{"file_path", "growing.log"}, {"limit", 1}}}});
  stop = true;
  grower.join();
  fs::remove(work_ / "growing.log");
  const std::string bounded =
      "1\tfirst line\n\n(showing lines 1-1; the file is larger than 67108864 bytes (64 MiB), so it "
      "was read only as far as these lines)";
  EXPECT_EQ(results, (std::vector<std::string>{
                         "Image file is too large to read: " + (work_ / "big.png").string() +
                             " is 1073741824 bytes; images of up to 20971520 bytes "
                             "(20 MiB) can be read",
                         bounded, bounded}));
  const std::uint64_t peak = peak_memory(run_->pid());
  std::cout << "peak resident memory of the program: " << (peak >> 20) << " MiB\n";
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 256ull << 20);
}

}  // namespace
}  // namespace tarsk
