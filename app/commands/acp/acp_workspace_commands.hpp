#pragma once

// The workspace of external-agent chats as the interface sees it:
//
//   acp_list_projects        {}                               → [AcpProject]
//   acp_create_project       {name, rootPath}                 → AcpProject
//   acp_update_project       {projectId, name?, rootPath?}    → AcpProject
//   acp_reorder_projects     {projectIds}                     → null
//   acp_delete_project       {projectId}                      → null
//   acp_ensure_recent_draft  {}                               → AcpProject
//   acp_create_recent_thread {agentId, title?}                → {project, thread}
//   acp_create_thread        {projectId, agentId, title?}     → AcpThread
//   acp_list_threads         {projectId}                      → [AcpThread]
//   acp_list_all_threads     {}                               → [AcpThread]
//   acp_rename_thread        {threadId, title}                → AcpThread
//   acp_toggle_thread_pin    {threadId}                       → AcpThread
//   acp_reorder_threads      {projectId, threadIds}           → null
//   acp_duplicate_thread     {threadId, titleSuffix?}         → AcpThread
//   acp_delete_thread        {threadId}                       → null
//   acp_list_messages        {threadId}                       → [AcpMessageView]
//   acp_git_info             {projectId}                      → GitRepoInfo
//   acp_git_checkout         {projectId, branch}              → GitRepoInfo
//
// Project folders are never deleted. A Recent project gets a fresh folder
// under the agent workspace root; the Recent draft ("New conversation") is
// one made ahead of its first thread, found, made and claimed under
// `recent_draft_lock` only.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acp-client/runtime/acp_runtime.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "base/sqlite/connection.hpp"

namespace tarsk::app {

std::vector<CommandSpec> acp_workspace_commands();

// The process-wide lock of the Recent draft.
std::unique_lock<std::mutex> recent_draft_lock();

// Stores a thread's agent session id and mode (the session's persisted
// mode, else `fallback_mode`, else none) with `updated_at` now. A thread
// deleted meanwhile loses its logical session: "ACP thread `{id}` was
// deleted while its session was being prepared".
std::expected<void, std::string> store_thread_session_state(
    base::sqlite::Connection& conn, const std::string& thread_id,
    const acp::SessionStateSnapshot& state, const std::optional<std::string>& fallback_mode);

// Moves the draft's logical session to the thread (under the map's lock
// only). True when a session is bound to the thread afterwards; a draft
// session that finds the thread already bound is dropped.
bool adopt_draft_session(acp::AcpRuntime& runtime, const std::string& draft_key,
                         const std::string& thread_id);

}  // namespace tarsk::app
