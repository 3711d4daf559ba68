#pragma once

// The workspace of external-agent chats: projects (folders the agents work
// in), their threads and the deletion of a project with everything under it.
// The messages of a thread and the end of a prompt turn are in
// acp_message_store.hpp.
//
// No operation here trims or checks the text it stores. Sort keys are not
// unique; the list orders fall back to their further keys.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/entity/acp_messages.hpp"
#include "core/entity/acp_projects.hpp"
#include "core/entity/acp_threads.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// The current UTC time as "%Y-%m-%d %H:%M:%S", the form of every timestamp of
// the workspace tables.
std::string now_timestamp_text();

// The interface forms: the columns as snake_case keys in column order, nulls
// written, `is_pinned` and `sort_order` as numbers.
nlohmann::ordered_json acp_project_json(const AcpProjectRow& project);
nlohmann::ordered_json acp_thread_json(const AcpThreadRow& thread);
// A list of threads as one compact JSON array, written without the tree (the
// bytes `compact` gives for the array of `acp_thread_json`).
std::string acp_thread_list_json_text(const std::vector<AcpThreadRow>& threads);

// Every project of every kind, by `sort_order` then `created_at`.
Result<std::vector<AcpProjectRow>> list_acp_projects(base::sqlite::Connection& conn);
// The first "recent_draft" of the list (in its order) that no thread claims.
std::optional<AcpProjectRow> find_unclaimed_recent_draft(std::vector<AcpProjectRow> projects,
                                                         const std::set<std::string>& claimed);
// None when no row has the id.
Result<std::optional<AcpProjectRow>> get_acp_project(base::sqlite::Connection& conn,
                                                     std::string_view id);
// Last in the list (highest `sort_order` + 1, 0 in an empty table); all three
// timestamps now.
Result<AcpProjectRow> create_project_record(base::sqlite::Connection& conn, std::string_view name,
                                            std::string_view root_path, std::string_view kind);

// A project's threads: pinned first, then `sort_order`, then the latest
// `updated_at` first.
Result<std::vector<AcpThreadRow>> list_acp_threads(base::sqlite::Connection& conn,
                                                   std::string_view project_id);
// Every thread of every project in the same order, not grouped.
Result<std::vector<AcpThreadRow>> list_all_acp_threads(base::sqlite::Connection& conn);
Result<std::optional<AcpThreadRow>> get_acp_thread(base::sqlite::Connection& conn,
                                                   std::string_view id);
// First among the project's unpinned threads (lowest unpinned `sort_order`
// - 1, -1 when there is none), "idle", no session. The project is not
// checked.
Result<AcpThreadRow> create_thread_record(base::sqlite::Connection& conn,
                                          std::string_view project_id, std::string_view agent_id,
                                          std::string_view title);
// The thread's agent session id and mode, `updated_at` now; false when no
// row has the id (the thread was deleted meanwhile).
Result<bool> store_acp_thread_session(base::sqlite::Connection& conn, std::string_view thread_id,
                                      std::string_view session_id,
                                      const std::optional<std::string>& mode_id);
// The thread's mode, `updated_at` now; a thread deleted meanwhile changes no
// row and is no error.
Result<void> store_acp_thread_mode(base::sqlite::Connection& conn, std::string_view thread_id,
                                   const std::optional<std::string>& mode_id);
// The `sort_order` a new or copied thread of the project gets.
Result<std::int32_t> next_thread_sort_order(base::sqlite::Connection& conn,
                                            std::string_view project_id);

// The stored files a set of messages refers to: the media URLs of their text
// and their attachments (checked as parse_acp_message_attachments does; the
// first failure is returned).
Result<std::set<std::string>> collect_message_files(const std::vector<AcpMessageRow>& messages);

// Removes the files behind the paths, going on after a failure; the failures
// as Validation "ACP database changes committed, but backing file cleanup
// failed: {path}: {error}, …".
Result<void> cleanup_backing_files(const std::filesystem::path& documents_root,
                                   const std::vector<std::string>& relative_paths);

// The messages, threads and project in one transaction under the stored-file
// lock, the stored files nothing else uses with them; their files are
// removed after the commit. Errors: NotFound "ACP project {id}"; Validation
// "Cannot delete an ACP project while one of its prompts is running"; an
// attachment error of a message; the cleanup failure. The project's folder
// is never touched.
Result<void> delete_acp_project(base::sqlite::Connection& conn, std::string_view id);

// The thread deletion's part inside the caller's transaction (the caller
// holds the stored-file lock): the thread's messages read and their files
// collected, messages and thread deleted, the stored files nothing
// references any more purged; the paths to remove after the commit.
Result<std::vector<std::string>> delete_thread_in_transaction(
    base::sqlite::Connection& conn, std::string_view thread_id,
    const std::filesystem::path& documents_root);

}  // namespace tarsk::core
