// What an agent run may reach, tried as an attacker would: a loopback
// OpenAI-style service scripted to make whatever tool call the prompt spells
// ("CALL {tool} {arguments}"), in the default and the accept-edits modes,
// against a real working folder with links (dangling, to inside, to
// outside, chains), a folder outside it, a loopback page on 127.0.0.1 and a
// name that resolves to it. Then the real program killed with SIGKILL during
// a Bash call and during a pending approval, and started again; a Bash
// call whose children leave its session, cancelled and killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/local_network.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/program_fixture.hpp"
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

constexpr std::string_view kCall = "CALL ";

std::string sse_frame(const Json& delta, const char* finish = nullptr) {
  Json choice = {{"index", 0}, {"delta", delta}};
  if (finish) choice["finish_reason"] = finish;
  return base::json::compact(Json{{"choices", Json::array({choice})}});
}

// The text of a chat message's content (a string, or text parts).
std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array())
    for (const auto& part : content)
      if (part.is_object() && part.value("type", "") == "text") text += part.value("text", "");
  return text;
}

// One tool call per prompt: the call the latest user message spells, until
// a tool result follows it; then "Done".
void serve_spelled_calls(FakeConnection& conn) {
  while (auto request = conn.read_request()) {
    auto body = base::json::parse(request->body);
    if (!body || !body->is_object() || !body->contains("messages") ||
        request->body.find("title generator") != std::string::npos) {
      conn.respond(404, "{}", {{"Content-Type", "application/json"}});
      continue;
    }
    std::optional<Json> call;
    for (const auto& message : (*body)["messages"]) {
      const std::string role = message.value("role", "");
      if (role == "tool") call.reset();
      if (role != "user") continue;
      const std::string text = content_text(message.value("content", Json()));
      const auto at = text.find(kCall);
      if (at == std::string::npos) continue;
      const auto space = text.find(' ', at + kCall.size());
      call = Json{{"name", text.substr(at + kCall.size(), space - at - kCall.size())},
                  {"arguments", text.substr(space + 1)}};
    }
    conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    if (call) {
      conn.write_sse(sse_frame(
          {{"tool_calls",
            {{{"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", *call}}}}}));
      conn.write_sse(sse_frame(Json::object(), "tool_calls"));
    } else {
      conn.write_sse(sse_frame({{"content", "Done"}}));
      conn.write_sse(sse_frame(Json::object(), "stop"));
    }
    conn.write_sse("[DONE]");
    conn.end_chunks();
  }
}

class AgentSandboxE2eTest : public testing::ProgramTest {
 protected:
  AgentSandboxE2eTest()
      : upstream_(serve_spelled_calls), page_([](FakeConnection& conn) {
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

  std::string conversation(const std::string& mode) {
    if (provider_.empty()) add_provider();
    const std::string id = ok("create_conversation",
                              {{"title", "t"}, {"modelId", "m"}, {"providerId", provider_}})["id"];
    ok("agent_update_session",
       {{"conversationId", id}, {"cwd", work_.string()}, {"permissionMode", mode}});
    return id;
  }

  void call_tool(const std::string& conversation, const std::string& tool, const Json& arguments) {
    ok("agent_query", {{"conversationId", conversation},
                       {"prompt", std::string(kCall) + tool + " " + base::json::compact(arguments)},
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

}  // namespace
}  // namespace tarsk
