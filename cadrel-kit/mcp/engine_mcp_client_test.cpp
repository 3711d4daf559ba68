/*
 * Exercises the MCP client and the tool wrapped around it against real transports: child processes
 * talking over pipes, and an in-process HTTP server that records requests. Each test connects a
 * server under a name, checks the returned descriptors or the exact failure text, then asks the
 * client what it kept under that name. Small shell scripts play the stdio server where odd or
 * failing output is needed, while two tests use a real Node server and skip themselves when it is
 * not installed. The McpTool tests build on a finished connect, because a tool takes its
 * descriptor from the connect result and reaches the server through the shared client.
 */
#include "cadrel-kit/mcp/engine_mcp_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>

#include "base/json/parse.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace cadrel {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;
using tarsk::testing::TempDir;

// Signal 0 delivers nothing and only asks whether the pid can be signalled. A child that has ended
// but has not been waited for still counts as existing, so false for a child means it was reaped
// as well.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// Keeps the server's order, so comparing the result checks both which entries survived and in what
// sequence.
std::vector<std::string> names_of(const std::vector<McpToolDescriptor>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// Connects twice under one name with the same config. The second connect must end the first child,
// not just forget it, or every reconnect would leave a process behind.
TEST(EngineMcpStdio, ListsTheToolsOfServerEverything) {
  const fs::path server =
      fs::path(tarsk::testing::source_dir()) /
      ".cache/mcp-node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!fs::exists(server)) GTEST_SKIP() << "server-everything is not installed in .cache/mcp-node";
  EngineMcpClient client;
  const EngineMcpStdioConfig config{
      .command = "node", .args = {server.string(), "stdio"}, .env = {}};
  auto tools = client.connect("everything", config);
  ASSERT_TRUE(tools) << tools.error();
  const auto names = names_of(*tools);
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  const auto echo =
      std::find_if(tools->begin(), tools->end(), [](auto& t) { return t.name == "echo"; });
  EXPECT_EQ((*echo->input_schema)->at("type"), "object");
  const int first = client.child_pid_for_testing("everything").value();
  EXPECT_TRUE(alive(first));

  // A second connection under the name replaces the first, whose process ends.
  ASSERT_TRUE(client.connect("everything", config));
  // By the time connect returns, the first child must be gone: the check below does not wait or
  // retry.
  const int second = client.child_pid_for_testing("everything").value();
  EXPECT_NE(first, second);
  EXPECT_FALSE(alive(first));
}

// Runs shell scripts as stdio servers from a temporary directory that lives as long as the test.
class ScriptedServer : public ::testing::Test {
 protected:
  // A stdio server that writes a log line and a notification before its
  // first answer and names its PATH in its one tool's description.
  fs::path script(const std::string& body) {
    // Every script goes to the same file name, so a later call replaces the earlier body. The
    // unnamed stream closes at the end of its statement, which puts the whole body on disk before
    // a shell is told to read it.
    const fs::path path = tmp_.path() / "server.sh";
    std::ofstream(path) << body;
    return path;
  }
  // The shell is named by its absolute path, so starting it does not depend on the PATH under
  // test. The env passed here is added to the inherited one.
  EngineMcpStdioConfig config(const fs::path& path, std::map<std::string, std::string> env = {}) {
    return {.command = "/bin/sh", .args = {path.string()}, .env = std::move(env)};
  }
  TempDir tmp_;
};

// Answers in step with the client: one read for initialize, one for the initialized notification,
// one for tools/list. The ids 1 and 2 are written out, so the script relies on the client
// numbering its requests that way. It uses only shell built-ins, since a PATH of "/engine/bin"
// would find no other command. The last loop keeps the child running until its input closes.
constexpr const char* kChattyServer = R"(
echo "server starting"
read init
echo '{"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}}'
echo '{"jsonrpc":"2.0","id":1,"result":{"capabilities":{}}}'
read initialized
read list
printf '{"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"path","description":"%s","inputSchema":{"type":"object","properties":{}}},{"name":5},{"name":"bare"},{"name":"bad","description":7}]}}\n' "$PATH"
while read line; do :; done
)";

// The script reports its PATH as a tool description, which lets the test see the child's
// environment through the normal answer. The log line and the notification come before the first
// answer, so connect succeeds only if it skips both.
TEST_F(ScriptedServer, SkipsOtherLinesAndUsesTheEnginePathWhenTheServerHasNone) {
  // This sets state of the whole process, not of the client created below.
  set_engine_command_path("/engine/bin");
  EngineMcpClient client;
  const fs::path path = script(kChattyServer);
  // The own entry wins over the engine's path. Names are compared with case: "Path" is another
  // variable, so the third server still gets "/engine/bin".
  static const struct {
    std::map<std::string, std::string> env;
    const char* path;
  } cases[] = {{{}, "/engine/bin"},
               {{{"PATH", "/own/bin"}}, "/own/bin"},
               {{{"Path", "/other"}}, "/engine/bin"}};
  // Each round reconnects under "s", so the later cases also replace a live connection.
  for (const auto& c : cases) {
    auto tools = client.connect("s", config(path, c.env));
    ASSERT_TRUE(tools) << tools.error();
    // Four entries are sent and three come back: the one whose name is the number 5 is dropped,
    // while "bad" stays, because only its description is unusable.
    ASSERT_EQ(names_of(*tools), (std::vector<std::string>{"path", "bare", "bad"}));
    EXPECT_EQ((*tools)[0].description, c.path);
    EXPECT_FALSE((*tools)[1].input_schema.has_value());
    EXPECT_FALSE((*tools)[2].description.has_value());  // 7 is no description
  }
}

// Covers a command that cannot start, a server that quits early and a cancelled connect, next to
// one odd answer that still counts as success. Each uses its own name, so the lookups at the end
// tell them apart.
TEST_F(ScriptedServer, FailuresStoreNothing) {
  EngineMcpClient client;
  auto missing = client.connect(
      "m", EngineMcpStdioConfig{.command = (tmp_.path() / "nope").string(), .args = {}, .env = {}});
  // The system's own error text must reach the caller, so a failed start is told apart from a
  // child that started and then closed its output.
  EXPECT_EQ(missing.error(), "Failed to start MCP server 'm': No such file or directory");

  // The one line written is not JSON. It is skipped like log output, so the failure reported is
  // the end of the output and not a parse error.
  auto quits = client.connect("q", config(script("read init\necho not json\n")));
  EXPECT_EQ(quits.error(), "MCP server 'q' closed its output before answering initialize");

  // An error answer to tools/list gives no tools, not a failure.
  auto refuses = client.connect(
      "r",
      config(script("read a\necho '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'\nread b\nread c\n"
                    "echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32601}}'\n"
                    "while read line; do :; done\n")));
  ASSERT_TRUE(refuses) << refuses.error();
  EXPECT_TRUE(refuses->empty());

  std::stop_source stop;
  // Stop is requested before connect begins and the script never answers. If the token were
  // ignored, the call would last until kMcpAnswerTimeout, 30 seconds, and fail with the timeout
  // text instead.
  stop.request_stop();
  auto cancelled =
      client.connect("c", config(script("while read line; do :; done\n")), stop.get_token());
  EXPECT_EQ(cancelled.error(), "MCP connection to 'c' cancelled");

  EXPECT_FALSE(client.has_connection("m"));
  EXPECT_FALSE(client.has_connection("q"));
  EXPECT_FALSE(client.has_connection("c"));
  // An empty tool list is still a connection, so "r" is kept while the three failures leave no
  // entry.
  EXPECT_TRUE(client.has_connection("r"));
}

// Covers a good answer, a body that is not JSON, a refused connection and an event-stream config,
// with one client so that the final listing shows which of them were stored.
TEST(EngineMcpHttp, PostsToolsListToTheListToolsPath) {
  FakeHttpServer server([](FakeConnection& c) {
    auto request = c.read_request();
    if (!request) return;
    // The base URL picks the behaviour: "/broken" gets status 200 with HTML, which makes the
    // parser fail and not the transport.
    if (request->target.ends_with("/broken/list-tools")) {
      c.respond(200, "<html>");
      return;
    }
    c.respond(
        200,
        R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"t","inputSchema":{"type":"object"}}]}})");
  });
  EngineMcpClient client;
  std::string base = server.url("/mcp/");
  auto tools = client.connect("h", EngineMcpHttpConfig{.url = base, .headers = {{"X-Key", "k"}}});
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_EQ(names_of(*tools), (std::vector<std::string>{"t"}));
  EXPECT_TRUE(client.has_connection("h"));
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  // The path is appended as text, without joining slashes: "/mcp/" plus "/list-tools" gives
  // "/mcp//list-tools".
  EXPECT_EQ(request.target, "/mcp//list-tools");
  EXPECT_EQ(request.header("X-Key"), "k");
  // Compared byte for byte, so key order counts and no "params" member may be sent. It is also the
  // first request the server saw, so HTTP servers get no initialize before it.
  EXPECT_EQ(request.body, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");

  auto invalid =
      client.connect("b", EngineMcpHttpConfig{.url = server.url("/broken"), .headers = {}});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("Invalid response from MCP server: ")) << invalid.error();

  // Nothing should be listening on this port, so the failure comes from connecting and carries a
  // different prefix from the parse failure above.
  const std::string closed = "http://127.0.0.1:" + std::to_string(tarsk::testing::unused_port());
  auto refused = client.connect("x", EngineMcpHttpConfig{.url = closed, .headers = {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to connect to MCP server 'x': "))
      << refused.error();
  EXPECT_FALSE(client.has_connection("b"));

  // An event-stream endpoint is reached the same way and listed as configured.
  auto sse = client.connect("s", EngineMcpSseConfig{.url = base, .headers = {}});
  ASSERT_TRUE(sse) << sse.error();
  EXPECT_EQ(server.requests().back().target, "/mcp//list-tools");
  // Checks both directions in one comparison: "s" must hold the event-stream type and "h" must
  // not, although both were reached with the same request.
  for (const auto& info : client.list_mcp_connections())
    EXPECT_EQ(std::holds_alternative<EngineMcpSseConfig>(info.config), info.name == "s");
}

}  // namespace
}  // namespace cadrel

namespace cadrel {
namespace {

// Calls the same tool twice over one connection. The second call passes only if the first left the
// pipes open and the second answer is matched to its own request.
TEST(McpTool, CallsServerEverythingOverItsKeptPipes) {
  const fs::path server =
      fs::path(tarsk::testing::source_dir()) /
      ".cache/mcp-node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!fs::exists(server)) GTEST_SKIP() << "server-everything is not installed in .cache/mcp-node";
  auto client = std::make_shared<EngineMcpClient>();
  auto tools = client->connect(
      "everything",
      EngineMcpStdioConfig{.command = "node", .args = {server.string(), "stdio"}, .env = {}});
  ASSERT_TRUE(tools) << tools.error();
  auto echo = std::find_if(tools->begin(), tools->end(), [](auto& t) { return t.name == "echo"; });
  ASSERT_NE(echo, tools->end());
  McpTool tool("everything", *echo, client);
  EXPECT_EQ(tool.name(), "mcp__everything_echo");
  EXPECT_FALSE(tool.is_concurrency_safe(Json::object()));
  EXPECT_FALSE(tool.is_read_only(Json::object()));
  for (const char* message : {"first", "second"}) {
    auto result = tool.call(Json{{"message", message}}, ToolContext{});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, ToolResult::text(std::string("Echo: ") + message));
  }
}

// Sends each canned answer through a full tool call, then checks the recorded request, the listing
// and a tool whose server was never connected.
TEST(McpTool, HttpCallsMapTheAnswer) {
  // In the first case the image and resource items add nothing, which leaves "a\nb". The second
  // has no "result", so the answer itself is read; it holds no content and gives empty text
  // without an error flag. In the fourth, "true" is a string and not a boolean, so it does not
  // mark an error. The last has its content at the top level.
  static const struct {
    const char* answer;
    const char* text;
    bool is_error;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a"},)"
       R"({"type":"image","data":"AA","mimeType":"image/png"},{"type":"resource"},{"type":"text","text":"b"}]}})",
       "a\nb", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no"}})", "", false},
      {R"({"result":{"content":[{"type":"text","text":"bad"}],"isError":true}})", "bad", true},
      {R"({"result":{"content":[],"isError":"true"}})", "", false},
      {R"({"content":[{"type":"text","text":"bare"}]})", "bare", false},
  };
  // Counts the call answers already given and picks the next row. The handler holds it by
  // reference, so it is declared before the server and outlives it.
  std::size_t next = 0;
  FakeHttpServer server([&](FakeConnection& c) {
    auto request = c.read_request();
    if (!request) return;
    if (request->target.ends_with("/list-tools")) {
      c.respond(
          200,
          R"({"result":{"tools":[{"name":"read"},{"name":"x","description":"d","inputSchema":{"properties":{}}}]}})");
    } else if (next < std::size(cases)) {
      c.respond(200, cases[next++].answer);
    } else {
      // Reached by the call after the last row, which the test uses as its failing call.
      c.respond(500, "<html>");
    }
  });
  auto client = std::make_shared<EngineMcpClient>();
  auto tools = client->connect(
      "files", EngineMcpHttpConfig{.url = server.url("/m/"), .headers = {{"X-K", "v"}}});
  ASSERT_TRUE(tools) << tools.error();
  McpTool read("files", tools->at(0), client);
  EXPECT_EQ(read.name(), "mcp__files_read");
  EXPECT_EQ(read.description(), "MCP tool");
  // No schema at all: the empty one as well.
  EXPECT_EQ(tarsk::base::json::compact(read.input_schema_value()),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  // A schema without "type" is unreadable: the tool offers the empty one.
  EXPECT_EQ(tarsk::base::json::compact(McpTool("files", tools->at(1), client).input_schema_value()),
            R"({"type":"object","properties":{},"additionalProperties":false})");

  // "path" comes before "n" on purpose: the body checked further down must keep this order and not
  // sort the keys.
  const Json input = tarsk::base::json::parse(R"({"path":"a","n":[1]})").value();
  for (const auto& c : cases) {
    auto result = read.call(input, ToolContext{});
    ASSERT_TRUE(result) << result.error().display();
    // Even an answer without text gives one text item holding an empty string, not an empty
    // content list.
    EXPECT_EQ(*result, (ToolResult{.content = {ToolResultText{c.text}}, .is_error = c.is_error}))
        << c.answer;
  }
  // All five rows are used up by now, so this call gets the HTML body and must come back as a
  // ToolError, not as a result marked as an error.
  auto broken = read.call(input, ToolContext{});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ToolError::Kind::ExecutionFailed);

  // Request 0 was the tool listing made by connect, so 1 is the first call. The configured header
  // must be sent on calls too.
  const auto call = server.requests().at(1);
  EXPECT_EQ(call.target, "/m//call-tool");
  EXPECT_EQ(call.header("X-K"), "v");
  EXPECT_EQ(
      call.body,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read","arguments":{"path":"a","n":[1]}}})");

  const auto listed = client->list_mcp_connections();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "files");
  EXPECT_EQ(listed[0].tools, *tools);
  EXPECT_EQ(std::get<EngineMcpHttpConfig>(listed[0].config).url, server.url("/m/"));
  EXPECT_TRUE(listed[0].connected);

  // A tool can be built for a name without a connection; the lookup happens on each call, and that
  // is where the failure appears.
  McpTool orphan("gone", tools->at(0), client);
  EXPECT_EQ(orphan.call(input, ToolContext{}).error().display(),
            "Tool execution failed: MCP server 'gone' not connected");
}

}  // namespace
}  // namespace cadrel
