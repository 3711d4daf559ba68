// A whole agent run through the engine's own Messages-API client against a
// loopback model service, in a real git repository with project files, and
// the agent set-up that connects the configured MCP servers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/json/parse.hpp"
#include "cadrel-kit/agent/agent.hpp"
#include "cadrel-kit/api/create_client.hpp"
#include "cadrel-kit/testing/scripted.hpp"
#include "cadrel-kit/testing/tool_bench.hpp"
#include "cadrel-kit/tools/tasks.hpp"
#include "cadrel-kit/tools/todo_tool.hpp"
#include "cadrel-kit/tools/toolsearch.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace cadrel {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;
using tarsk::testing::shell_quote;
using tarsk::testing::sse_frame;
using tarsk::testing::TempDir;

using testing::shell_in;

using tarsk::testing::write_file;

// Gives today's date in UTC, the same zone the date block of the system prompt is checked against
// below; local time would differ from it for part of the day. The ten characters of a date plus
// the terminator fit the 16-byte buffer.
std::string utc_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

// A Messages-API stream: "done", 1000 tokens in, 100 out, 2000 written to and
// 4000 read from the cache.
void answer_done(FakeConnection& c) {
  // A connection that closes without sending a request gets no answer.
  if (!c.read_request()) return;
  c.write_chunked_head(200, {{"content-type", "text/event-stream"}});
  // The usage comes in two parts: message_start holds the input and cache counts, message_delta
  // the output count, so the client has to merge both. At the prices used in the test below, 1000
  // input tokens cost 0.015, 100 output 0.0075, 2000 cache writes 0.0375 and 4000 cache reads
  // 0.006, together 0.066 dollars.
  for (
      const char* data :
      {R"({"type":"message_start","message":{"usage":{"input_tokens":1000,"cache_creation_input_tokens":2000,"cache_read_input_tokens":4000}}})",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"done"}})",
       R"({"type":"content_block_stop","index":0})",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":100}})",
       R"({"type":"message_stop"})"})
    c.write_chunk(sse_frame(data));
  c.end_chunks();
}

// The scripted answer holds no tool call, so the loop ends after one turn and one request; that
// request, the cost and the history can therefore be compared as exact values.
TEST(AgentRun, FirstRequestCarriesTheContextAndTheRunCostsAndStoresExactly) {
  TempDir tmp;
  const fs::path repo = tmp.path() / "repo";
  fs::create_directories(repo);
  // No main or master; one commit, then a change and two untracked files.
  shell_in(repo,
           "git -c init.defaultBranch=work init -q && git config user.name Tess && "
           "git config user.email t@example.invalid");
  // Committed as "a" and rewritten as "b" after the commit, so that git reports the file as
  // modified and not as untracked.
  write_file(repo / "a.txt", "a\n");
  shell_in(repo, "git add a.txt && git commit -q -m 'First commit'");
  // The output keeps git's final newline, which the expected text cuts off again with substr.
  const std::string head = shell_in(repo, "git rev-parse --short HEAD");
  write_file(repo / "a.txt", "b\n");
  write_file(repo / "AGENT.md", "Use tabs.\n");
  write_file(repo / "CLAUDE.md", "Be brief.");

  FakeHttpServer server(answer_done);
  // This lookup finds nothing for whatever name it is asked, so a setting on the machine that runs
  // the test can't replace the key, address and model given here.
  const auto none = [](std::string_view) { return std::optional<std::string>(); };
  ResolvedApiClient resolved = create_api_client(
      {.api_key = "sk-test", .base_url = server.url(""), .model = "claude-opus-4-1"}, none);
  // answer_done speaks the Messages-API stream, which a client for the other format could not
  // read.
  ASSERT_FALSE(resolved.is_openai_format);

  AgentOptions options;
  // The loop books usage under this name, so the resolved model decides which prices the cost
  // check sees.
  options.model = resolved.model;
  options.client = resolved.client;
  options.cwd = repo.string();
  Agent agent(std::move(options));
  std::stop_source abort;
  Agent::Run run = agent.query("hi", abort.get_token());
  const auto messages = testing::drain(run.messages);
  ASSERT_FALSE(messages.empty());
  // A successful run ends with Result. If it failed, the last message has another type, and its
  // name is printed.
  const auto* result = std::get_if<sdk::Result>(&messages.back());
  ASSERT_NE(result, nullptr) << testing::names(messages).back();

  // The system blocks of the first request, exactly.
  ASSERT_EQ(server.requests().size(), 1u);
  const Json body = tarsk::base::json::parse(server.requests()[0].body).value();
  // The repository has just the branch "work", so "Main branch: main" is the fallback name. Git's
  // short status writes an unstaged change as " M a.txt"; the block is expected without that
  // leading blank.
  const std::string git_block =
      "gitStatus: Current branch: work\n\nMain branch: main\n"
      "\nGit user: Tess\n"
      "\nStatus:\nM a.txt\n?? AGENT.md\n?? CLAUDE.md\n"
      "\nRecent commits:\n" +
      head.substr(0, head.size() - 1) + " First commit\n";
  // Each project file's text is followed by one newline, and another separates the sections.
  // AGENT.md ends with a newline of its own, which makes three in a row before the next heading;
  // CLAUDE.md has none, so the block ends with a single one.
  const std::string date_block = "Current date: " + utc_today() +
                                 "\n\n# Project context from AGENT.md\nUse tabs.\n\n"
                                 "\n# Project context from CLAUDE.md\nBe brief.\n";
  // Three blocks in a fixed order: instructions, git state, then date and project files. The first
  // and last carry a cache mark, the git block does not.
  Json system = Json::array();
  system.push_back(
      {{"type", "text"},
       {"text",
        "You are a helpful AI assistant with access to tools for software engineering tasks. Use "
        "the available tools to help the user accomplish their goals. Be concise and direct in "
        "your responses."},
       {"cache_control", {{"type", "ephemeral"}}}});
  system.push_back({{"type", "text"}, {"text", git_block}});
  system.push_back(
      {{"type", "text"}, {"text", date_block}, {"cache_control", {{"type", "ephemeral"}}}});
  EXPECT_EQ(tarsk::base::json::compact(body.at("system")), tarsk::base::json::compact(system));

  // Opus prices per million tokens: 15 in, 75 out, 18.75 cache write, 1.5 read.
  EXPECT_DOUBLE_EQ(result->cost_usd, 0.015 + 0.0075 + 0.0375 + 0.006);

  // The stored history reads back to the same records and the same bytes.
  const auto stored = history_to_json(result->messages);
  ASSERT_TRUE(stored) << stored.error();
  auto read = read_history(*stored);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, result->messages);
  // Writing the records that were read back must give the same text, so storing a history again
  // does not change it.
  EXPECT_EQ(history_to_json(*read).value(), *stored);
  // Pins the stored form: the prompt comes first, and even plain text is a list of typed blocks.
  // Usage and cost are not part of it.
  EXPECT_EQ(*stored, R"([{"role":"user","content":[{"type":"text","text":"hi"}]},)"
                     R"({"role":"assistant","content":[{"type":"text","text":"done"}]}])");
}

TEST(AgentSetUp, ConnectsEachMcpServerAndSkipsTheOnesThatFail) {
  // One handler plays both reachable servers, told apart by the path prefix /f or /e. A tool call
  // is answered with its own request path, which shows where the call arrived.
  FakeHttpServer server([](FakeConnection& c) {
    auto request = c.read_request();
    if (!request) return;
    if (request->target.ends_with("/list-tools")) {
      c.respond(200, R"({"result":{"tools":[{"name":"read","description":"Reads"}]}})");
    } else {
      c.respond(200, R"({"result":{"content":[{"type":"text","text":"from )" + request->target +
                         R"("}]}})");
    }
  });
  TempDir tmp;
  AgentOptions options;
  options.model = "m";
  options.client = std::make_shared<testing::ScriptedApiClient>();
  // The option points to a const map, but the object behind it was created non-const by
  // make_shared, so casting the const away and writing to it is well defined.
  register_tool(*std::const_pointer_cast<ToolMap>(options.tools),
                std::make_shared<testing::ScriptedTool>(
                    "Read", true, [](const Json&, const ToolContext&) { return ToolResult{}; }));
  register_tool(*std::const_pointer_cast<ToolMap>(options.tools), make_tool_search());
  // The map is ordered by name, so "dead" comes before the two working servers. Its command lies
  // in a new temporary folder and does not exist, which makes its start fail.
  options.mcp_server_configs = {
      {"files", EngineMcpHttpConfig{.url = server.url("/f"), .headers = {}}},
      {"events", EngineMcpSseConfig{.url = server.url("/e"), .headers = {}}},
      {"dead",
       EngineMcpStdioConfig{.command = (tmp.path() / "missing").string(), .args = {}, .env = {}}}};
  Agent agent(std::move(options));

  std::vector<std::string> names;
  for (const auto& [name, tool] : *agent.options().tools) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Read", "ToolSearch", "mcp__events_read",
                                             "mcp__files_read"}));
  // The tool search was rebuilt with the servers' tools in its catalogue.
  const auto search = find_tool_by_name(*agent.options().tools, "ToolSearch")
                          ->call(Json{{"query", "select:mcp__files_read"}}, ToolContext{});
  EXPECT_TRUE(testing::outcome_text(search).starts_with("## mcp__files_read\nReads\n"))
      << testing::outcome_text(search);
  const auto tool = find_tool_by_name(*agent.options().tools, "mcp__events_read");
  EXPECT_EQ(tool->description(), "Reads");
  // The path starts with /e, so the call went to the "events" server although both servers list a
  // tool named "read".
  EXPECT_EQ(tool->call(Json::object(), ToolContext{}).value(),
            ToolResult::text("from /e/call-tool"));
  EXPECT_EQ(agent.mcp_connections()->list_mcp_connections().size(), 2u);
}

// The tool results of every user message of a request, in order.
std::vector<std::string> tool_results(const testing::RecordedRequest& request) {
  // Each block is wrapped in a ToolResult again so that outcome_text can flatten its content to
  // one string.
  std::vector<std::string> out;
  for (const auto& message : request.messages)
    for (const auto& block : message.content)
      if (const auto* result = std::get_if<ToolResultBlock>(&block))
        out.push_back(testing::outcome_text(ToolResult{result->content, result->is_error}));
  return out;
}

TEST(AgentRun, TheModelKeepsTasksAndTodosWithinARun) {
  auto client = std::make_shared<testing::ScriptedApiClient>();
  // Each answer with tool calls leads to one more request: the first creates, the second lists,
  // and the plain text after them ends the run.
  client->push(testing::tool_answer(
      {testing::tool_use("t1", "TaskCreate", Json{{"subject", "ship"}}),
       testing::tool_use("t2", "TodoWrite", Json{{"action", "add"}, {"text", "test"}})}));
  client->push(
      testing::tool_answer({testing::tool_use("t3", "TaskList", Json::object()),
                            testing::tool_use("t4", "TodoWrite", Json{{"action", "list"}})}));
  client->push(testing::text_answer("done"));
  TempDir cwd;
  AgentOptions options;
  options.model = "claude-sonnet-4";
  options.client = client;
  options.cwd = cwd.path().string();
  auto tools = std::make_shared<ToolMap>();
  // The task tools come from one call, since those of one group share their state; TaskList from a
  // second call would not see the new task.
  for (auto& tool : make_task_tools()) register_tool(*tools, tool);
  register_tool(*tools, make_todo_tool());
  options.tools = tools;
  Agent agent(std::move(options));
  std::stop_source abort;
  Agent::Run run = agent.query("plan it", abort.get_token());
  const auto messages = testing::drain(run.messages);
  ASSERT_EQ(testing::names(messages).back(), "Result");

  const auto requests = client->requests();
  // One request per scripted answer. The third carries the whole history so far, and with it the
  // results of both tool turns.
  ASSERT_EQ(requests.size(), 3u);
  // (The loop may answer the calls of one turn in another order.)
  auto results = tool_results(requests[2]);
  // Sorting goes by byte value, so the expected order is "-", "C", "T", "[", whichever call was
  // answered first.
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"- [task_1] ship (Pending)", "Created task: task_1",
                                               "Todo added: #1 \"test\"", "[ ] #1 test"}));
}

}  // namespace
}  // namespace cadrel
