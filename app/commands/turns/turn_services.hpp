#pragma once

// What a chat turn reaches beyond the store and the adapters, each behind a
// small interface so that the turn runs whole in tests with scripted
// doubles:
//   ToolServers    the MCP servers a reply may call (bound to the MCP client)
//   TurnRetrieval  memory context, knowledge and memory retrieval, and the
//                  memory tool (bound to one that offers none until the
//                  retrieval engine registers its own)
//   ReplyTaskRunner owns the reply threads: each reply runs on a thread of
//                  its own; the runner joins finished ones as new ones start
//                  and, when it goes, asks every running reply to stop and
//                  joins it.
//   ReplyJournal   the replies streaming right now, in a file of the home
//                  folder, so that start-up recovery marks only those as
//                  interrupted.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/commands/turns/chat_stream_events.hpp"
#include "app/state/app_state.hpp"
#include "app/state/managed_state.hpp"
#include "core/db.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/mcp/mcp_server_repo.hpp"
#include "core/types/chat.hpp"

namespace tarsk::core::mcp {
class StdioClientManager;
}

namespace tarsk::app {

// ---- tool servers

struct ToolCallOutcome {
  enum class Kind { Output, Failed, TimedOut, Cancelled };
  Kind kind = Kind::Output;
  // Output: the tool's text; Failed: the error's display text.
  std::string text;
  bool is_error = false;
};

class ToolServers {
 public:
  virtual ~ToolServers() = default;
  virtual core::Result<std::vector<core::ToolDescriptor>> list_server_tools(
      std::string_view server_id) const = 0;
  // The first enabled server among `server_ids`, in order, offering `tool`.
  virtual std::optional<core::McpServer> find_tool_server(
      std::string_view tool, const std::vector<std::string>& server_ids) const = 0;
  // Runs the tool; gives up at `deadline` (TimedOut) or once `stop` is
  // requested (Cancelled).
  virtual ToolCallOutcome call_mcp_tool(const core::McpServer& server, std::string_view tool,
                                        const nlohmann::ordered_json& arguments,
                                        std::chrono::steady_clock::time_point deadline,
                                        std::stop_token stop) const = 0;
};

// The MCP client: stored and built-in servers, stdio connections kept by the
// manager.
class McpToolServers final : public ToolServers {
 public:
  McpToolServers(core::DbPool db, std::shared_ptr<core::mcp::StdioClientManager> manager)
      : db_(std::move(db)), manager_(std::move(manager)) {}
  core::Result<std::vector<core::ToolDescriptor>> list_server_tools(
      std::string_view server_id) const override;
  std::optional<core::McpServer> find_tool_server(
      std::string_view tool, const std::vector<std::string>& server_ids) const override;
  ToolCallOutcome call_mcp_tool(const core::McpServer& server, std::string_view tool,
                                const nlohmann::ordered_json& arguments,
                                std::chrono::steady_clock::time_point deadline,
                                std::stop_token stop) const override;

 private:
  core::DbPool db_;
  std::shared_ptr<core::mcp::StdioClientManager> manager_;
};

// The limit of one tool call: the server's execute_timeout_secs when it is
// above 0, else 30 s (0 or less would time every call out at once).
std::chrono::seconds tool_call_time_limit(const core::McpServer& server);

// ---- retrieval

using MemoryContext = core::MemoryContext;
using RetrievalRequest = core::RetrievalRequest;

class TurnRetrieval {
 public:
  virtual ~TurnRetrieval() = default;
  virtual std::expected<MemoryContext, std::string> prepare_memory_context(
      const std::vector<std::string>& knowledge_base_ids,
      const std::vector<std::string>& memory_namespace_ids, bool model_can_call_tools) = 0;
  // Must return soon after `stop` is requested (its result is then unused).
  virtual RetrievalContext run_retrieval(const RetrievalRequest& request, std::stop_token stop) = 0;
  virtual std::expected<std::string, std::string> execute_memory_tool(
      const nlohmann::ordered_json& arguments, const MemoryContext& memory) = 0;
};

// No memory block or tool; every requested source answers
// "{Knowledge|Memory} retrieval is not available in this build yet".
class UnavailableTurnRetrieval final : public TurnRetrieval {
 public:
  std::expected<MemoryContext, std::string> prepare_memory_context(
      const std::vector<std::string>& knowledge_base_ids,
      const std::vector<std::string>& memory_namespace_ids, bool model_can_call_tools) override;
  RetrievalContext run_retrieval(const RetrievalRequest& request, std::stop_token stop) override;
  std::expected<std::string, std::string> execute_memory_tool(const nlohmann::ordered_json&,
                                                              const MemoryContext&) override;
};

// The memory context, the retrieval engine and the memory tool over the
// program's store; the adapters and the on-device model are looked up in
// `states` at each call (they are registered after the turn services).
class StoreTurnRetrieval final : public TurnRetrieval {
 public:
  explicit StoreTurnRetrieval(const ManagedState& states) : states_(states) {}
  std::expected<MemoryContext, std::string> prepare_memory_context(
      const std::vector<std::string>& knowledge_base_ids,
      const std::vector<std::string>& memory_namespace_ids, bool model_can_call_tools) override;
  RetrievalContext run_retrieval(const RetrievalRequest& request, std::stop_token stop) override;
  std::expected<std::string, std::string> execute_memory_tool(
      const nlohmann::ordered_json& arguments, const MemoryContext& memory) override;

 private:
  const ManagedState& states_;
};

// The services of a turn, registered once at start-up.
struct TurnServices {
  std::shared_ptr<ToolServers> tools;
  std::shared_ptr<TurnRetrieval> retrieval;
  // The fixed limit of a turn's retrieval (shortened only in tests).
  std::chrono::milliseconds retrieval_time_limit{60000};
};

// ---- reply threads

class ReplyTaskRunner {
 public:
  ReplyTaskRunner() = default;
  ReplyTaskRunner(const ReplyTaskRunner&) = delete;
  ReplyTaskRunner& operator=(const ReplyTaskRunner&) = delete;
  // Requests every running task's stop and joins it.
  ~ReplyTaskRunner();
  // Starts `task` on a thread of its own (its stop token is requested when
  // the runner goes); finished threads are joined first.
  void spawn(std::function<void(std::stop_token)> task);
  // Waits until every task has returned (tests).
  void join_all_for_testing();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::list<Entry> entries_;
};

// ---- journal of streaming replies

// Whether the conversation's message count already includes a streaming
// reply: an agent's reply is counted when its row is made, a chat reply only
// once it has ended.
enum class ReplyCount { counted, uncounted };

// The file holds a JSON array: the id of a counted reply as a string, an
// uncounted one as {"id": ..., "uncounted": true}; a reply whose end could
// not be stored also carries {"error": ...}, the text the next start marks
// it failed with (instead of the note that the program was closed).
class ReplyJournal {
 public:
  // The journal file "streaming-replies.json" in `home`.
  explicit ReplyJournal(std::filesystem::path home);
  void add(std::string_view message_id, ReplyCount count);
  void remove(std::string_view message_id);
  // Keeps a reply whose end could not be stored (a full disk, say) for the
  // next start, with why.
  void keep_failed(std::string_view message_id, ReplyCount count, std::string error);
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Entry {
    ReplyCount count = ReplyCount::uncounted;
    std::string error;
  };
  void write_locked();
  std::filesystem::path path_;
  std::mutex mutex_;
  std::map<std::string, Entry> ids_;
};

// The replies a previous run left in the journal (none when there is no
// file or it does not read).
std::vector<core::StaleReply> read_reply_journal(const std::filesystem::path& home);
std::filesystem::path reply_journal_path(const std::filesystem::path& home);

}  // namespace tarsk::app
