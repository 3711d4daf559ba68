/*
 * Connects to MCP servers, either child processes speaking line-separated JSON over pipes or web
 * servers answering one POST per request, and offers their tools to the engine. `connect` runs the
 * handshake on a private `Connection` and puts it in the map only once the tool list has arrived;
 * `call_tool` then finds it by name, and `McpTool` wraps that call as an ordinary tool. The
 * client's mutex guards the map, shared for use and exclusive for replacement. Within it, a
 * connection's `io` mutex lets one exchange at a time use the pipes; they are taken in that order.
 */
#include "cadrel-kit/mcp/engine_mcp_client.hpp"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/http/engine.hpp"
#include "base/json/parse.hpp"
#include "base/process/child_process.hpp"
#include "base/unicode.hpp"
#include "base/write_all.hpp"
#include "cadrel-kit/tools/command_runner.hpp"
#include "cadrel-kit/types/tool_input_schema.hpp"

namespace cadrel {

namespace process = tarsk::base::process;
namespace http = tarsk::base::http;

// `config` and `tools` are set before the connection enters the map and not changed afterwards, so
// readers need only the client's lock. `pending` and `next_id` change with each pipe exchange and
// need `io` as well. For a server reached by URL, `child` stays empty.
struct EngineMcpClient::Connection {
  EngineMcpServerConfig config;
  std::vector<McpToolDescriptor> tools;
  std::optional<process::ChildProcess> child;  // ended with its group when dropped
  std::string pending;                         // bytes read past the last line
  std::mutex io;                               // one exchange over the pipes at a time
  int next_id = 3;                             // after initialize and tools/list
};

namespace {

// Kept inside a function, the mutex is created on first use, so code running during static
// initialization can use it too. The path below must be touched only while this is held.
std::mutex& command_path_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::string>& command_path() {
  static std::optional<std::string> path;
  return path;
}

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Leaves out `params`, which the caller adds where the method takes some. Notifications are not
// built here, since they must carry no id.
Json request(int id, std::string_view method) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["method"] = method;
  return out;
}

// The newline marks the end of a message, the same framing that `read_answer` expects from the
// server. JSON escapes line breaks inside strings, so argument text cannot split a message.
std::expected<void, std::string> send_line(int fd, const Json& message) {
  if (fd < 0) return std::unexpected(std::string("No stdin available"));
  std::string line = tarsk::base::json::compact(message);
  line += '\n';
  if (auto written = tarsk::base::write_all(fd, line); !written)
    return std::unexpected(errno_text(written.error().value()));
  return {};
}

// Reads lines until one is a JSON object carrying `id`.
std::expected<Json, std::string> read_answer(EngineMcpClient::Connection& connection,
                                             const std::string& name, int id,
                                             std::string_view method, std::stop_token stop) {
  // `connection.child` must be set. Once the connection is in the map the caller must also hold
  // `io`, because two readers would take each other's lines.
  const int fd = connection.child->stdout_fd();
  if (fd < 0) return std::unexpected(std::string("No stdout reader available"));
  // One deadline covers the whole wait; a server that keeps sending other lines does not extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + kMcpAnswerTimeout;
  for (;;) {
    // Buffered lines are used up before polling, as `poll` reports only bytes still in the pipe.
    // If one read brings a full line and half of the next, the full line is handled now and the
    // half stays in `pending` until its rest arrives.
    for (std::size_t end; (end = connection.pending.find('\n')) != std::string::npos;) {
      std::string line = connection.pending.substr(0, end);
      connection.pending.erase(0, end + 1);
      if (!tarsk::base::unicode::validate_utf8(line)) continue;
      auto value = tarsk::base::json::parse_lenient(line);
      // Output that is no JSON object, such as a log line, is skipped and does not end the
      // exchange.
      if (!value || !value->is_object()) continue;
      auto found = value->find("id");
      // Skips notifications, which have no id, and late answers to earlier calls that timed out or
      // were cancelled. An id sent as a string does not match.
      if (found != value->end() && found->is_number_integer() && found->get<int>() == id) {
        return std::move(*value);
      }
    }
    // Tested after the buffered lines, so an answer that has already been read wins over a
    // cancellation or the deadline.
    if (stop.stop_requested()) {
      return std::unexpected(fmt::format("MCP connection to '{}' cancelled", name));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      (void)method;
      return std::unexpected(fmt::format("MCP server '{}' did not answer within {} seconds", name,
                                         kMcpAnswerTimeout.count()));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    // The cast rounds down, so with 0.4 ms left `left` is 0 and a bare poll would return at once
    // and spin; adding 1 makes it wait 1 ms. The cap of 100 ms is there because `poll` cannot see
    // the stop token: it bounds how long a cancellation goes unnoticed.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left + 1, 100)));
    if (ready < 0) {
      // An interrupted wait goes back to the top, where the stop token and deadline are checked
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (ready == 0) continue;
    char buffer[16384];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno_text(errno));
    }
    // End of output: no further answer can come, so waiting for the deadline would be pointless.
    // An unfinished line left in `pending` is not treated as an answer.
    if (n == 0) {
      return std::unexpected(
          fmt::format("MCP server '{}' closed its output before answering {}", name, method));
    }
    connection.pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// Starts the server and runs the handshake in its required order: initialize, the initialized
// notification, then the tool list. The caller owns `connection`, so each early return leaves the
// child to be ended when that is dropped.
std::expected<std::vector<McpToolDescriptor>, std::string> connect_stdio(
    const std::string& name, const EngineMcpStdioConfig& config,
    EngineMcpClient::Connection& connection, std::stop_token stop) {
  process::SpawnOptions options;
  options.argv.push_back(config.command);
  options.argv.insert(options.argv.end(), config.args.begin(), config.args.end());
  for (const auto& [key, value] : config.env) options.env.emplace_back(key, value);
  // A PATH in the server's own settings wins; otherwise the engine's command path is passed if
  // there is one.
  if (!config.env.contains("PATH")) {
    if (auto path = engine_command_path()) options.env.emplace_back("PATH", *path);
  }
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Pipe;
  // The server's diagnostics go to the engine's own standard error. A pipe here would need a
  // reader, or a talkative server would block once it was full.
  options.stderr_mode = process::Stdio::Inherit;
  auto child = process::ChildProcess::spawn(options);
  if (!child) {
    return std::unexpected(
        fmt::format("Failed to start MCP server '{}': {}", name, child.error().message()));
  }
  // Stored before the first message because `read_answer` reads through `connection.child`.
  connection.child.emplace(std::move(*child));
  if (connection.child->stdin_fd() < 0) return std::unexpected(std::string("Failed to get stdin"));
  if (connection.child->stdout_fd() < 0)
    return std::unexpected(std::string("Failed to get stdout"));
  const int in = connection.child->stdin_fd();

  Json initialize = request(1, "initialize");
  Json params = Json::object();
  params["protocolVersion"] = "2024-11-05";
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", kEngineMcpClientName}, {"version", "0.1.0"}};
  initialize["params"] = std::move(params);
  if (auto sent = send_line(in, initialize); !sent) return std::unexpected(sent.error());
  if (auto answer = read_answer(connection, name, 1, "initialize", stop); !answer) {
    return std::unexpected(answer.error());
  }

  // A notification has no id and gets no answer, so the next request follows without a read in
  // between.
  Json initialized = Json::object();
  initialized["jsonrpc"] = "2.0";
  initialized["method"] = "notifications/initialized";
  if (auto sent = send_line(in, initialized); !sent) return std::unexpected(sent.error());

  // Id 2 is the last one the handshake uses; `next_id` starts at 3, so tool calls never reuse
  // either.
  if (auto sent = send_line(in, request(2, "tools/list")); !sent)
    return std::unexpected(sent.error());
  auto answer = read_answer(connection, name, 2, "tools/list", stop);
  if (!answer) return std::unexpected(answer.error());
  return parse_mcp_tools_list(*answer);
}

// Asks for the tools with a single POST and keeps nothing open; later calls send their own
// requests from the stored configuration. A base path of `/mcp` is asked at `/mcp/list-tools`.
std::expected<std::vector<McpToolDescriptor>, std::string> connect_http(
    const std::string& name, const std::string& url,
    const std::map<std::string, std::string>& headers, std::stop_token stop) {
  http::HttpRequest post;
  post.method = "POST";
  post.url = url + "/list-tools";
  post.headers.push_back({"Content-Type", "application/json"});
  for (const auto& [key, value] : headers) post.headers.push_back({key, value});
  post.body = tarsk::base::json::compact(request(1, "tools/list"));
  post.total_timeout = kMcpAnswerTimeout;
  auto response =
      http::HttpEngine::shared().fetch(std::move(post), http::FetchOptions{.stop = stop});
  if (!response) {
    return std::unexpected(
        fmt::format("Failed to connect to MCP server '{}': {}", name, response.error().message));
  }
  auto answer = tarsk::base::json::parse_lenient(response->body);
  if (!answer)
    return std::unexpected("Invalid response from MCP server: " + answer.error().message);
  return parse_mcp_tools_list(*answer);
}

}  // namespace

// Affects servers started from now on; a running child keeps the environment it was given.
void set_engine_command_path(std::string path) {
  std::lock_guard lock(command_path_mutex());
  command_path() = std::move(path);
}

// An explicitly set path comes first, then the cached process path unless that is empty. The lock
// covers only the first lookup and is released before `cached_process_path` runs.
std::optional<std::string> engine_command_path() {
  {
    std::lock_guard lock(command_path_mutex());
    if (command_path()) return command_path();
  }
  if (const std::string& path = cached_process_path(); !path.empty()) return path;
  return std::nullopt;
}

// Lenient by design of its checks: an answer without a `result.tools` array gives an empty list,
// and an entry that is no object or has no string name is dropped while the others are kept.
std::vector<McpToolDescriptor> parse_mcp_tools_list(const Json& answer) {
  std::vector<McpToolDescriptor> tools;
  if (!answer.is_object()) return tools;
  auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return tools;
  auto list = result->find("tools");
  if (list == result->end() || !list->is_array()) return tools;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    McpToolDescriptor tool;
    tool.name = name->get<std::string>();
    if (auto description = entry.find("description");
        description != entry.end() && description->is_string())
      tool.description = description->get<std::string>();
    // Kept exactly as the server sent it; `McpTool::input_schema_value` converts it when it is
    // asked for.
    if (auto schema = entry.find("inputSchema"); schema != entry.end())
      tool.input_schema = JsonBox(*schema);
    tools.push_back(std::move(tool));
  }
  return tools;
}

// Constructor and destructor are defined here, where `Connection` is a complete type, which the
// owning pointers need in order to delete it.
EngineMcpClient::EngineMcpClient() = default;
EngineMcpClient::~EngineMcpClient() = default;

// The handshake runs without the client's lock, so calls to other servers go on meanwhile. If it
// fails, an existing connection of the same name stays in use.
std::expected<std::vector<McpToolDescriptor>, std::string> EngineMcpClient::connect(
    const std::string& name, const EngineMcpServerConfig& config, std::stop_token stop) {
  auto connection = std::make_unique<Connection>();
  connection->config = config;
  auto tools = std::visit(
      [&](const auto& c) -> std::expected<std::vector<McpToolDescriptor>, std::string> {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, EngineMcpStdioConfig>) {
          return connect_stdio(name, c, *connection, stop);
        } else {
          // Serves both URL-based kinds of configuration, which share the `url` and `headers`
          // members.
          return connect_http(name, c.url, c.headers, stop);
        }
      },
      config);
  if (!tools) return tools;  // the child, if any, ends with `connection`
  connection->tools = *tools;
  std::unique_ptr<Connection> replaced;
  {
    std::unique_lock lock(mutex_);
    // A new name first creates an empty slot. It is filled under the same exclusive lock, so
    // readers, which dereference entries unchecked, never meet a null pointer.
    auto& slot = connections_[name];
    replaced = std::move(slot);
    slot = std::move(connection);
  }
  return tools;  // `replaced` ends here, outside the lock
}

bool EngineMcpClient::has_connection(const std::string& name) const {
  std::shared_lock lock(mutex_);
  return connections_.contains(name);
}

// Returns copies, so the result stays valid when a server is reconnected later. Entries exist only
// for servers whose `connect` succeeded.
std::vector<McpConnectionInfo> EngineMcpClient::list_mcp_connections() const {
  std::shared_lock lock(mutex_);
  std::vector<McpConnectionInfo> out;
  out.reserve(connections_.size());
  for (const auto& [name, connection] : connections_)
    out.push_back(McpConnectionInfo{
        .name = name, .tools = connection->tools, .config = connection->config, .connected = true});
  return out;
}

// Gives nothing for an unknown name and for a server reached by URL, which has no child.
std::optional<int> EngineMcpClient::child_pid_for_testing(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = connections_.find(name);
  if (it == connections_.end() || !it->second->child) return std::nullopt;
  return it->second->child->pid();
}

ToolResult mcp_call_result(const Json& answer) {
  // With no `result` member the answer itself is searched, so a bare result object is accepted as
  // well.
  const Json* result = &answer;
  if (answer.is_object()) {
    if (auto it = answer.find("result"); it != answer.end()) result = &*it;
  }
  std::string text;
  // A flag instead of a test for empty text, so that an empty first item still counts: the items
  // "" and "b" give "\nb", while "a", an image and "b" give "a\nb".
  bool first = true;
  bool is_error = false;
  if (result->is_object()) {
    if (auto content = result->find("content"); content != result->end() && content->is_array()) {
      for (const auto& item : *content) {
        if (!item.is_object()) continue;
        auto type = item.find("type");
        auto value = item.find("text");
        if (type == item.end() || *type != "text" || value == item.end() || !value->is_string())
          continue;  // images give no text; other items are skipped
        if (!first) text += '\n';
        text += value->get<std::string>();
        first = false;
      }
    }
    if (auto flag = result->find("isError"); flag != result->end() && flag->is_boolean())
      is_error = flag->get<bool>();
  }
  return ToolResult{.content = {ToolResultText{std::move(text)}}, .is_error = is_error};
}

std::expected<ToolResult, std::string> EngineMcpClient::call_tool(const std::string& server,
                                                                  const std::string& tool,
                                                                  const Json& arguments,
                                                                  std::stop_token stop) const {
  // Held for the whole call: a reconnect waits until running calls end.
  std::shared_lock lock(mutex_);
  auto it = connections_.find(server);
  if (it == connections_.end())
    return std::unexpected(fmt::format("MCP server '{}' not connected", server));
  // The reference stays valid because `connect` needs the exclusive lock to replace the entry.
  Connection& connection = *it->second;

  // The id is a parameter because a POST gets its own response and can use 1 each time, while
  // calls over the pipes need distinct ids to find their answers.
  auto message = [&](int id) {
    Json call = request(id, "tools/call");
    Json params = Json::object();
    params["name"] = tool;
    params["arguments"] = arguments;
    call["params"] = std::move(params);
    return call;
  };

  // These point into the connection's configuration. A null `url` after the checks below means a
  // server run as a child process.
  const std::string* url = nullptr;
  const std::map<std::string, std::string>* headers = nullptr;
  if (const auto* web = std::get_if<EngineMcpHttpConfig>(&connection.config)) {
    url = &web->url;
    headers = &web->headers;
  } else if (const auto* sse = std::get_if<EngineMcpSseConfig>(&connection.config)) {
    url = &sse->url;
    headers = &sse->headers;
  }
  if (url) {
    http::HttpRequest post;
    post.method = "POST";
    post.url = *url + "/call-tool";
    post.headers.push_back({"Content-Type", "application/json"});
    for (const auto& [key, value] : *headers) post.headers.push_back({key, value});
    post.body = tarsk::base::json::compact(message(1));
    post.total_timeout = kMcpAnswerTimeout;
    auto response =
        http::HttpEngine::shared().fetch(std::move(post), http::FetchOptions{.stop = stop});
    if (!response) return std::unexpected(response.error().message);
    auto answer = tarsk::base::json::parse_lenient(response->body);
    if (!answer) return std::unexpected(answer.error().message);
    return mcp_call_result(*answer);
  }

  // Calls to the same child process wait for each other here; calls to different servers run side
  // by side, since the client's lock is only shared.
  std::lock_guard io(connection.io);
  // The number is used up even if the call fails. Should call 3 be cancelled, its late answer is
  // skipped while call 4 waits for its own.
  const int id = connection.next_id++;
  if (auto sent = send_line(connection.child->stdin_fd(), message(id)); !sent)
    return std::unexpected(sent.error());
  auto answer = read_answer(connection, server, id, "tools/call", stop);
  if (!answer) return std::unexpected(answer.error());
  return mcp_call_result(*answer);
}

// `full_name_` is built from the members, as the parameters have been moved from by then; this
// relies on `server_` and `definition_` being declared before it. Server "files" with tool "read"
// gives "mcp__files_read".
McpTool::McpTool(std::string server, McpToolDescriptor definition,
                 std::shared_ptr<const EngineMcpClient> client)
    : server_(std::move(server)),
      definition_(std::move(definition)),
      full_name_("mcp__" + server_ + "_" + definition_.name),
      client_(std::move(client)) {}

// The view refers to the tool's own definition or to a literal, so it is valid for as long as the
// tool exists.
std::string_view McpTool::description() const {
  return definition_.description ? std::string_view(*definition_.description) : "MCP tool";
}

// A schema that is absent and one that cannot be converted both become the empty object schema, so
// the tool stays usable.
Json McpTool::input_schema_value() const {
  if (!definition_.input_schema) return tool_input_schema_to_json(empty_object_schema());
  auto schema = schema_value_to_input_schema(**definition_.input_schema);
  return tool_input_schema_to_json(schema ? *schema : empty_object_schema());
}

// Only a call that got no usable answer becomes a `ToolError`. An error the server reports through
// `isError` comes back as a normal result with `is_error` set. The context's abort token ends the
// wait early.
ToolOutcome McpTool::call(const Json& input, const ToolContext& context) const {
  auto result = client_->call_tool(server_, definition_.name, input, context.abort);
  if (!result) return std::unexpected(ToolError::execution_failed(std::move(result).error()));
  return std::move(*result);
}

}  // namespace cadrel
