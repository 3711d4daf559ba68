/*
 * Stores and reads the projects and threads of the agent workspace, turns them into JSON and
 * deletes them together with their messages and stored files. List positions are derived from the
 * rows already present: projects are appended at the end, threads are put in front of the unpinned
 * ones. Deletion runs in two stages: inside a transaction the rows go and the paths of files
 * without references are gathered, and after the commit those files are removed from disk. The
 * stored-file lock has to be held across both stages.
 */
#include "core/repo/acp/acp_workspace_store.hpp"

#include <nlohmann/json.hpp>

#include "base/json/writer.hpp"
#include "base/result.hpp"
#include "base/sqlite/statement.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/media_refs.hpp"
#include "core/repo/acp/acp_message_view.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/media/media_references.hpp"
#include "core/storage_paths.hpp"
#include "core/stored_file_lock.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;

// A default-constructed Json is null, so an absent value is written as null rather than left out.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Binds the values by position, so a numbered parameter such as ?1 may occur several times in the
// SQL and still needs a single value.
Result<base::sqlite::Statement> prepare_bound(base::sqlite::Connection& conn,
                                              const std::string& sql,
                                              const std::vector<base::sqlite::Value>& values) {
  auto stmt = TRY(conn.prepare(sql));
  // SQLite counts parameters from 1: values[0] goes to ?1, values[1] to ?2.
  for (std::size_t i = 0; i < values.size(); ++i)
    TRY(stmt.bind(static_cast<int>(i + 1), values[i]));
  return stmt;
}

Result<void> run_bound(base::sqlite::Connection& conn, const std::string& sql,
                       const std::vector<base::sqlite::Value>& values) {
  auto stmt = TRY(prepare_bound(conn, sql, values));
  return stmt.run();
}

// Built once on first use and handed out by reference; the caller copies it into its result.
const CoreError& prompt_running_error() {
  static const CoreError error =
      CoreError::validation("Cannot delete an ACP project while one of its prompts is running");
  return error;
}

}  // namespace

// The resolution is one second, so rows written within the same second carry equal timestamps and
// cannot be ordered by them.
std::string now_timestamp_text() {
  return base::time::format_sqlite_utc(base::time::now_unix_seconds());
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the keys in the output.
Json acp_project_json(const AcpProjectRow& project) {
  Json out = Json::object();
  out["id"] = project.id;
  out["name"] = project.name;
  out["root_path"] = project.root_path;
  out["kind"] = project.kind;
  out["sort_order"] = project.sort_order;
  out["created_at"] = project.created_at;
  out["updated_at"] = project.updated_at;
  out["last_opened_at"] = text_or_null(project.last_opened_at);
  return out;
}

namespace {

// The one list of thread fields for both the tree and the text writer, which keeps the two forms
// identical. Each key must be followed by exactly one value, and moving a pair changes the key
// order readers see.
template <typename Writer>
void write_acp_thread(const AcpThreadRow& thread, Writer& out) {
  out.begin_object();
  out.key("id");
  out.string(thread.id);
  out.key("project_id");
  out.string(thread.project_id);
  out.key("agent_id");
  out.string(thread.agent_id);
  out.key("title");
  out.string(thread.title);
  out.key("acp_session_id");
  base::json::write_string_or_null(out, thread.acp_session_id);
  out.key("runtime_status");
  out.string(thread.runtime_status);
  out.key("mode_id");
  base::json::write_string_or_null(out, thread.mode_id);
  out.key("is_pinned");
  // Written as the stored integer, 0 or 1, not as a JSON boolean.
  out.number_integer(thread.is_pinned);
  out.key("sort_order");
  out.number_integer(thread.sort_order);
  out.key("created_at");
  out.string(thread.created_at);
  out.key("updated_at");
  out.string(thread.updated_at);
  out.end_object();
}

}  // namespace

Json acp_thread_json(const AcpThreadRow& thread) {
  base::json::JsonTreeWriter out;
  write_acp_thread(thread, out);
  return out.take();
}

std::string acp_thread_list_json_text(const std::vector<AcpThreadRow>& threads) {
  // About 250 bytes each.
  std::string buffer;
  // Reserves 256 bytes a thread plus 2 for the brackets, so 10 threads reserve 2562. This is an
  // estimate, not a limit: longer titles just make the string grow.
  buffer.reserve(threads.size() * 256 + 2);
  base::json::JsonTextWriter out(std::move(buffer));
  out.begin_array();
  for (const AcpThreadRow& thread : threads) write_acp_thread(thread, out);
  out.end_array();
  return out.take();
}

Result<std::vector<AcpProjectRow>> list_acp_projects(base::sqlite::Connection& conn) {
  return entity::find<AcpProjectRow>()
      .order_by(entity::col(&AcpProjectRow::sort_order) + " ASC")
      .order_by(entity::col(&AcpProjectRow::created_at) + " ASC")
      .all(conn);
}

// Takes the list by value so that the match can be moved out without touching the caller's rows.
// The claimed set holds project ids.
std::optional<AcpProjectRow> find_unclaimed_recent_draft(std::vector<AcpProjectRow> projects,
                                                         const std::set<std::string>& claimed) {
  for (AcpProjectRow& project : projects) {
    if (project.kind == acp_project_kind::kRecentDraft && !claimed.count(project.id)) {
      // The loop variable is a reference, so without the move the whole row would be copied.
      return std::move(project);
    }
  }
  return std::nullopt;
}

Result<std::optional<AcpProjectRow>> get_acp_project(base::sqlite::Connection& conn,
                                                     std::string_view id) {
  return entity::find_by_id<AcpProjectRow>(conn, std::string(id));
}

// Gaps in the order are not filled: with projects at 1 and 7 the new one gets 8.
Result<AcpProjectRow> create_project_record(base::sqlite::Connection& conn, std::string_view name,
                                            std::string_view root_path, std::string_view kind) {
  // Read once, so that the three timestamps of the row are equal even if the clock ticks
  // meanwhile.
  const std::string now = now_timestamp_text();
  // Descending order makes the first row the one with the highest position; an empty table gives
  // none and the new project starts at 0.
  const auto last = TRY(entity::find<AcpProjectRow>()
                            .order_by(entity::col(&AcpProjectRow::sort_order) + " DESC")
                            .one(conn));
  entity::Active<AcpProjectRow> row;
  row.set(&AcpProjectRow::id, new_uuid())
      .set(&AcpProjectRow::name, std::string(name))
      .set(&AcpProjectRow::root_path, std::string(root_path))
      .set(&AcpProjectRow::kind, std::string(kind))
      .set(&AcpProjectRow::sort_order, last ? last->sort_order + 1 : 0)
      .set(&AcpProjectRow::created_at, now)
      .set(&AcpProjectRow::updated_at, now)
      .set(&AcpProjectRow::last_opened_at, std::optional<std::string>(now));
  return entity::insert(conn, row);
}

namespace {

// The shared base of both thread lists, so that they cannot disagree. Rows equal in all three keys
// have no defined order among themselves.
entity::Select<AcpThreadRow> threads_in_list_order() {
  entity::Select<AcpThreadRow> select = entity::find<AcpThreadRow>();
  select.order_by(entity::col(&AcpThreadRow::is_pinned) + " DESC")
      .order_by(entity::col(&AcpThreadRow::sort_order) + " ASC")
      .order_by(entity::col(&AcpThreadRow::updated_at) + " DESC");
  return select;
}

}  // namespace

Result<std::vector<AcpThreadRow>> list_acp_threads(base::sqlite::Connection& conn,
                                                   std::string_view project_id) {
  return threads_in_list_order()
      .where(entity::col(&AcpThreadRow::project_id) + " = ?", std::string(project_id))
      .all(conn);
}

// Positions are compared across projects, so a thread at -9 in one project comes before a thread
// at -3 in another.
Result<std::vector<AcpThreadRow>> list_all_acp_threads(base::sqlite::Connection& conn) {
  return threads_in_list_order().all(conn);
}

Result<std::optional<AcpThreadRow>> get_acp_thread(base::sqlite::Connection& conn,
                                                   std::string_view id) {
  return entity::find_by_id<AcpThreadRow>(conn, std::string(id));
}

// Counts downwards so that a new thread goes first without renumbering the others: unpinned
// threads at -2 and -1 give -3, and a lowest position of 4 gives 3.
Result<std::int32_t> next_thread_sort_order(base::sqlite::Connection& conn,
                                            std::string_view project_id) {
  // Pinned threads are left out because they are listed ahead of the rest anyway; a pinned one at
  // -50 must not drag new threads to -51.
  const auto first =
      TRY(entity::find<AcpThreadRow>()
              .where(entity::col(&AcpThreadRow::project_id) + " = ?", std::string(project_id))
              .where(entity::col(&AcpThreadRow::is_pinned) + " = 0")
              .order_by(entity::col(&AcpThreadRow::sort_order) + " ASC")
              .one(conn));
  return first ? first->sort_order - 1 : -1;
}

Result<AcpThreadRow> create_thread_record(base::sqlite::Connection& conn,
                                          std::string_view project_id, std::string_view agent_id,
                                          std::string_view title) {
  // Read before the insert, as the new row would otherwise count as one of the existing threads.
  const std::int32_t sort_order = TRY(next_thread_sort_order(conn, project_id));
  const std::string now = now_timestamp_text();
  entity::Active<AcpThreadRow> row;
  row.set(&AcpThreadRow::id, new_uuid())
      .set(&AcpThreadRow::project_id, std::string(project_id))
      .set(&AcpThreadRow::agent_id, std::string(agent_id))
      .set(&AcpThreadRow::title, std::string(title))
      .set(&AcpThreadRow::acp_session_id, std::optional<std::string>())
      .set(&AcpThreadRow::runtime_status, std::string(acp_thread_status::kIdle))
      .set(&AcpThreadRow::mode_id, std::optional<std::string>())
      .set(&AcpThreadRow::is_pinned, std::int32_t{0})
      .set(&AcpThreadRow::sort_order, sort_order)
      .set(&AcpThreadRow::created_at, now)
      .set(&AcpThreadRow::updated_at, now);
  return entity::insert(conn, row);
}

Result<bool> store_acp_thread_session(base::sqlite::Connection& conn, std::string_view thread_id,
                                      std::string_view session_id,
                                      const std::optional<std::string>& mode_id) {
  // An empty mode is bound as NULL and so clears the mode stored before.
  TRY(conn.run(
      "UPDATE acp_threads SET acp_session_id = ?1, mode_id = ?2, updated_at = ?3 WHERE id = ?4",
      std::string(session_id), mode_id, now_timestamp_text(), std::string(thread_id)));
  // This count belongs to the latest statement on the connection, so nothing may run between the
  // update and this line. SQLite counts matched rows, so storing the same values again still gives
  // true.
  return conn.changes() != 0;
}

Result<void> store_acp_thread_mode(base::sqlite::Connection& conn, std::string_view thread_id,
                                   const std::optional<std::string>& mode_id) {
  TRY(conn.run("UPDATE acp_threads SET mode_id = ?1, updated_at = ?2 WHERE id = ?3", mode_id,
               now_timestamp_text(), std::string(thread_id)));
  return {};
}

// Collecting into a set means that a file used by several messages, or both in a text and as an
// attachment, is named once.
Result<std::set<std::string>> collect_message_files(const std::vector<AcpMessageRow>& messages) {
  std::set<std::string> ids;
  for (const AcpMessageRow& message : messages) {
    for (const MediaIdRange& range : extract_stored_media_ids(message.content)) {
      // The range is half open: start 5 and end 8 take the three characters at 5, 6 and 7.
      ids.insert(message.content.substr(range.start, range.end - range.start));
    }
    // One unreadable attachment list ends the whole collection with an error. Deletion relies on
    // this, since it collects before it deletes anything.
    for (const Attachment& attachment :
         TRY(parse_acp_message_attachments(message.id, message.attachments_json))) {
      ids.insert(attachment.id);
    }
  }
  return ids;
}

// Runs when the rows are already gone, so an error here reports leftover files and does not mean
// that the deletion was undone. An empty list succeeds.
Result<void> cleanup_backing_files(const std::filesystem::path& documents_root,
                                   const std::vector<std::string>& relative_paths) {
  std::string failures;
  for (const std::string& path : relative_paths) {
    if (auto removed = delete_stored_file_bytes(documents_root, path); !removed) {
      if (!failures.empty()) failures += ", ";
      failures += path + ": " + removed.error().display();
    }
  }
  if (failures.empty()) return {};
  return std::unexpected(CoreError::validation(
      "ACP database changes committed, but backing file cleanup failed: " + failures));
}

namespace {

// `filter` names the threads in the SQL of their messages and rows
// ("thread_id {filter}", "id {filter}") with `values` bound to it, so a
// project's threads are selected by the database, however many there are.
Result<std::vector<std::string>> delete_threads_where(
    base::sqlite::Connection& conn, const std::string& filter,
    const std::vector<base::sqlite::Value>& values, const std::filesystem::path& documents_root) {
  // The messages are read before they are deleted because their text and attachments are the
  // record of which files they used.
  const auto messages = TRY(entity::detail::query_rows<AcpMessageRow>(
      conn, entity::select_all_sql<AcpMessageRow>() + " WHERE thread_id " + filter, values));
  const std::set<std::string> files = TRY(collect_message_files(messages));
  // Messages must go before threads: for a project the filter is a subquery on acp_threads, which
  // would find nothing once the threads were deleted and leave the messages behind.
  TRY(run_bound(conn, "DELETE FROM acp_messages WHERE thread_id " + filter, values));
  TRY(run_bound(conn, "DELETE FROM acp_threads WHERE id " + filter, values));
  // Purging comes last, so that the rows just deleted no longer count as references. The files
  // themselves are still on disk; the caller removes them.
  return purge_unreferenced_stored_files(conn, files, documents_root);
}

}  // namespace

// Whether the thread exists or has a prompt running is for the caller to check; an id without rows
// simply deletes none.
Result<std::vector<std::string>> delete_thread_in_transaction(
    base::sqlite::Connection& conn, std::string_view thread_id,
    const std::filesystem::path& documents_root) {
  return delete_threads_where(conn, "= ?1", {base::sqlite::Value(std::string(thread_id))},
                              documents_root);
}

namespace {

// Checks first and deletes afterwards, leaving the rollback to the caller on any error. Returns
// the paths to remove after the commit, an empty list for a project without threads.
Result<std::vector<std::string>> delete_project_in_transaction(
    base::sqlite::Connection& conn, const std::string& id,
    const std::filesystem::path& documents_root) {
  if (!TRY(get_acp_project(conn, id))) {
    return std::unexpected(CoreError::not_found("ACP project " + id));
  }
  const std::vector<base::sqlite::Value> project_value{base::sqlite::Value(id)};
  // Serves both as part of the check below and as the filter of the deletion, so both cover the
  // same threads.
  const std::string of_project = "IN (SELECT id FROM acp_threads WHERE project_id = ?1)";
  bool any_thread = false;
  bool busy = false;
  {
    // One query answers all three questions. A reply may still stream while its thread is not
    // marked running, or the reverse, and either one blocks the deletion. The enclosing block ends
    // the statement before the deletes start.
    auto stmt = TRY(prepare_bound(
        conn,
        "SELECT EXISTS (SELECT 1 FROM acp_threads WHERE project_id = ?1) AS any_thread, "
        "EXISTS (SELECT 1 FROM acp_messages WHERE role = 'assistant' AND status = 'streaming' AND "
        "thread_id " +
            of_project +
            ") AS streaming, "
            "EXISTS (SELECT 1 FROM acp_threads WHERE project_id = ?1 AND runtime_status = "
            "'running') "
            "AS running",
        project_value));
    // A SELECT of EXISTS expressions yields exactly one row, each value 0 or 1, so one step is
    // enough.
    TRY(stmt.step());
    any_thread = TRY(stmt.get_int64("any_thread")) != 0;
    busy = TRY(stmt.get_int64("streaming")) != 0 || TRY(stmt.get_int64("running")) != 0;
  }
  std::vector<std::string> paths;
  if (any_thread) {
    if (busy) return std::unexpected(prompt_running_error());
    paths = TRY(delete_threads_where(conn, of_project, project_value, documents_root));
  }
  // The project row goes last, after the threads that name it.
  TRY(conn.run("DELETE FROM acp_projects WHERE id = ?1", id));
  return paths;
}

}  // namespace

Result<void> delete_acp_project(base::sqlite::Connection& conn, std::string_view id_text) {
  const std::string id(id_text);
  // Resolved before the lock and the transaction, so a failure here has nothing to undo.
  const auto root = TRY(documents_root());
  // Declared before the transaction and held until the function returns. It therefore covers the
  // file removal too, during which another holder could otherwise start using a file about to
  // disappear.
  const auto lock = acquire_stored_file_lock();
  // An immediate transaction takes SQLite's write lock at once, so no other connection can start a
  // prompt between the check and the deletes.
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  auto paths = delete_project_in_transaction(conn, id, root);
  if (!paths) return std::unexpected(rollback_with_error(paths.error(), tx.rollback()));
  // Files are touched only after this succeeds, because a rollback can restore rows but not bytes
  // removed from disk.
  TRY(tx.commit());
  return cleanup_backing_files(root, *paths);
}

}  // namespace tarsk::core
