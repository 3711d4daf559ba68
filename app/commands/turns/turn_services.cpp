/*
 * Carries out what a reply turn needs beyond its own logic: MCP tool calls, knowledge and memory
 * retrieval, threads for reply tasks and an on-disk journal of replies. The tool and retrieval
 * methods turn failures of the core layer into outcome values or error texts that the turn can
 * report. Store-backed retrieval looks its managed state up on each call, so every call has to
 * cope with that state being gone. The runner and the journal each guard their entries with a
 * mutex; the runner joins threads outside it, while the journal writes its file inside it.
 * Whatever the journal writes, read_reply_journal turns back into stale replies.
 */
#include "app/commands/turns/turn_services.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "app/commands/knowledge/retrieval.hpp"
#include "base/atomic_file.hpp"
#include "base/json/parse.hpp"
#include "base/log.hpp"
#include "core/context_engine/memory_tool.hpp"
#include "core/mcp_client/tool_call.hpp"
#include "providers/registry.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kTurnServicesLogTarget = "tarsk_lib::commands::conversations";
constexpr std::string_view kJournalFile = "streaming-replies.json";

// Gives one error per requested id, knowledge first: two knowledge bases and one namespace make
// three errors. A turn without ids gets an empty list and so reports nothing.
std::vector<RetrievalSourceError> unavailable_errors(const std::vector<std::string>& knowledge,
                                                     const std::vector<std::string>& memory) {
  std::vector<RetrievalSourceError> errors;
  for (const auto& id : knowledge) {
    errors.push_back({"knowledge", id, "Knowledge retrieval is not available in this build yet"});
  }
  for (const auto& id : memory) {
    errors.push_back({"memory", id, "Memory retrieval is not available in this build yet"});
  }
  return errors;
}

}  // namespace

// ---- MCP

core::Result<std::vector<core::ToolDescriptor>> McpToolServers::list_server_tools(
    std::string_view server_id) const {
  return core::list_server_tools(db_, server_id);
}

std::optional<core::McpServer> McpToolServers::find_tool_server(
    std::string_view tool, const std::vector<std::string>& server_ids) const {
  // Only the server is moved out of the found pair. A lookup without a value becomes nullopt, so
  // the caller cannot learn the reason from the result.
  auto found = core::find_tool_server(db_, tool, server_ids);
  if (!found) return std::nullopt;
  return std::move(found->first);
}

ToolCallOutcome McpToolServers::call_mcp_tool(const core::McpServer& server, std::string_view tool,
                                              const Json& arguments,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::stop_token stop) const {
  // The deadline is a point in time, not a duration, so time spent before this call already counts
  // against it.
  core::mcp::WaitLimit limit{deadline, std::move(stop)};
  auto called = core::mcp::call_mcp_tool(*manager_, server, tool, arguments, limit);
  // A tool that answered with an error is still Output, with its text kept and is_error set;
  // Failed is for calls that gave no answer. TimedOut and Cancelled carry no text, so the caller
  // must supply the wording.
  if (called) return {ToolCallOutcome::Kind::Output, std::move(called->text), called->is_error};
  switch (called.error().kind()) {
    case core::mcp::McpFailure::Kind::TimedOut:
      return {ToolCallOutcome::Kind::TimedOut, {}, true};
    case core::mcp::McpFailure::Kind::Cancelled:
      return {ToolCallOutcome::Kind::Cancelled, {}, true};
    case core::mcp::McpFailure::Kind::Error:
      break;
  }
  return {ToolCallOutcome::Kind::Failed, called.error().error().display(), true};
}

// An absent or zero limit falls back to 30 seconds: 120 gives 120 s, 0 gives 30 s. The result is a
// duration, while call_mcp_tool takes a deadline, so it must be added to a steady_clock time
// first.
std::chrono::seconds tool_call_time_limit(const core::McpServer& server) {
  if (server.execute_timeout_secs && *server.execute_timeout_secs > 0) {
    return std::chrono::seconds(*server.execute_timeout_secs);
  }
  return std::chrono::seconds(30);
}

// ---- retrieval

std::expected<MemoryContext, std::string> UnavailableTurnRetrieval::prepare_memory_context(
    const std::vector<std::string>& knowledge_base_ids,
    const std::vector<std::string>& memory_namespace_ids, bool) {
  // Succeeds so that the turn can go on; the ids passed through here are reported as unavailable
  // once run_retrieval receives them.
  MemoryContext context;
  context.knowledge_base_ids = knowledge_base_ids;
  context.memory_namespace_ids = memory_namespace_ids;
  return context;
}

RetrievalContext UnavailableTurnRetrieval::run_retrieval(const RetrievalRequest& request,
                                                         std::stop_token) {
  RetrievalContext context;
  context.errors = unavailable_errors(request.knowledge_base_ids, request.memory_namespace_ids);
  return context;
}

std::expected<std::string, std::string> UnavailableTurnRetrieval::execute_memory_tool(
    const Json&, const MemoryContext&) {
  return std::unexpected(std::string("Memory retrieval is not available in this build yet"));
}

std::expected<MemoryContext, std::string> StoreTurnRetrieval::prepare_memory_context(
    const std::vector<std::string>& knowledge_base_ids,
    const std::vector<std::string>& memory_namespace_ids, bool model_can_call_tools) {
  auto state = states_.get<AppState>();
  if (!state) return std::unexpected(std::string("the program is shutting down"));
  auto prepared = core::prepare_memory_context(state->db, knowledge_base_ids, memory_namespace_ids,
                                               /*include_l1=*/true, model_can_call_tools);
  if (!prepared) return std::unexpected(prepared.error().display());
  return std::move(*prepared);
}

RetrievalContext StoreTurnRetrieval::run_retrieval(const RetrievalRequest& request,
                                                   std::stop_token stop) {
  auto state = states_.get<AppState>();
  auto registry = states_.get<providers::ProviderRegistry>();
  auto builtin = states_.get<BuiltinEmbeddingRunner>();
  // One missing service fails the whole request, even for ids that might not need it. The return
  // type has no failure case, so the reason is repeated for each id.
  if (!state || !registry || !builtin) {
    RetrievalContext context;
    for (const auto& id : request.knowledge_base_ids)
      context.errors.push_back({"knowledge", id, "the program is shutting down"});
    for (const auto& id : request.memory_namespace_ids)
      context.errors.push_back({"memory", id, "the program is shutting down"});
    return context;
  }
  // The app:: qualifier is needed: inside this class the plain name would find the member function
  // and hide the free one.
  return app::run_retrieval(state->db, state->master_key, {*registry, *builtin}, request,
                            std::move(stop));
}

std::expected<std::string, std::string> StoreTurnRetrieval::execute_memory_tool(
    const Json& arguments, const MemoryContext& memory) {
  auto state = states_.get<AppState>();
  if (!state) return std::unexpected(std::string("the program is shutting down"));
  // Must come before the dereference below. The namespaces searched come from the prepared
  // context, not from the call's arguments.
  if (!memory.memory_tool) return std::unexpected(std::string("No memory namespace is bound"));
  auto answer = core::execute_memory_tool(arguments, state->db, memory.memory_tool->namespace_ids);
  if (!answer) return std::unexpected(answer.error().display());
  return std::move(*answer);
}

// ---- reply threads

ReplyTaskRunner::~ReplyTaskRunner() {
  std::list<Entry> entries;
  {
    // The list is swapped out so that joining happens without the mutex; a reply thread that needs
    // the lock could otherwise never finish.
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  // Every thread is asked to stop before the first join, so they wind down together: three replies
  // needing 2 s each take about 2 s, not 6.
  for (auto& entry : entries) entry.thread.request_stop();
  entries.clear();  // joins
}

// Starts the task on its own thread and also collects the threads that have finished since, so a
// finished entry stays listed until the next spawn.
void ReplyTaskRunner::spawn(std::function<void(std::stop_token)> task) {
  std::list<Entry> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->done->load()) {
        // The successor is taken first because after the splice the iterator belongs to the other
        // list.
        auto next = std::next(it);
        finished.splice(finished.end(), entries_, it);
        it = next;
      } else {
        ++it;
      }
    }
    // Shared by the entry and the thread, so neither depends on the other's lifetime.
    auto done = std::make_shared<std::atomic<bool>>(false);
    entries_.push_back(
        Entry{done, std::jthread([task = std::move(task), done](std::stop_token stop) {
                // An exception leaving a thread function would terminate the program; catching it
                // here also lets the flag below be set after a failure.
                try {
                  task(stop);
                } catch (const std::exception& e) {
                  base::log::error(kTurnServicesLogTarget, "Reply task failed: {}", e.what());
                } catch (...) {
                  base::log::error(kTurnServicesLogTarget, "Reply task failed");
                }
                // Set only after the task has returned, so a later join is brief and a task that
                // itself calls spawn never joins its own thread.
                done->store(true);
              })});
  }
  finished.clear();  // joins the finished threads, outside the lock
}

// Unlike the destructor this requests no stop, so a task that ends only when stopped would block
// it forever. Tasks spawned during the wait are not joined.
void ReplyTaskRunner::join_all_for_testing() {
  std::list<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  for (auto& entry : entries) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

// ---- journal

std::filesystem::path reply_journal_path(const std::filesystem::path& home) {
  return home / kJournalFile;
}

ReplyJournal::ReplyJournal(std::filesystem::path home) : path_(reply_journal_path(home)) {}

void ReplyJournal::add(std::string_view message_id, ReplyCount count) {
  std::lock_guard lock(mutex_);
  // Adding an id again replaces its entry and clears an earlier error. The file is written under
  // the same lock, so writes land in the order of the changes.
  ids_.insert_or_assign(std::string(message_id), Entry{count, {}});
  write_locked();
}

void ReplyJournal::keep_failed(std::string_view message_id, ReplyCount count, std::string error) {
  std::lock_guard lock(mutex_);
  // Works without an earlier add. An empty error text leaves the same entry as add would.
  ids_.insert_or_assign(std::string(message_id), Entry{count, std::move(error)});
  write_locked();
}

void ReplyJournal::remove(std::string_view message_id) {
  std::lock_guard lock(mutex_);
  // An unknown id changes nothing, so the file is not rewritten.
  if (ids_.erase(std::string(message_id)) == 0) return;
  write_locked();
}

// The caller must hold mutex_. Counted replies without an error are stored as bare strings and
// others as objects, for example ["a",{"id":"b","uncounted":true}].
void ReplyJournal::write_locked() {
  Json ids = Json::array();
  for (const auto& [id, entry] : ids_) {
    if (entry.count == ReplyCount::counted && entry.error.empty()) {
      ids.push_back(id);
      continue;
    }
    Json item = Json{{"id", id}};
    if (entry.count == ReplyCount::uncounted) item["uncounted"] = true;
    if (!entry.error.empty()) item["error"] = entry.error;
    ids.push_back(std::move(item));
  }
  // A failed write is only logged; the entries stay in memory and the next successful write
  // includes them, since the whole list is written each time.
  if (auto written = base::write_file_atomically(path_, base::json::compact(ids), 0600); !written) {
    base::log::warn(kTurnServicesLogTarget, "Failed to write the streaming reply journal: {}",
                    written.error().message());
  }
}

// A missing file, invalid JSON or a top level that is not an array gives an empty list. A single
// entry of another shape is skipped and the rest are kept.
std::vector<core::StaleReply> read_reply_journal(const std::filesystem::path& home) {
  std::vector<core::StaleReply> ids;
  std::ifstream in(reply_journal_path(home), std::ios::binary);
  if (!in) return ids;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_array()) return ids;
  for (const auto& entry : *parsed) {
    if (entry.is_string()) {
      ids.push_back({entry.get<std::string>(), false, {}});
    } else if (entry.is_object() && entry.contains("id") && entry["id"].is_string()) {
      // The contains check must come first: on a const JSON object, operator[] with a missing key
      // is undefined. Only a JSON true counts, so 1 or "true" reads as counted.
      const bool uncounted = entry.contains("uncounted") && entry["uncounted"] == true;
      std::string error;
      if (entry.contains("error") && entry["error"].is_string()) error = entry["error"];
      ids.push_back({entry["id"].get<std::string>(), uncounted, std::move(error)});
    }
  }
  return ids;
}

}  // namespace tarsk::app
