/*
 * Answers the interface's commands on ACP projects, threads, messages and git state, turning
 * arguments into repository calls and rows into JSON. A handler reads its arguments before it
 * acquires a connection, and TRY hands the first error back to the caller. Live agent sessions are
 * kept apart from the rows, in the runtime's map: a session prepared for a draft sits under a
 * draft key until adopt_draft_session moves it to the new thread's id. Deleting goes the other way
 * round, sessions first, then rows, then files. Recent drafts are guarded by recent_draft_lock and
 * message files by the stored-file lock; the table at the end binds handlers to command names.
 */
#include "app/commands/acp/acp_workspace_commands.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <system_error>

#include "acp-client/config/agents_file.hpp"
#include "acp-client/registry/registry_file.hpp"
#include "acp-client/runtime/launch_options.hpp"
#include "acp-client/runtime/pending_interactions.hpp"
#include "app/commands/acp/acp_git.hpp"
#include "app/state/app_state.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/path_vars.hpp"
#include "core/repo/acp/acp_message_store.hpp"
#include "core/repo/acp/acp_message_view.hpp"
#include "core/repo/acp/acp_workspace_store.hpp"
#include "core/repo/agent/agent_workspace.hpp"
#include "core/repo/agent_session_recovery.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "core/storage_paths.hpp"
#include "core/stored_file_lock.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;
using core::AcpProjectRow;
using core::AcpThreadRow;
namespace fs = std::filesystem;
namespace entity = core::entity;

// The body in one BEGIN IMMEDIATE transaction: committed when it succeeds,
// rolled back (and a rollback failure added to its error) when it fails.
template <typename Body>
auto in_transaction(base::sqlite::Connection& conn, Body&& body) -> decltype(body()) {
  // An immediate transaction takes SQLite's write lock at the start, so what the body reads cannot
  // be changed by another connection before the body writes.
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  auto out = body();
  if (!out) return std::unexpected(core::rollback_with_error(out.error(), tx.rollback()));
  // When the commit fails, its error is returned in place of the body's value, so the caller does
  // not report rows that were not kept.
  TRY(tx.commit());
  return out;
}

// Stands in for a missing or blank title, and is the name of a fresh draft project.
constexpr std::string_view kNewConversation = "New conversation";
// Stored with messages that were still streaming when no session is left to finish them.
constexpr std::string_view kInterrupted = "The previous Agent turn was interrupted";

CommandError workspace_error(std::string text) { return CommandError(std::move(text)); }

std::string io_text(const std::error_code& ec) { return core::CoreError(ec).message(); }

// White space is judged by Unicode rules, and an empty text counts as blank.
bool is_blank(std::string_view text) { return base::unicode::trim_white_space(text).empty(); }

// Starts as an array so that no rows give [] and not null; the repository's order is kept.
Json project_list(const std::vector<AcpProjectRow>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(core::acp_project_json(row));
  return out;
}

Json thread_list(const std::vector<AcpThreadRow>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(core::acp_thread_json(row));
  return out;
}

std::expected<void, std::string> require_folder(const std::string& path) {
  std::error_code ec;
  // The form with an error code does not throw. A missing path, a plain file and a path that
  // cannot be examined all get the same answer.
  if (!fs::is_directory(path, ec)) return std::unexpected("path is not a directory: " + path);
  return {};
}

// The enabled, usable configured agent with the id, before any lock.
std::expected<void, std::string> require_usable_agent(const std::string& agent_id) {
  // An unreadable agents file is reported with its own error. An unknown id, a disabled agent and
  // an unusable one all end in the same "is not enabled" text.
  auto file = acp::read_agents_file();
  if (!file) return std::unexpected(file.error());
  for (const auto& agent : file->agents) {
    if (agent.id == agent_id && acp::agent_is_usable(agent)) return {};
  }
  return std::unexpected("agent `" + agent_id + "` is not enabled");
}

core::Result<core::AppSettings> workspace_settings(const AppState& state) {
  auto settings = TRY(core::load_settings(state.db));
  if (settings.agent_workspace_root) {
    // Expanded in this copy only, for making folders; nothing here writes the settings back.
    settings.agent_workspace_root = core::expand_path_vars(*settings.agent_workspace_root);
  }
  return settings;
}

// The project row first, its folder last; the row goes again when the
// folder cannot be made.
std::expected<AcpProjectRow, std::string> create_recent_project(base::sqlite::Connection& conn,
                                                                std::string_view name,
                                                                const core::AppSettings& settings,
                                                                bool draft) {
  // A new uuid and the current time settle the path, so two conversations with the same name do
  // not share a folder.
  const fs::path path =
      core::create_agent_workspace_dir(settings, core::new_uuid(), base::time::now_unix_seconds());
  const std::string text = path.string();
  // The path goes into a text column and into JSON, both of which need valid UTF-8. Checking
  // before the insert means there is nothing to undo on refusal.
  if (!base::unicode::validate_utf8(text)) {
    return std::unexpected(std::string("invalid ACP workspace path encoding"));
  }
  // The kind decides the project's later life: a draft waits to be claimed by its first thread, a
  // Recent project gets its thread from the caller.
  auto project = core::create_project_record(
      conn, name, text,
      draft ? core::acp_project_kind::kRecentDraft : core::acp_project_kind::kRecent);
  if (!project) return std::unexpected(project.error().display());
  std::error_code ec;
  // An existing folder is no error here, so only a real failure to make it leads to the undo
  // below.
  fs::create_directories(path, ec);
  if (ec) {
    std::string error = "failed to create ACP workspace: " + io_text(ec);
    // If the row cannot be removed either, both errors go into one text and the row stays.
    if (auto undone = core::delete_acp_project(conn, project->id); !undone) {
      error += "; rollback failed: " + undone.error().display();
    }
    return std::unexpected(std::move(error));
  }
  return std::move(*project);
}

CommandResult acp_list_projects(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto conn = TRY(state->db.acquire());
  return project_list(TRY(core::list_acp_projects(*conn)));
}

CommandResult acp_create_project(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string name = TRY(ctx.string("name"));
  const std::string root_path = TRY(ctx.string("rootPath"));
  // The folder must exist already; unlike the Recent commands, this one does not make it. The
  // check comes before a connection is taken.
  if (auto folder = require_folder(root_path); !folder)
    return std::unexpected(workspace_error(folder.error()));
  auto conn = TRY(state->db.acquire());
  return core::acp_project_json(
      TRY(core::create_project_record(*conn, name, root_path, core::acp_project_kind::kProject)));
}

CommandResult acp_update_project(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("projectId"));
  const auto name = TRY(ctx.optional_string("name"));
  const auto root_path = TRY(ctx.optional_string("rootPath"));
  // A new root is checked before any row is read, so a bad path changes nothing, not even the name
  // sent with it.
  if (root_path) {
    if (auto folder = require_folder(*root_path); !folder)
      return std::unexpected(workspace_error(folder.error()));
  }
  auto conn = TRY(state->db.acquire());
  auto project = TRY(core::get_acp_project(*conn, id));
  if (!project) return std::unexpected(workspace_error("project not found"));
  // Starts from the row as read and sets only what changes; a name that is absent or blank keeps
  // the stored value.
  auto row = entity::Active<AcpProjectRow>::unchanged(*project);
  row.set(&AcpProjectRow::id, project->id);
  if (name && !is_blank(*name)) {
    row.set(&AcpProjectRow::name, std::string(base::unicode::trim_white_space(*name)));
  }
  if (root_path && !is_blank(*root_path)) {
    row.set(&AcpProjectRow::root_path, std::string(base::unicode::trim_white_space(*root_path)));
  }
  // Moves forward even when neither name nor path was given.
  row.set(&AcpProjectRow::updated_at, core::now_timestamp_text());
  return core::acp_project_json(TRY(entity::update(*conn, row)));
}

CommandResult acp_reorder_projects(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const auto ids = TRY(ctx.string_list("projectIds"));
  auto conn = TRY(state->db.acquire());
  // Positions follow the places in the given list. For the ids a, gone, c, where "gone" has no
  // row, a gets 0 and c gets 2.
  std::int32_t position = 0;
  for (const std::string& id : ids) {
    auto project = TRY(core::get_acp_project(*conn, id));
    if (project) {
      auto row = entity::Active<AcpProjectRow>::unchanged(*project);
      row.set(&AcpProjectRow::id, project->id)
          .set(&AcpProjectRow::sort_order, position)
          .set(&AcpProjectRow::updated_at, core::now_timestamp_text());
      TRY(entity::update(*conn, row));
    }
    // Counted for unknown ids too: the gap does no harm to the order, since the positions still
    // rise along the list.
    ++position;
  }
  return Json();
}

// Closes the threads' logical sessions in order; the first refusal stops.
std::expected<void, std::string> close_thread_sessions(const std::vector<std::string>& thread_ids) {
  auto runtime = acp::acp_runtime();
  for (const std::string& id : thread_ids) {
    // Sessions closed before a refusal stay closed; the caller learns only which thread refused
    // and why.
    if (auto closed = acp::close_logical_session(*runtime, id); !closed) {
      return std::unexpected("failed to close ACP thread `" + id + "`: " + closed.error().text);
    }
  }
  return {};
}

CommandResult acp_delete_project(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("projectId"));
  auto conn = TRY(state->db.acquire());
  std::vector<std::string> thread_ids;
  for (const auto& thread : TRY(core::list_acp_threads(*conn, id))) thread_ids.push_back(thread.id);
  // Sessions go before the rows. When one cannot be closed, the project and its threads are still
  // there and the command can be repeated.
  if (auto closed = close_thread_sessions(thread_ids); !closed) {
    return std::unexpected(workspace_error(closed.error()));
  }
  TRY(core::delete_acp_project(*conn, id));
  return Json();
}

std::expected<std::set<std::string>, core::CoreError> claimed_projects(
    base::sqlite::Connection& conn) {
  // A set, because a project with several threads must count as claimed once.
  std::set<std::string> claimed;
  for (const auto& thread : TRY(core::list_all_acp_threads(conn)))
    claimed.insert(thread.project_id);
  return claimed;
}

CommandResult acp_ensure_recent_draft(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // Held over both the search and the creation. Otherwise two calls at the same moment could each
  // find no draft and each make one.
  const auto lock = recent_draft_lock();
  auto conn = TRY(state->db.acquire());
  const auto claimed = TRY(claimed_projects(*conn));
  auto draft = core::find_unclaimed_recent_draft(TRY(core::list_acp_projects(*conn)), claimed);
  // A draft that no thread claims is handed out again, so repeated calls do not pile up empty
  // projects.
  if (draft) {
    std::error_code ec;
    // The folder may have been removed since the draft was made, so it is made again; nothing
    // happens when it still exists.
    fs::create_directories(draft->root_path, ec);
    if (ec)
      return std::unexpected(
          workspace_error("failed to restore ACP draft workspace: " + io_text(ec)));
    return core::acp_project_json(*draft);
  }
  // Settings are needed only for a new folder, so they are loaded once it is clear that no draft
  // can be reused.
  const auto settings = TRY(workspace_settings(*state));
  auto created = create_recent_project(*conn, kNewConversation, settings, true);
  if (!created) return std::unexpected(workspace_error(created.error()));
  return core::acp_project_json(*created);
}

CommandResult acp_create_recent_thread(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string agent_id = TRY(ctx.string("agentId"));
  const auto title = TRY(ctx.optional_string("title"));
  // Comes before anything is written, so a refused agent leaves no project or folder behind.
  if (auto usable = require_usable_agent(agent_id); !usable) {
    return std::unexpected(workspace_error(usable.error()));
  }
  const auto lock = recent_draft_lock();
  const auto settings = TRY(workspace_settings(*state));
  // One name serves both the project and the thread. A title that is not blank is taken as given,
  // outer spaces included.
  const std::string name = title && !is_blank(*title) ? *title : std::string(kNewConversation);
  auto conn = TRY(state->db.acquire());
  // Made as a plain Recent project and not as a draft, because its thread follows at once and
  // acp_ensure_recent_draft must not offer it.
  auto project = create_recent_project(*conn, name, settings, false);
  if (!project) return std::unexpected(workspace_error(project.error()));
  auto thread = core::create_thread_record(*conn, project->id, agent_id, name);
  if (!thread) {
    std::string error = thread.error().display();
    // The undo runs backwards: first the project row, then the folder. If the row cannot be
    // deleted, the folder is left, since the row still points at it.
    if (auto undone = core::delete_acp_project(*conn, project->id); !undone) {
      return std::unexpected(workspace_error(
          error + "; failed to roll back ACP Recent project: " + undone.error().display()));
    }
    std::error_code ec;
    fs::remove(project->root_path, ec);  // only an empty folder goes
    // A folder that already holds files is kept and is not an error; the caller then gets just the
    // reason why the thread could not be made.
    if (ec && ec != std::errc::directory_not_empty) {
      return std::unexpected(
          workspace_error(error + "; failed to remove empty ACP workspace: " + io_text(ec)));
    }
    return std::unexpected(workspace_error(std::move(error)));
  }
  Json out = Json::object();
  out["project"] = core::acp_project_json(*project);
  out["thread"] = core::acp_thread_json(*thread);
  return out;
}

// Claims the Recent draft for its first thread, in one transaction.
core::Result<AcpThreadRow> claim_in_transaction(base::sqlite::Connection& conn,
                                                const std::string& project_id,
                                                const std::string& agent_id,
                                                const std::string& title,
                                                const std::optional<std::string>& session_id,
                                                const std::optional<std::string>& mode_id) {
  // The project is read again inside the transaction. The caller saw it earlier and then waited
  // for the lock and the draft's process, during which another call may have claimed or deleted
  // it.
  auto project = TRY(core::get_acp_project(conn, project_id));
  if (!project) return std::unexpected(core::CoreError::not_found("ACP project " + project_id));
  if (project->kind != core::acp_project_kind::kRecentDraft) {
    return std::unexpected(core::CoreError::validation("ACP project " + project_id +
                                                       " is no longer an unclaimed Recent draft"));
  }
  // Checked besides the kind, so a project that is marked as a draft but has a thread is refused
  // too.
  if (!TRY(core::list_acp_threads(conn, project_id)).empty()) {
    return std::unexpected(
        core::CoreError::validation("ACP Recent draft " + project_id + " already owns a thread"));
  }
  // One time for the project and the thread, so the claim reads as a single moment.
  const std::string now = core::now_timestamp_text();
  auto claimed = entity::Active<AcpProjectRow>::unchanged(*project);
  // Changing the kind is the claim itself: from here on the project no longer passes the check
  // above. It also takes the thread's title as its name.
  claimed.set(&AcpProjectRow::id, project->id)
      .set(&AcpProjectRow::kind, std::string(core::acp_project_kind::kRecent))
      .set(&AcpProjectRow::name, title)
      .set(&AcpProjectRow::updated_at, now);
  TRY(entity::update(conn, claimed));
  // The session id and mode come from the draft's process and stay empty when there was none. The
  // sort order -1 lies below the positions from 0 up that acp_reorder_threads writes.
  entity::Active<AcpThreadRow> row;
  row.set(&AcpThreadRow::id, core::new_uuid())
      .set(&AcpThreadRow::project_id, project_id)
      .set(&AcpThreadRow::agent_id, agent_id)
      .set(&AcpThreadRow::title, title)
      .set(&AcpThreadRow::acp_session_id, session_id)
      .set(&AcpThreadRow::runtime_status, std::string(core::acp_thread_status::kIdle))
      .set(&AcpThreadRow::mode_id, mode_id)
      .set(&AcpThreadRow::is_pinned, std::int32_t{0})
      .set(&AcpThreadRow::sort_order, std::int32_t{-1})
      .set(&AcpThreadRow::created_at, now)
      .set(&AcpThreadRow::updated_at, now);
  return entity::insert(conn, row);
}

// Makes a thread in one of two ways: in an ordinary project, which takes any number of them, or by
// claiming a Recent draft, which takes one. Afterwards a session prepared under the draft key is
// handed to the new thread, and its id and mode reach the row either with the claim or in a second
// step.
CommandResult acp_create_thread(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string project_id = TRY(ctx.string("projectId"));
  const std::string agent_id = TRY(ctx.string("agentId"));
  const auto given_title = TRY(ctx.optional_string("title"));
  if (auto usable = require_usable_agent(agent_id); !usable) {
    return std::unexpected(workspace_error(usable.error()));
  }
  const std::string title =
      given_title && !is_blank(*given_title) ? *given_title : std::string(kNewConversation);
  auto conn = TRY(state->db.acquire());
  auto project = TRY(core::get_acp_project(*conn, project_id));
  if (!project) return std::unexpected(workspace_error("project not found"));
  auto runtime = acp::acp_runtime();
  // A session prepared before the thread exists can only be filed under project and agent; this is
  // the key it is looked up by.
  const std::string draft_key = acp::draft_session_key(project_id, agent_id);

  AcpThreadRow thread;
  bool carries_draft_session = false;
  if (project->kind == core::acp_project_kind::kProject) {
    thread = TRY(core::create_thread_record(*conn, project_id, agent_id, title));
  } else if (project->kind == core::acp_project_kind::kRecentDraft) {
    // Covers the wait and the claim, so acp_ensure_recent_draft cannot hand out this draft in the
    // meantime.
    const auto lock = recent_draft_lock();
    // Waits until a draft process that is still starting is usable. A failure refuses the thread,
    // while an empty result means that no session was prepared, and the claim goes on without one.
    auto draft = acp::await_process_ready(*runtime, draft_key);
    if (!draft) {
      return std::unexpected(
          workspace_error("failed to inspect ACP Recent draft: " + draft.error().text));
    }
    std::optional<std::string> session_id;
    std::optional<std::string> mode_id;
    if (*draft) {
      session_id = (*draft)->session_id;
      mode_id = acp::persisted_config_mode(**draft);
      // The row is inserted with session id and mode already in it, so the storing step further
      // down is not needed.
      carries_draft_session = true;
    }
    // The project's change of kind and the new thread stand or fall together; a project claimed
    // without a thread would be lost as a draft.
    thread = TRY(in_transaction(*conn, [&] {
      return claim_in_transaction(*conn, project_id, agent_id, title, session_id, mode_id);
    }));
  } else {
    return std::unexpected(
        workspace_error("ACP project `" + project_id + "` cannot accept another thread"));
  }

  // Two cases end here: no session was found for the thread, or the claim has already stored it.
  // What goes on is a thread in an ordinary project that now owns a session its row does not know.
  if (!adopt_draft_session(*runtime, draft_key, thread.id) || carries_draft_session) {
    return core::acp_thread_json(thread);
  }
  auto adopted = acp::await_process_ready(*runtime, thread.id);
  if (!adopted) {
    return std::unexpected(
        workspace_error("failed to inspect adopted ACP draft: " + adopted.error().text));
  }
  // The session was moved a moment ago, so an empty result means it went away in between; there is
  // no state to store then.
  if (!*adopted)
    return std::unexpected(workspace_error("adopted ACP draft disappeared before persistence"));
  // There is no fallback mode to give, as the new row has none of its own.
  if (auto stored = store_thread_session_state(*conn, thread.id, **adopted, std::nullopt);
      !stored) {
    return std::unexpected(workspace_error(stored.error()));
  }
  // The row in hand dates from before the session was stored, so it is read again to answer with
  // the session id and mode.
  auto reread = TRY(core::get_acp_thread(*conn, thread.id));
  if (!reread) return std::unexpected(workspace_error("newly created ACP thread disappeared"));
  return core::acp_thread_json(*reread);
}

CommandResult acp_list_threads(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string project_id = TRY(ctx.string("projectId"));
  auto conn = TRY(state->db.acquire());
  // The project was opened: failures of the stamp are ignored.
  if (auto project = core::get_acp_project(*conn, project_id); project && *project) {
    // One time for both columns. Listing a project's threads therefore also moves its updated_at,
    // and only when the project exists.
    const std::string now = core::now_timestamp_text();
    auto row = entity::Active<AcpProjectRow>::unchanged(**project);
    row.set(&AcpProjectRow::id, (*project)->id)
        .set(&AcpProjectRow::last_opened_at, std::optional<std::string>(now))
        .set(&AcpProjectRow::updated_at, now);
    (void)entity::update(*conn, row);
  }
  return thread_list(TRY(core::list_acp_threads(*conn, project_id)));
}

CommandResult acp_list_all_threads(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto conn = TRY(state->db.acquire());
  // Ten thousand threads make 2.4 MB: written as text, without a tree.
  return CommandOutput::json_text(
      core::acp_thread_list_json_text(TRY(core::list_all_acp_threads(*conn))));
}

core::Result<AcpThreadRow> load_thread(base::sqlite::Connection& conn, const std::string& id) {
  auto thread = TRY(core::get_acp_thread(conn, id));
  // The text is also a key: thread_error compares against exactly this error, so the two must be
  // changed together.
  if (!thread) return std::unexpected(core::CoreError::validation("thread not found"));
  return std::move(*thread);
}

// "thread not found" as the bare text the interface expects.
CommandError thread_error(const core::CoreError& error) {
  // Only the missing thread is turned into bare text; other errors, such as one from the database,
  // keep the form that CommandError gives them.
  if (error == core::CoreError::validation("thread not found"))
    return workspace_error("thread not found");
  return CommandError(error);
}

CommandResult acp_rename_thread(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("threadId"));
  const std::string title = TRY(ctx.string("title"));
  auto conn = TRY(state->db.acquire());
  auto thread = load_thread(*conn, id);
  if (!thread) return std::unexpected(thread_error(thread.error()));
  const std::string_view trimmed = base::unicode::trim_white_space(title);
  // A blank title is no error: the thread is answered as it stands, and updated_at does not move.
  if (trimmed.empty()) return core::acp_thread_json(*thread);
  auto row = entity::Active<AcpThreadRow>::unchanged(*thread);
  row.set(&AcpThreadRow::id, thread->id)
      .set(&AcpThreadRow::title, std::string(trimmed))
      .set(&AcpThreadRow::updated_at, core::now_timestamp_text());
  return core::acp_thread_json(TRY(entity::update(*conn, row)));
}

CommandResult acp_toggle_thread_pin(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("threadId"));
  auto conn = TRY(state->db.acquire());
  auto thread = load_thread(*conn, id);
  if (!thread) return std::unexpected(thread_error(thread.error()));
  auto row = entity::Active<AcpThreadRow>::unchanged(*thread);
  // Flips the value just read: 0 becomes 1 and anything else becomes 0.
  row.set(&AcpThreadRow::id, thread->id)
      .set(&AcpThreadRow::is_pinned, std::int32_t{thread->is_pinned == 0 ? 1 : 0})
      .set(&AcpThreadRow::updated_at, core::now_timestamp_text());
  return core::acp_thread_json(TRY(entity::update(*conn, row)));
}

CommandResult acp_reorder_threads(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string project_id = TRY(ctx.string("projectId"));
  const auto ids = TRY(ctx.string_list("threadIds"));
  auto conn = TRY(state->db.acquire());
  // All threads moved by one call get the same time.
  const std::string now = core::now_timestamp_text();
  std::int32_t position = 0;
  for (const std::string& id : ids) {
    auto thread = TRY(core::get_acp_thread(*conn, id));
    // A thread of another project is left alone but still uses up a position: for a, foreign, c
    // the written positions are 0 and 2.
    if (thread && thread->project_id == project_id) {
      auto row = entity::Active<AcpThreadRow>::unchanged(*thread);
      row.set(&AcpThreadRow::id, thread->id)
          .set(&AcpThreadRow::sort_order, position)
          .set(&AcpThreadRow::updated_at, now);
      TRY(entity::update(*conn, row));
    }
    ++position;
  }
  return Json();
}

core::Result<std::optional<AcpThreadRow>> duplicate_in_transaction(base::sqlite::Connection& conn,
                                                                   const std::string& id,
                                                                   const std::string& suffix) {
  auto source = TRY(core::get_acp_thread(conn, id));
  // A missing source is an empty result and not an error, so the transaction commits with nothing
  // changed and the caller words the answer.
  if (!source) return std::optional<AcpThreadRow>();
  const auto messages = TRY(core::list_thread_messages(conn, id));
  // Called for its check alone. The result is dropped, but an error ends the copy before any row
  // is written.
  TRY(core::collect_message_files(messages));
  const std::string now = core::now_timestamp_text();
  entity::Active<AcpThreadRow> row;
  // The copy starts idle, unpinned and without a session id, since two threads must not drive the
  // same agent session. Project, agent and mode are taken over.
  row.set(&AcpThreadRow::id, core::new_uuid())
      .set(&AcpThreadRow::project_id, source->project_id)
      .set(&AcpThreadRow::agent_id, source->agent_id)
      .set(&AcpThreadRow::title, source->title + suffix)
      .set(&AcpThreadRow::acp_session_id, std::optional<std::string>())
      .set(&AcpThreadRow::runtime_status, std::string(core::acp_thread_status::kIdle))
      .set(&AcpThreadRow::mode_id, source->mode_id)
      .set(&AcpThreadRow::is_pinned, std::int32_t{0})
      .set(&AcpThreadRow::sort_order, TRY(core::next_thread_sort_order(conn, source->project_id)))
      .set(&AcpThreadRow::created_at, now)
      .set(&AcpThreadRow::updated_at, now);
  auto copy = TRY(entity::insert(conn, row));
  for (const auto& message : messages) {
    auto copied = entity::Active<core::AcpMessageRow>::unchanged(message);
    // Marks every column for the insert, as the row was loaded as unchanged. The two values set
    // next give the copy its own id and tie it to the new thread; the rest stays as in the source.
    copied.set_all();
    copied.set(&core::AcpMessageRow::id, core::new_uuid())
        .set(&core::AcpMessageRow::thread_id, copy.id);
    TRY(entity::insert(conn, copied));
  }
  return std::optional<AcpThreadRow>(std::move(copy));
}

CommandResult acp_duplicate_thread(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("threadId"));
  // The default applies only when no suffix was sent; an empty one is respected and gives the same
  // title.
  const std::string suffix = TRY(ctx.optional_string("titleSuffix")).value_or(" (copy)");
  auto conn = TRY(state->db.acquire());
  // The copied messages refer to the same stored files. acp_delete_thread holds this lock as well,
  // so it cannot remove those files between the reading of the source and the insert of the copy.
  const auto lock = core::acquire_stored_file_lock();
  const auto copy =
      TRY(in_transaction(*conn, [&] { return duplicate_in_transaction(*conn, id, suffix); }));
  if (!copy) return std::unexpected(workspace_error("thread not found"));
  return core::acp_thread_json(*copy);
}

core::Result<std::vector<std::string>> delete_thread_in_transaction(base::sqlite::Connection& conn,
                                                                    const std::string& id,
                                                                    const fs::path& root) {
  auto thread = TRY(core::get_acp_thread(conn, id));
  if (!thread) return std::unexpected(core::CoreError::not_found("ACP thread " + id));
  // Either sign is enough: the thread's status or an assistant message still streaming. Checked
  // inside the transaction, so the answer still holds when the rows are deleted.
  if (thread->runtime_status == core::acp_thread_status::kRunning ||
      TRY(core::has_streaming_assistant_message(conn, id))) {
    return std::unexpected(
        core::CoreError::validation("Cannot delete an ACP thread while its prompt is running"));
  }
  // The core:: prefix matters, because without it the call would find this very function and
  // recurse. The result lists the files whose removal is due once the commit is done.
  return core::delete_thread_in_transaction(conn, id, root);
}

CommandResult acp_delete_thread(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("threadId"));
  auto conn = TRY(state->db.acquire());
  // Read before the delete, because afterwards no thread row is left to lead to the project.
  std::optional<AcpProjectRow> project;
  if (auto thread = TRY(core::get_acp_thread(*conn, id))) {
    project = TRY(core::get_acp_project(*conn, thread->project_id));
  }
  // The agent session ends first; if it refuses, rows and files are untouched.
  if (auto closed = close_thread_sessions({id}); !closed)
    return std::unexpected(workspace_error(closed.error()));
  const fs::path root = TRY(core::documents_root());
  {
    // Covers both the rows and the files, so a copy being made at the same time sees the thread
    // complete or not at all. The block ends before the project check, which needs no lock.
    const auto lock = core::acquire_stored_file_lock();
    const auto paths =
        TRY(in_transaction(*conn, [&] { return delete_thread_in_transaction(*conn, id, root); }));
    // Files go after the commit: had the transaction been rolled back, the messages would still
    // need them.
    TRY(core::cleanup_backing_files(root, paths));
  }
  // A Recent project lives as long as its thread.
  if (project && project->kind == core::acp_project_kind::kRecent &&
      TRY(core::list_acp_threads(*conn, project->id)).empty()) {
    // Reached only for a Recent project whose last thread has just gone; ordinary projects stay
    // even when empty.
    TRY(core::delete_acp_project(*conn, project->id));
  }
  return Json();
}

CommandResult acp_list_messages(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("threadId"));
  auto conn = TRY(state->db.acquire());
  std::vector<core::AcpMessageRow> rows;
  {
    // Under the lock the prompt takes to store a turn: a turn that starts
    // after the session check cannot have its fresh placeholder finished.
    const auto lock = core::acquire_stored_file_lock();
    // Without a live session nobody will finish a streaming message, so it is closed with the
    // interruption text. With one, the turn worker still owns the row and it must stay as it is.
    if (!acp::has_logical_session(*acp::acp_runtime(), id)) {
      TRY(core::finalize_streaming_messages(*conn, id, kInterrupted));
    }
  }
  // Read after the step above, so the answer already shows closed messages in their final state.
  rows = TRY(core::list_thread_messages(*conn, id));
  // Twenty thousand messages make about 5 MB: written as text, without a tree.
  std::string buffer;
  // A first guess of 256 bytes a message plus 2 for the brackets: 20,000 messages reserve
  // 5,120,002 bytes, and no messages leave room for "[]". A longer text only makes the buffer
  // grow.
  buffer.reserve(rows.size() * 256 + 2);
  base::json::JsonTextWriter out(std::move(buffer));
  out.begin_array();
  // Each row is moved into its view and is empty afterwards. If one view fails, the command
  // returns that error and the text written so far is dropped.
  for (auto& row : rows)
    core::write_acp_message_view_json(TRY(core::build_acp_message_view(std::move(row))), out);
  out.end_array();
  return CommandOutput::json_text(out.take());
}

CommandResult git_answer(std::expected<acp_git::GitRepoInfo, std::string> info) {
  // Both git commands end here, so their errors reach the interface as bare text in the same form.
  if (!info) return std::unexpected(workspace_error(std::move(info).error()));
  return acp_git::git_repo_info_json(*info);
}

CommandResult acp_git_info(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("projectId"));
  auto conn = TRY(state->db.acquire());
  return git_answer(acp_git::git_repo_info(*conn, id));
}

CommandResult acp_git_checkout(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("projectId"));
  const std::string branch = TRY(ctx.string("branch"));
  auto conn = TRY(state->db.acquire());
  // Answers with the same repository info as acp_git_info, so the interface needs no second call
  // after a checkout.
  return git_answer(acp_git::git_checkout(*conn, id, branch));
}

}  // namespace

// One mutex for the whole process, made at the first call. The caller must keep the result in a
// variable, as a dropped one unlocks at once, and must not call again while holding it, since the
// mutex is not recursive.
std::unique_lock<std::mutex> recent_draft_lock() {
  static std::mutex lock;
  return std::unique_lock<std::mutex>(lock);
}

std::expected<void, std::string> store_thread_session_state(
    base::sqlite::Connection& conn, const std::string& thread_id,
    const acp::SessionStateSnapshot& state, const std::optional<std::string>& fallback_mode) {
  // The mode the session reports wins; the fallback is used only when it reports none.
  auto mode = acp::persisted_config_mode(state);
  if (!mode) mode = fallback_mode;
  auto updated = core::store_acp_thread_session(conn, thread_id, state.session_id, mode);
  if (!updated) return std::unexpected(updated.error().display());
  // False means that no thread row was left to update. The session would then run on without an
  // owner, so it is discarded before the error is returned.
  if (!*updated) {
    acp::discard_logical_session(*acp::acp_runtime(), thread_id);
    return std::unexpected("ACP thread `" + thread_id +
                           "` was deleted while its session was being prepared");
  }
  return {};
}

// Tells whether the thread has a session afterwards. Three outcomes are possible: the draft's
// process moves to the thread (true), the thread has one already and the draft's is dropped
// (true), or neither exists (false).
bool adopt_draft_session(acp::AcpRuntime& runtime, const std::string& draft_key,
                         const std::string& thread_id) {
  acp::AgentProcess dropped;
  {
    // Lookup, removal and insert happen under one lock, so others using this mutex do not see the
    // process missing from both keys.
    std::lock_guard guard(runtime.session_processes_mutex);
    auto& sessions = runtime.session_processes;
    auto draft = sessions.find(draft_key);
    if (sessions.count(thread_id)) {
      if (draft != sessions.end()) {
        // Only taken out of the map here; the clean-up waits until the lock is released.
        dropped = std::move(draft->second);
        sessions.erase(draft);
      }
    } else {
      if (draft == sessions.end()) return false;
      // Moved out before the erase, which destroys the entry and makes the iterator invalid.
      acp::AgentProcess moved = std::move(draft->second);
      sessions.erase(draft);
      // The hand-over counts as a use, so time spent waiting as a draft is not held against the
      // thread's session.
      acp::touch_last_used(moved);
      sessions.emplace(thread_id, std::move(moved));
      return true;
    }
  }
  // Runs without the mutex, so the calls below are free to take locks of their own. It is skipped
  // when the thread had a session and no draft existed.
  if (dropped) {
    acp::forget_process_entries(dropped);
    // Questions asked by the dropped session can no longer be answered to anyone, so they are
    // closed under its binding id.
    runtime.pending_interactions->close_session_interactions(dropped.binding_id());
  }
  return true;
}

// The strings are the names the interface calls, so changing one breaks its callers. The three
// entries made with thread_command are the handlers that close agent sessions or wait for them; a
// new handler that does so belongs with them.
std::vector<CommandSpec> acp_workspace_commands() {
  return {
      task_command("acp_list_projects", acp_list_projects),
      task_command("acp_create_project", acp_create_project),
      task_command("acp_update_project", acp_update_project),
      task_command("acp_reorder_projects", acp_reorder_projects),
      thread_command("acp_delete_project", acp_delete_project),
      task_command("acp_ensure_recent_draft", acp_ensure_recent_draft),
      task_command("acp_create_recent_thread", acp_create_recent_thread),
      thread_command("acp_create_thread", acp_create_thread),
      task_command("acp_list_threads", acp_list_threads),
      task_command("acp_list_all_threads", acp_list_all_threads),
      task_command("acp_rename_thread", acp_rename_thread),
      task_command("acp_toggle_thread_pin", acp_toggle_thread_pin),
      task_command("acp_reorder_threads", acp_reorder_threads),
      task_command("acp_duplicate_thread", acp_duplicate_thread),
      thread_command("acp_delete_thread", acp_delete_thread),
      task_command("acp_list_messages", acp_list_messages),
      task_command("acp_git_info", acp_git_info),
      task_command("acp_git_checkout", acp_git_checkout),
  };
}

}  // namespace tarsk::app
