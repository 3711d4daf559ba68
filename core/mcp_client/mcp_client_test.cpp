// The MCP client against real peers: server-everything over its three
// transports, small scripted stdio servers (Python) for the failures, and
// the pure pieces (event-stream buffer, message address, custom headers,
// ticket lock) as tables.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/process/child_process.hpp"
#include "core/mcp_client/discovery.hpp"
#include "core/mcp_client/event_stream.hpp"
#include "core/mcp_client/http_support.hpp"
#include "core/mcp_client/sse_exchange.hpp"
#include "core/mcp_client/stdio_registry.hpp"
#include "core/mcp_client/ticket_lock.hpp"
#include "core/mcp_client/tool_call.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::core::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ------------------------------------------------------------ event stream

TEST(EventStreamBuffer, DecodesAcrossChunksAndNormalisesLineEnds) {
  const std::string euro = "\xE2\x82\xAC";
  EventStreamBuffer buffer;
  // A CR LF pair split between chunks, a character split between chunks, a
  // malformed byte, and a lone CR.
  for (std::string chunk :
       {std::string("event: endpoint\r"), std::string("\ndata: a") + euro.substr(0, 2),
        euro.substr(2) + "\xFF" + "b\r\r", std::string("\n")}) {
    ASSERT_TRUE(buffer.append(chunk));
  }
  EXPECT_EQ(buffer.text(),
            "event: endpoint\ndata: a\xE2\x82\xAC\xEF\xBF\xBD"
            "b\n\n");
}

TEST(EventStreamBuffer, TakesTheFirstWantedBlockAndKeepsLaterOnes) {
  EventStreamBuffer buffer;
  ASSERT_TRUE(buffer.append(
      "event: ping\ndata: 1\n\ndata:  {\"a\":\ndata: 1}  \nid: 4\n\nevent: endpoint\n\n"
      "data: later\n\n"));
  std::function<std::optional<std::string>(const EventBlock&)> unnamed =
      [](const EventBlock& b) -> std::optional<std::string> {
    if (b.event || b.data.empty()) return std::nullopt;
    return b.data[0] + b.data[1];
  };
  EXPECT_EQ(buffer.take(unnamed), "{\"a\":1}");
  EXPECT_EQ(buffer.text(), "event: endpoint\n\ndata: later\n\n");
}

TEST(EventStreamBuffer, AWaitReadsEachBlockOnce) {
  // A stream of blocks nobody wants, arriving one at a time, then the one
  // that is wanted: the wait looks at each block once, not once per chunk.
  EventStreamBuffer buffer;
  std::size_t looked_at = 0;
  std::function<std::optional<std::string>(const EventBlock&)> wanted =
      [&](const EventBlock& b) -> std::optional<std::string> {
    ++looked_at;
    if (b.event != "message") return std::nullopt;
    return b.data.at(0);
  };
  std::size_t scanned = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(buffer.append("event: progress\ndata: " + std::to_string(i) + "\n\n"));
    ASSERT_FALSE(buffer.take(wanted, scanned));
  }
  ASSERT_TRUE(buffer.append("event: message\ndata: answer\n\nevent: later\ndata: x\n"));
  EXPECT_EQ(buffer.take(wanted, scanned), "answer");
  EXPECT_EQ(looked_at, 1001u);
  EXPECT_EQ(scanned, 0u);
  EXPECT_EQ(buffer.text(), "event: later\ndata: x\n");
}

TEST(EventStreamBuffer, RefusesToGrowPastItsCap) {
  EventStreamBuffer buffer(8);
  ASSERT_TRUE(buffer.append("data: 1"));
  auto grown = buffer.append("23");
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), "MCP message exceeds the limit of 8 bytes");
}

TEST(SseMessageAddress, JoinsPathsAndRefusesOtherOrigins) {
  struct Case {
    std::string endpoint, data;
    std::string expected;  // the address, or "!" and the error text
  } cases[] = {
      {"http://h.example:8080/sse?k=1", "/mcp/messages", "http://h.example:8080/mcp/messages"},
      {"http://h.example:8080/sse", "messages?s=1", "http://h.example:8080messages?s=1"},
      {"http://u:p@h.example/sse", "/m", "http://u:p@h.example/m"},
      {"https://h.example/sse", "https://h.example:443/m", "https://h.example:443/m"},
      {"https://h.example/sse", "https://other.example/m",
       "!Gateway error: SSE endpoint origin does not match connection origin: "
       "https://other.example"},
      {"not a url", "/m", "!Gateway error: Invalid SSE URL: relative URL without a base"},
      // Joined data that names another host is refused too.
      {"http://h.example:8080/sse", "@other.example/m",
       "!Gateway error: SSE endpoint origin does not match connection origin: "
       "http://other.example"},
      {"https://h.example/sse", ".other.example/m",
       "!Gateway error: SSE endpoint origin does not match connection origin: "
       "https://h.example.other.example"},
  };
  for (const auto& c : cases) {
    auto address = sse_message_address(c.endpoint, c.data);
    std::string got = address ? *address : "!" + address.error().display();
    EXPECT_EQ(got, c.expected) << c.endpoint << " + " << c.data;
  }
}

TEST(McpCustomHeaders, ReadsObjectsAndNamesEveryFault) {
  struct Case {
    std::optional<std::string> json;
    std::string expected;  // "name=value;..." or "!" and the error
  } cases[] = {
      {std::nullopt, ""},
      {"  \n", ""},
      {R"({"Authorization":"Bearer k","X-A":"1","authorization":"Bearer j"})",
       "authorization=Bearer j;x-a=1;"},
      {"[]", "!Gateway error: Invalid MCP custom headers JSON: expected object"},
      {R"({"X-N":5})",
       "!Gateway error: Invalid MCP custom header value for 'X-N': expected string"},
      {R"({"Bad Name":"v"})",
       "!Gateway error: Invalid MCP custom header name 'Bad Name': invalid HTTP header name"},
      {R"({"X-S":"se\ncret"})",
       "!Gateway error: Invalid MCP custom header value for 'X-S': failed to parse header value"},
  };
  for (const auto& c : cases) {
    auto headers = mcp_custom_headers(c.json);
    std::string got;
    if (!headers) {
      got = "!" + headers.error().display();
    } else {
      for (const auto& h : *headers) got += h.name + "=" + h.value + ";";
    }
    EXPECT_EQ(got, c.expected) << c.json.value_or("(none)");
  }
  EXPECT_EQ(loggable_url("https://user:key@h.example:1/p/q?token=s#f"), "https://h.example:1/p/q");
}

TEST(TicketLock, ServesWaitersInArrivalOrderAndSkipsThoseWhoGaveUp) {
  TicketLock lock;
  auto first = lock.lock();
  ASSERT_TRUE(first);
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto guard = lock.lock();
      std::lock_guard g(order_mutex);
      order.push_back(i);
    });
    while (lock.queued_for_testing() < static_cast<std::size_t>(i + 2)) std::this_thread::yield();
  }
  // One more that gives up while queued.
  auto gave_up = lock.lock(WaitLimit::within(20ms));
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().kind(), McpFailure::Kind::TimedOut);
  first->unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(lock.lock(WaitLimit::within(1s)));  // the abandoned ticket was skipped
}

TEST(StdioLaunchSpec, LenientForDiscoveryStrictForACall) {
  struct Case {
    std::string transport;
    std::optional<std::string> command, args, env;
    std::string lenient;  // "-" for none, else "command|args,...|k=v,..."
    std::string strict;   // the same, or "!" and the error
  } cases[] = {
      {"stdio", "node", R"(["a","b"])", R"({"K":"v"})", "node|a,b,|K=v,", "node|a,b,|K=v,"},
      {"stdio", " npx ", std::nullopt, std::nullopt, " npx ||", " npx ||"},
      {"stdio", "  ", std::nullopt, std::nullopt, "-", "  ||"},
      {"stdio", std::nullopt, std::nullopt, std::nullopt, "-", "-"},
      {"Stdio", "node", std::nullopt, std::nullopt, "-", "node||"},
      {"stdio", "node", "not json", R"(["x"])", "node||",
       "!Gateway error: Invalid stdio args JSON: [json.exception.parse_error.101] "
       "parse error at line 1, column 2: syntax error while parsing value - invalid literal; "
       "last read: 'no'"},
      {"stdio", "node", "[]", R"(["x"])", "node||",
       "!Gateway error: Invalid stdio env JSON: expected an object of strings"},
      {"stdio", "node", "null", std::nullopt, "node||",
       "!Gateway error: Invalid stdio args JSON: expected an array of strings"},
  };
  auto text = [](const std::optional<StdioLaunchSpec>& spec) -> std::string {
    if (!spec) return "-";
    std::string out = spec->command + "|";
    for (const auto& a : spec->args) out += a + ",";
    out += "|";
    for (const auto& [k, v] : spec->env) out += k + "=" + v + ",";
    return out;
  };
  for (const auto& c : cases) {
    McpServer server;
    server.id = "s";
    server.transport = c.transport;
    server.command = c.command;
    server.args_json = c.args;
    server.env_json = c.env;
    EXPECT_EQ(text(stdio_launch_spec(server)), c.lenient) << c.command.value_or("");
    auto strict = parse_stdio_launch_spec(server);
    EXPECT_EQ(strict ? text(*strict) : "!" + strict.error().display(), c.strict)
        << c.command.value_or("");
  }
  EXPECT_EQ(validate_stdio_launch_spec({" ", "node", {}, {}}).error().display(),
            "Gateway error: MCP stdio server ID must not be empty");
  EXPECT_EQ(validate_stdio_launch_spec({"s", "", {}, {}}).error().display(),
            "Gateway error: MCP stdio command must not be empty for 's'");
}

// ------------------------------------------------------------- real peers

std::string everything_script() {
  return testing::source_dir() +
         "/.cache/mcp-node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// Debian's interpreter: a version manager's shim in front of it costs a
// second per start.
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

bool process_gone(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return true;
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("State:")) return line.find('Z') != std::string::npos;
  return true;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class DiscoveryTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    db_testing::MigratedDatabaseTest::SetUp();
    if (!fs::exists(everything_script())) GTEST_SKIP() << "server-everything is not installed";
  }

  void add_server(const std::string& id, const std::string& transport,
                  std::optional<std::string> command, std::optional<std::string> args,
                  std::optional<std::string> endpoint, std::optional<int> timeout = std::nullopt) {
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    auto run = (*conn)->run(
        "INSERT INTO mcp_servers (id, name, transport, command, args_json, endpoint, enabled, "
        "discover_timeout_secs) VALUES (?, ?, ?, ?, ?, ?, 1, ?)",
        id, id, transport, command, args, endpoint,
        timeout ? std::optional<std::int64_t>(*timeout) : std::nullopt);
    ASSERT_TRUE(run) << run.error().message;
  }

  std::vector<std::string> names(const DiscoveryResult& tools) {
    std::vector<std::string> out;
    if (tools)
      for (const auto& t : *tools) out.push_back(t.name);
    return out;
  }

  // Starts server-everything on a free port and waits until it listens.
  std::uint16_t start_http_peer(const std::string& transport) {
    std::uint16_t port = free_port();
    auto child =
        base::process::ChildProcess::spawn({.argv = {"node", everything_script(), transport},
                                            .cwd = std::nullopt,
                                            .env = {{"PORT", std::to_string(port)}},
                                            .stdin_mode = base::process::Stdio::Null,
                                            .stdout_mode = base::process::Stdio::Null,
                                            .stderr_mode = base::process::Stdio::Null});
    EXPECT_TRUE(child);
    if (!child) return 0;
    peer_.emplace(std::move(*child));
    // Node takes a while to start on a busy machine: a generous deadline.
    for (int i = 0; i < 1200 && !port_open(port); ++i) std::this_thread::sleep_for(50ms);
    return port;
  }

  StdioClientManager manager_;
  std::optional<base::process::ChildProcess> peer_;
};

TEST_F(DiscoveryTest, ListsStoresAndReusesOneStdioProcess) {
  add_server("s1", "stdio", "node", "[\"" + everything_script() + "\",\"stdio\"]", std::nullopt);
  auto first = discover_mcp_tools(pool(), manager_, "s1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->empty());
  EXPECT_NE(std::find(names(first).begin(), names(first).end(), "echo"), names(first).end());
  EXPECT_EQ(value("SELECT COUNT(*) FROM tool_descriptors WHERE server_id = 's1'"),
            std::to_string(first->size()));
  auto slot = manager_.slot_for_testing("s1");
  ASSERT_TRUE(slot && slot->process);
  const pid_t pid = slot->process->pid();

  auto second = discover_mcp_tools(pool(), manager_, "s1");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(names(second), names(first));
  EXPECT_NE((*second)[0].id, (*first)[0].id);
  EXPECT_EQ(manager_.slot_for_testing("s1")->process->pid(), pid);  // one process, reused

  ASSERT_TRUE(manager_.mark_stdio_server_removed("s1"));
  EXPECT_TRUE(process_gone(pid));
  auto after = discover_mcp_tools(pool(), manager_, "s1");
  EXPECT_EQ(after.error(), "Gateway error: MCP stdio server 's1' was removed");
}

TEST_F(DiscoveryTest, ListsOverSseAndStreamableHttp) {
  for (std::string transport : {"sse", "streamableHttp"}) {
    std::uint16_t port = start_http_peer(transport);
    ASSERT_NE(port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string id = "h-" + transport;
    if (transport == "sse")
      add_server(id, "sse", std::nullopt, std::nullopt, base + "/sse");
    else
      add_server(id, "http", std::nullopt, std::nullopt, base + "/mcp");
    auto tools = discover_mcp_tools(pool(), manager_, id);
    ASSERT_TRUE(tools) << transport << ": " << tools.error();
    auto got = names(tools);
    EXPECT_NE(std::find(got.begin(), got.end(), "echo"), got.end()) << transport;
    peer_->terminate();
    peer_.reset();
  }
}

TEST_F(DiscoveryTest, RouteTextsWithoutPrefix) {
  add_server("up", "SSE", std::nullopt, std::nullopt, "http://127.0.0.1:9/");
  add_server("noep", "http", std::nullopt, std::nullopt, std::nullopt);
  add_server("blank", "stdio", "   ", std::nullopt, std::nullopt);
  EXPECT_EQ(discover_mcp_tools(pool(), manager_, "up").error(), "Unsupported transport: SSE");
  EXPECT_EQ(discover_mcp_tools(pool(), manager_, "noep").error(),
            "HTTP server has no endpoint configured");
  EXPECT_EQ(discover_mcp_tools(pool(), manager_, "blank").error(),
            "stdio server has no command configured");
  EXPECT_EQ(discover_mcp_tools(pool(), manager_, "none").error(), "Not found: McpServer none");
  auto builtin = discover_mcp_tools(pool(), manager_, "builtin-fetch");
  ASSERT_TRUE(builtin);
  EXPECT_EQ((*builtin)[0].id, "builtin-fetch-fetch-url");
  EXPECT_EQ(value("SELECT COUNT(*) FROM tool_descriptors"), "0");
}

// Scripted stdio servers: each case a small Python program.
TEST_F(DiscoveryTest, ScriptedStdioServerFailures) {
  testing::TempDir dir;
  const std::string answer_tools =
      R"(print(json.dumps({"jsonrpc":"2.0","id":m["id"],"result":{"tools":[{"name":"t","inputSchema":{"type":"object"}}]}}), flush=True))";
  auto server = [&](const std::string& name, const std::string& version, bool answer_init,
                    const std::string& before) {
    fs::path path = dir / (name + ".py");
    std::ofstream(path) << "import sys, json\n"
                        << before << "for line in sys.stdin:\n"
                        << "  m = json.loads(line)\n"
                        << "  if m.get('method') == 'initialize':\n"
                        << (answer_init ? "" : "    continue\n")
                        << "    print(json.dumps({'jsonrpc':'2.0','id':m['id'],'result':{"
                        << "'protocolVersion':'" << version
                        << "','capabilities':{},'serverInfo':{'name':'s','version':'1'}}}), "
                           "flush=True)\n"
                        << "  elif m.get('method') == 'tools/list':\n"
                        << "    " << answer_tools << "\n";
    return "[\"" + path.string() + "\"]";
  };
  add_server("silent", "stdio", python(), server("silent", "2025-06-18", false, ""), std::nullopt,
             1);
  add_server("oldver", "stdio", python(), server("oldver", "1999-01-01", true, ""), std::nullopt);
  add_server("exits", "stdio", python(), server("exits", "", true, "sys.exit(3)\n"), std::nullopt);
  add_server(
      "chatty", "stdio", python(),
      server("chatty", "2024-11-05", true,
             "print('starting up', flush=True)\n"
             "print(json.dumps({'jsonrpc':'2.0','method':'notifications/tools/list_changed'}),"
             " flush=True)\n"
             "print(json.dumps({'jsonrpc':'2.0','id':'s1','method':'sampling/createMessage',"
             "'params':{}}), flush=True)\n"),
      std::nullopt);
  // One line past the bound, written before any answer.
  add_server("flood", "stdio", python(),
             server("flood", "2025-06-18", true,
                    "sys.stdout.write('x' * ((16 << 20) + 2)); sys.stdout.flush()\n"),
             std::nullopt);

  EXPECT_EQ(discover_mcp_tools(pool(), manager_, "silent").error(),
            "Tool discovery timed out after 1s");
  EXPECT_EQ(manager_.slot_for_testing("silent")->process, nullptr);  // the process was ended
  EXPECT_EQ(discover_mcp_tools(pool(), manager_, "oldver").error(),
            "Gateway error: MCP handshake failed for 'oldver': Unsupported MCP protocol version "
            "'1999-01-01'");
  auto exits = discover_mcp_tools(pool(), manager_, "exits");
  EXPECT_EQ(exits.error(), "Gateway error: MCP handshake failed for 'exits': connection closed");
  EXPECT_EQ(discover_mcp_tools(pool(), manager_, "flood").error(),
            "Gateway error: MCP handshake failed for 'flood': MCP message exceeds the limit of "
            "16777216 bytes");
  EXPECT_EQ(manager_.slot_for_testing("flood")->process, nullptr);
  auto chatty = discover_mcp_tools(pool(), manager_, "chatty");
  ASSERT_TRUE(chatty) << chatty.error();
  EXPECT_EQ(names(chatty), std::vector<std::string>{"t"});
}

// Lines are told apart by a top-level "id" without being parsed: nested
// members, strings holding the key and escapes do not count.
TEST(McpNotificationBound, TopLevelIdsAreFoundWithoutParsing) {
  const struct {
    std::string_view line;
    bool has_id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", true},
      {R"({"jsonrpc":"2.0","result":{"id":1},"id":"a"})", true},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"id":1,"data":""id""}})",
       false},
      {R"({"method":"x","params":["id",{"id":2}]})", false},
      {R"({"a"id":1})", false},
      {R"({"method":"notifications/message","params":{"data":"unterminated)", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_top_level_id(c.line), c.has_id) << c.line;
}

// A server that floods notifications before its answers still gets its
// requests answered: past the bound its notifications are dropped unread,
// answers never.
TEST_F(DiscoveryTest, ANotificationFloodDoesNotHideTheAnswers) {
  testing::TempDir dir;
  const fs::path path = dir / "flood.py";
  std::ofstream(path)
      << "import sys, json\n"
      << "note = json.dumps({'jsonrpc':'2.0','method':'notifications/message',"
         "'params':{'level':'info','data':'tick'}})\n"
      << "for line in sys.stdin:\n"
      << "  m = json.loads(line)\n"
      << "  if 'id' not in m: continue\n"
      << "  sys.stdout.write((note + '\\n') * 20000)\n"
      << "  if m.get('method') == 'initialize':\n"
      << "    r = {'protocolVersion':'2025-06-18','capabilities':{},"
         "'serverInfo':{'name':'s','version':'1'}}\n"
      << "  else:\n"
      << "    r = {'tools':[{'name':'t','inputSchema':{'type':'object'}}]}\n"
      << "  print(json.dumps({'jsonrpc':'2.0','id':m['id'],'result':r}), flush=True)\n";
  add_server("flooding", "stdio", python(), "[\"" + path.string() + "\"]", std::nullopt);
  auto listed = discover_mcp_tools(pool(), manager_, "flooding");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(names(listed), std::vector<std::string>{"t"});
}

// A tools/list answer past one message's bound ends the exchange with the
// bound's text, over a stdio line, an HTTP body and an event stream.
TEST_F(DiscoveryTest, AMessagePastTheBoundEndsTheExchange) {
  testing::TempDir dir;
  const fs::path script = dir / "huge.py";
  std::ofstream(script)
      << "import sys, json\n"
         "for line in sys.stdin:\n"
         "  m = json.loads(line)\n"
         "  if m.get('method') == 'initialize':\n"
         "    print(json.dumps({'jsonrpc':'2.0','id':m['id'],'result':{'protocolVersion':"
         "'2025-06-18','capabilities':{},'serverInfo':{'name':'s','version':'1'}}}), flush=True)\n"
         "  elif m.get('method') == 'tools/list':\n"
         "    sys.stdout.write('{\"jsonrpc\":\"2.0\",\"id\":%d,\"result\":{\"tools\":[],\"x\":\"' "
         "% m['id'] + 'a' * (17 << 20) + '\"}}\\n'); sys.stdout.flush()\n";
  add_server("stdio-huge", "stdio", python(), "[\"" + script.string() + "\"]", std::nullopt, 60);

  const std::string huge_answer_tail = std::string(17 << 20, 'a') + "\"}}";
  for (const bool event_stream : {false, true}) {
    testing::FakeHttpServer server([&](testing::FakeConnection& conn) {
      while (auto request = conn.read_request()) {
        auto message = base::json::parse(request->body);
        if (!message || !message->contains("id")) {
          conn.respond(202, "");
          continue;
        }
        const std::string id = base::json::compact((*message)["id"]);
        std::string answer;
        if ((*message)["method"] == "initialize") {
          answer = R"({"jsonrpc":"2.0","id":)" + id +
                   R"(,"result":{"protocolVersion":"2025-06-18","capabilities":{},)"
                   R"("serverInfo":{"name":"s","version":"1"}}})";
        } else {
          answer = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"tools":[],"x":")" +
                   huge_answer_tail;
        }
        if (event_stream) {
          conn.respond(200, "event: message\ndata: " + answer + "\n\n",
                       {{"Content-Type", "text/event-stream"}});
        } else {
          conn.respond(200, answer, {{"Content-Type", "application/json"}});
        }
      }
    });
    const std::string id = event_stream ? "http-events" : "http-body";
    add_server(id, "http", std::nullopt, std::nullopt, server.url("/mcp"), 60);
    EXPECT_EQ(discover_mcp_tools(pool(), manager_, id).error(),
              "Gateway error: MCP tools/list failed: MCP message exceeds the limit of 16777216 "
              "bytes")
        << id;
  }
  EXPECT_EQ(discover_mcp_tools(pool(), manager_, "stdio-huge").error(),
            "Gateway error: MCP tools/list failed for 'stdio-huge': MCP message exceeds the limit "
            "of 16777216 bytes");
}

TEST_F(DiscoveryTest, SpawnFailureOfABareNameCarriesThePathHint) {
  add_server("missing", "stdio", "no-such-mcp-server-here", std::nullopt, std::nullopt);
  auto result = discover_mcp_tools(pool(), manager_, "missing");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with(
      "Gateway error: Failed to spawn MCP server 'no-such-mcp-server-here': "))
      << result.error();
  EXPECT_TRUE(result.error().ends_with("such as /usr/bin/npx")) << result.error();
}

TEST_F(DiscoveryTest, FindsABareCommandOnThePathOfItsOwnEnvironment) {
  const std::string bin = testing::source_dir() + "/.cache/mcp-node/node_modules/.bin";
  testing::TempDir root;
  Json env = {{"PATH", bin + ":" + program_path()}};
  exec(
      "INSERT INTO mcp_servers (id, name, transport, command, args_json, env_json) VALUES "
      "('fs', 'fs', 'stdio', 'mcp-server-filesystem', '[\"" +
      root.path().string() + "\"]', '" + base::json::compact(env) + "')");
  auto tools = discover_mcp_tools(pool(), manager_, "fs");
  ASSERT_TRUE(tools) << tools.error();
  auto got = names(tools);
  EXPECT_NE(std::find(got.begin(), got.end(), "list_directory"), got.end());
  EXPECT_EQ(choose_stdio_program("mcp-server-filesystem", {{"path", bin}}),
            bin + "/mcp-server-filesystem");
  EXPECT_EQ(choose_stdio_program("mcp-server-filesystem", {{"PATH", ""}}), std::nullopt);
  EXPECT_EQ(choose_stdio_program("./mcp-server-filesystem", {{"PATH", bin}}), std::nullopt);
}

TEST_F(DiscoveryTest, ShutdownClosesEveryProcessAndRefusesLaterUse) {
  add_server("s1", "stdio", "node", "[\"" + everything_script() + "\",\"stdio\"]", std::nullopt);
  ASSERT_TRUE(discover_mcp_tools(pool(), manager_, "s1"));
  const pid_t pid = manager_.slot_for_testing("s1")->process->pid();
  EXPECT_TRUE(manager_.close_mcp_stdio_clients());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(discover_mcp_tools(pool(), manager_, "s1").error(),
            "Gateway error: MCP stdio client manager is shutting down");
}

// ---------------------------------------------------------------- registry

// A small well-behaved stdio server.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest()
      : manager_(StdioClientManager::Limits{std::chrono::milliseconds(1000),
                                            std::chrono::milliseconds(1000),
                                            std::chrono::milliseconds(200)}) {
    std::ofstream(script_) << "import sys, json\n"
                              "for line in sys.stdin:\n"
                              "  m = json.loads(line)\n"
                              "  if 'id' not in m: continue\n"
                              "  r = {'protocolVersion':'2025-06-18','capabilities':{},"
                              "'serverInfo':{'name':'s','version':'1'}} "
                              "if m['method'] == 'initialize' else {'tools':[]}\n"
                              "  print(json.dumps({'jsonrpc':'2.0','id':m['id'],'result':r}), "
                              "flush=True)\n";
  }
  StdioLaunchSpec spec(std::vector<std::string> extra = {}) {
    StdioLaunchSpec s{"s", python(), {script_.string()}, {}};
    for (auto& e : extra) s.args.push_back(e);
    return s;
  }
  McpResult<HeldStdioConnection> use(const StdioLaunchSpec& s, bool require_enabled = true) {
    return manager_.acquire_stdio_connection(s, require_enabled, WaitLimit::within(10s));
  }
  std::string error_of(const McpResult<HeldStdioConnection>& held) {
    return held ? "(connected)" : held.error().error().display();
  }

  testing::TempDir dir_;
  fs::path script_ = dir_ / "server.py";
  StdioClientManager manager_;
};

TEST_F(RegistryTest, RemovalWhileWaitingDisconnectsTheWaiterAndEndsTheProcessFirst) {
  auto first = use(spec());
  ASSERT_TRUE(first) << error_of(first);
  const pid_t pid = first->slot->process->pid();
  std::optional<McpResult<HeldStdioConnection>> second;
  std::thread waiter([&] { second = use(spec()); });
  while (first->slot->state.queued_for_testing() < 2) std::this_thread::yield();

  // The holder keeps the lock: the process is stopped anyway, then the wait
  // for the lock runs out.
  auto removed = manager_.remove_stdio_client("s");
  ASSERT_FALSE(removed);
  EXPECT_EQ(
      removed.error().display(),
      "Gateway error: Timed out after 200ms waiting to close active MCP stdio connection 's'");
  EXPECT_TRUE(process_gone(pid));
  first = std::unexpected(McpFailure::cancelled());  // releases the lock
  waiter.join();
  EXPECT_EQ(error_of(*second), "Gateway error: MCP stdio connection 's' was disconnected");
  // The next user gets a new slot and a new process.
  auto third = use(spec());
  ASSERT_TRUE(third) << error_of(third);
  EXPECT_NE(third->slot->process->pid(), pid);
}

TEST_F(RegistryTest, RecordedStatesDecideWhoMayConnect) {
  McpServer server;
  server.id = "s";
  server.transport = "stdio";
  server.command = python();
  server.args_json = "[\"" + script_.string() + "\"]";
  server.enabled = true;
  ASSERT_TRUE(manager_.refresh_stdio_client_for_server(server, false));
  auto held = use(spec());
  ASSERT_TRUE(held) << error_of(held);
  const pid_t pid = held->slot->process->pid();
  held = std::unexpected(McpFailure::cancelled());

  // New arguments without a restart: the old reading is refused, the new
  // one replaces the connection.
  server.args_json = "[\"" + script_.string() + "\",\"x\"]";
  ASSERT_TRUE(manager_.refresh_stdio_client_for_server(server, false));
  EXPECT_EQ(error_of(use(spec())), "Gateway error: MCP stdio server 's' configuration changed");
  held = use(spec({"x"}));
  ASSERT_TRUE(held) << error_of(held);
  EXPECT_NE(held->slot->process->pid(), pid);
  EXPECT_TRUE(process_gone(pid));
  held = std::unexpected(McpFailure::cancelled());

  // Disabled with its launch settings: a tool call is refused, discovery may connect.
  server.enabled = false;
  ASSERT_TRUE(manager_.refresh_stdio_client_for_server(server, false));
  EXPECT_EQ(error_of(use(spec({"x"}))), "Gateway error: MCP stdio server 's' is disabled");
  EXPECT_TRUE(use(spec({"x"}), /*require_enabled=*/false));
  // Disabled without launch settings: refused to both.
  ASSERT_TRUE(manager_.disable_stdio_client(std::nullopt, "s"));
  EXPECT_EQ(error_of(use(spec({"x"}), false)), "Gateway error: MCP stdio server 's' is disabled");

  auto other = spec();
  other.id = "t";
  EXPECT_EQ(manager_.disable_stdio_client(other, "s").error().display(),
            "Gateway error: MCP stdio launch ID 't' does not match disabled server 's'");
  ASSERT_TRUE(manager_.mark_stdio_server_removed("s"));
  EXPECT_EQ(manager_.refresh_stdio_client_for_server(server, true).error(),
            "Gateway error: MCP stdio server 's' was removed");
  EXPECT_EQ(error_of(use(spec(), false)), "Gateway error: MCP stdio server 's' was removed");
}

TEST_F(RegistryTest, ADeadServerIsReplacedOnTheNextUse) {
  auto held = use(spec());
  ASSERT_TRUE(held) << error_of(held);
  const pid_t pid = held->slot->process->pid();
  auto client = held->client;
  held = std::unexpected(McpFailure::cancelled());
  ::kill(pid, SIGKILL);
  while (client->alive()) std::this_thread::sleep_for(5ms);
  held = use(spec());
  ASSERT_TRUE(held) << error_of(held);
  EXPECT_NE(held->slot->process->pid(), pid);
  EXPECT_TRUE(list_all_tools(*held->client, WaitLimit::within(10s)));
}

// ---------------------------------------------------------------- tool call

Json json_of(std::string_view text) { return *base::json::parse(text); }

std::string shown(const Result<McpToolOutput>& output) {
  if (!output) return "!" + output.error().display();
  return (output->is_error ? "E|" : "|") + output->text;
}

TEST(ToolCallOutput, SseResponsesAndToolResultsAsText) {
  const std::string image = R"({"type":"image","data":"AAA=","mimeType":"image/png"})";
  struct Case {
    std::string response;
    std::string expected;  // "|text", "E|text" for is_error, "!" and the error
  } sse_cases[] = {
      {R"({"result":{"content":[{"type":"text","text":"a"},)" + image +
           R"(,{"type":"text","text":"b"},{"type":"text","text":5}]}})",
       "|a\nb"},
      {R"({"result":{"content":[)" + image + R"(]}})",
       "|{\n  \"content\": [\n    {\n      \"type\": \"image\",\n      \"data\": \"AAA=\",\n"
       "      \"mimeType\": \"image/png\"\n    }\n  ]\n}"},
      {R"({"result":{"content":[{"type":"text","text":"x"}],"isError":"true"}})", "|x"},
      {R"({"result":{"content":[{"type":"text","text":"x"}],"isError":true}})", "E|x"},
      {R"({"result":"plain","error":{"code":1}})", "|\"plain\""},
      {R"({"error":{"message":"no","code":-32602}})",
       R"(!Gateway error: MCP tool call error: {"message":"no","code":-32602})"},
      {R"({"id":1})", "!Gateway error: MCP tool call error: unknown error"},
      {R"([1])", "!Gateway error: MCP tool call error: unknown error"},
  };
  for (const auto& c : sse_cases)
    EXPECT_EQ(shown(sse_tool_output(json_of(c.response))), c.expected) << c.response;

  Case result_cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"isError":true})",
       "E|a\nb"},
      {R"({"content":[)" + image + R"(],"isError":1})",
       "|[\n  {\n    \"type\": \"image\",\n    \"data\": \"AAA=\",\n    \"mimeType\": "
       "\"image/png\"\n  }\n]"},
      {R"({"content":[]})", "|[]"},
      {R"({})", "|[]"},
  };
  for (const auto& c : result_cases)
    EXPECT_EQ(shown(tool_result_output(json_of(c.response))), c.expected) << c.response;

  EXPECT_EQ(arguments_object(json_of(R"({"a":[1]})")), json_of(R"({"a":[1]})"));
  EXPECT_EQ(arguments_object(json_of("[1,2]")), Json::object());
  EXPECT_EQ(arguments_object(Json()), Json::object());
}

TEST(ToolCallOutput, AResultWrittenAsJsonIsCappedWhileItIsWritten) {
  // Under a megabyte of nested arrays, whose indented text would pass 80 MiB.
  Json deep = Json::array();
  for (int i = 0; i < 120; ++i) deep = Json::array({deep});
  Json items = Json::array();
  for (int i = 0; i < 3000; ++i) items.push_back(deep);
  ASSERT_LT(base::json::compact(items).size(), 1u << 20);
  Json result = Json::object();
  result["content"] = items;
  EXPECT_EQ(tool_result_output(result).text.size(), kMaxToolResultJsonTextBytes);
  Json response = Json::object();
  response["result"] = items;
  EXPECT_EQ(sse_tool_output(response)->text.size(), kMaxToolResultJsonTextBytes);
}

TEST(ToolCallOutput, TruncatesAtACharacterBoundaryWithTheNotice) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string text;
    std::size_t kept;  // bytes of the text kept; the text's size when uncut
  } cases[] = {
      {std::string(50000, 'a'), 50000},
      {std::string(50001, 'a'), 50000},
      {std::string(49999, 'a') + euro, 49999},  // the character covers byte 50000
      {std::string(49997, 'a') + euro + "b", 50000},
  };
  for (const auto& c : cases) {
    std::string out = truncate_mcp_tool_output(c.text);
    if (c.kept == c.text.size()) {
      EXPECT_EQ(out, c.text);
      continue;
    }
    EXPECT_EQ(out, c.text.substr(0, c.kept) + "\n\n[MCP tool output truncated: showing first " +
                       std::to_string(c.kept) + " bytes of " + std::to_string(c.text.size()) +
                       " bytes]");
  }
}

TEST(ToolCall, RouteTextsBeforeAnythingIsSent) {
  StdioClientManager manager;
  struct Case {
    std::string transport;
    std::optional<std::string> command, args, endpoint;
    std::string expected;
  } cases[] = {
      {"SSE", std::nullopt, std::nullopt, "http://127.0.0.1:1/sse",
       "!Gateway error: Unsupported transport 'SSE'"},
      {"sse", std::nullopt, std::nullopt, std::nullopt,
       "!Gateway error: SSE server has no endpoint configured"},
      {"http", std::nullopt, std::nullopt, std::nullopt,
       "!Gateway error: HTTP server has no endpoint configured"},
      {"stdio", std::nullopt, std::nullopt, std::nullopt,
       "!Gateway error: stdio server has no command configured"},
      {"stdio", "  ", std::nullopt, std::nullopt,
       "!Gateway error: MCP stdio command must not be empty for 's'"},
      {"stdio", "node", "null", std::nullopt,
       "!Gateway error: Invalid stdio args JSON: expected an array of strings"},
      {"builtin", std::nullopt, std::nullopt, std::nullopt,
       "!Gateway error: Unknown builtin server: n"},
  };
  for (const auto& c : cases) {
    McpServer server;
    server.id = "s";
    server.name = "n";
    server.transport = c.transport;
    server.command = c.command;
    server.args_json = c.args;
    server.endpoint = c.endpoint;
    auto out = call_mcp_tool(manager, server, "t", Json::object(), WaitLimit::within(5s));
    EXPECT_EQ(out ? shown(*out) : shown(std::unexpected(out.error().error())), c.expected)
        << c.transport;
  }
  // The built-in servers are handed the call as it came.
  McpServer builtin;
  builtin.transport = "builtin";
  builtin.name = "@tarsk/fetch";
  auto out = call_mcp_tool(
      manager, builtin, "fetch_url", json_of("[1]"), WaitLimit::within(5s),
      [](std::string_view server, std::string_view tool, const Json& args,
         const WaitLimit&) -> McpResult<McpToolOutput> {
        return McpToolOutput{
            std::string(server) + " " + std::string(tool) + " " + base::json::compact(args), true};
      });
  ASSERT_TRUE(out);
  EXPECT_EQ(shown(*out), "E|@tarsk/fetch fetch_url [1]");
}

class ToolCallTest : public DiscoveryTest {
 protected:
  McpServer server(const std::string& transport, std::optional<std::string> command,
                   std::optional<std::string> args, std::optional<std::string> endpoint) {
    McpServer s;
    s.id = transport + "-server";
    s.name = s.id;
    s.transport = transport;
    s.command = std::move(command);
    s.args_json = std::move(args);
    s.endpoint = std::move(endpoint);
    return s;
  }
  std::string call(const McpServer& s, std::string_view tool, std::string_view args,
                   WaitLimit limit = WaitLimit::within(30s)) {
    auto out = call_mcp_tool(manager_, s, tool, json_of(args), limit);
    if (out) return shown(*out);
    if (out.error().abandoned()) return out.error().message();
    return "!" + out.error().error().display();
  }
  pid_t pid_of(const McpServer& s) {
    auto slot = manager_.slot_for_testing(s.id);
    return slot && slot->process ? slot->process->pid() : -1;
  }
};

TEST_F(ToolCallTest, EverythingServerOverItsThreeTransports) {
  for (std::string transport : {"stdio", "sse", "streamableHttp"}) {
    SCOPED_TRACE(transport);
    McpServer s;
    if (transport == "stdio") {
      s = server("stdio", "node", "[\"" + everything_script() + "\",\"stdio\"]", std::nullopt);
    } else {
      std::uint16_t port = start_http_peer(transport);
      ASSERT_NE(port, 0);
      const std::string base = "http://127.0.0.1:" + std::to_string(port);
      s = transport == "sse" ? server("sse", std::nullopt, std::nullopt, base + "/sse")
                             : server("http", std::nullopt, std::nullopt, base + "/mcp");
    }
    EXPECT_EQ(call(s, "echo", R"({"message":"hi ✓"})"), "|Echo: hi ✓");
    EXPECT_EQ(call(s, "get-sum", R"({"a":2,"b":3.5})"), "|The sum of 2 and 3.5 is 5.5.");
    EXPECT_EQ(call(s, "get-tiny-image", "{}"),
              "|Here's the image you requested:\nThe image above is the MCP logo.");
    std::string unknown = call(s, "no-such-tool", "{}");
    EXPECT_TRUE(unknown.starts_with("E|")) << unknown;
    if (peer_) {
      peer_->terminate();
      peer_.reset();
    }
  }
}

TEST_F(ToolCallTest, AbandonedStdioCallEndsTheProcessAndTheNextStartsAnother) {
  McpServer s =
      server("stdio", "node", "[\"" + everything_script() + "\",\"stdio\"]", std::nullopt);
  ASSERT_EQ(call(s, "echo", R"({"message":"a"})"), "|Echo: a");
  const pid_t first = pid_of(s);
  EXPECT_EQ(call(s, "trigger-long-running-operation", R"({"duration":30,"steps":2})",
                 WaitLimit::within(300ms)),
            "timed out");
  ASSERT_EQ(call(s, "echo", R"({"message":"b"})"), "|Echo: b");
  const pid_t second = pid_of(s);
  EXPECT_NE(second, first);
  EXPECT_TRUE(process_gone(first));

  std::stop_source stop;
  std::thread canceller([&] {
    while (manager_.slot_for_testing(s.id)->state.queued_for_testing() == 0)
      std::this_thread::yield();
    stop.request_stop();
  });
  EXPECT_EQ(call(s, "trigger-long-running-operation", R"({"duration":30,"steps":2})",
                 WaitLimit{Clock::time_point::max(), stop.get_token()}),
            "cancelled");
  canceller.join();
  ASSERT_EQ(call(s, "echo", R"({"message":"c"})"), "|Echo: c");
  EXPECT_NE(pid_of(s), second);
}

// A scripted stdio server: "image" answers an image alone, "fail" a JSON-RPC
// error, "args" its arguments, "slow" waits a while for another request and
// tells whether one came while it was still unanswered, "die" ends the server
// before it answers.
TEST_F(ToolCallTest, ScriptedStdioServer) {
  testing::TempDir dir;
  fs::path script = dir / "server.py";
  std::ofstream(script) << R"(import sys, json, select
def send(m): print(json.dumps(m), flush=True)
while True:
  line = sys.stdin.readline()
  if not line: break
  m = json.loads(line)
  if 'id' not in m: continue
  if m['method'] == 'initialize':
    send({'jsonrpc':'2.0','id':m['id'],'result':{'protocolVersion':'2025-06-18','capabilities':{},'serverInfo':{'name':'s','version':'1'}}})
    continue
  p = m['params']; name = p['name']
  if name == 'fail':
    send({'jsonrpc':'2.0','id':m['id'],'error':{'code':-32602,'message':'bad tool'}})
    continue
  if name == 'die': sys.exit(0)
  if name == 'image': content = [{'type':'image','data':'AAA=','mimeType':'image/png'}]
  elif name == 'args': content = [{'type':'text','text':json.dumps(p['arguments'])}]
  elif name == 'slow':
    ready, _, _ = select.select([sys.stdin], [], [], 1.0)
    content = [{'type':'text','text':'overlap' if ready else 'alone'}]
  send({'jsonrpc':'2.0','id':m['id'],'result':{'content':content}})
)";
  McpServer s = server("stdio", python(), "[\"" + script.string() + "\"]", std::nullopt);
  s.name = "Local tools";

  EXPECT_EQ(call(s, "image", "{}"),
            "|[\n  {\n    \"type\": \"image\",\n    \"data\": \"AAA=\",\n    \"mimeType\": "
            "\"image/png\"\n  }\n]");
  EXPECT_EQ(call(s, "args", "[1,2]"), "|{}");
  EXPECT_EQ(call(s, "args", R"({"k":[1]})"), "|{\"k\": [1]}");
  const pid_t pid = pid_of(s);
  EXPECT_EQ(call(s, "fail", "{}"),
            "!Gateway error: MCP tool call failed for 'Local tools': JSON-RPC error -32602: bad "
            "tool");
  EXPECT_EQ(call(s, "args", "{}"), "|{}");
  EXPECT_EQ(pid_of(s), pid);  // the error answer kept the connection

  std::string first, second;
  std::thread other([&] { first = call(s, "slow", "{}"); });
  while (manager_.slot_for_testing(s.id)->state.queued_for_testing() == 0)
    std::this_thread::yield();
  second = call(s, "slow", "{}");
  other.join();
  EXPECT_EQ(first, "|alone");
  EXPECT_EQ(second, "|alone");

  // A server gone in the middle of a call is named as the user named it; the
  // next call starts it again.
  EXPECT_EQ(call(s, "die", "{}"),
            "!Gateway error: MCP tool call failed for 'Local tools': connection closed");
  EXPECT_EQ(call(s, "args", "{}"), "|{}");
  EXPECT_NE(pid_of(s), pid);
}

}  // namespace
}  // namespace tarsk::core::mcp
