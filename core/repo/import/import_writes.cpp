/*
 * Writes what an import has converted into the database. ImportedRows gathers conversations,
 * stored files and messages in a batch; when the batch is full it is written on the calling thread
 * or handed to a writer thread, and a final flush writes the rest. Both threads use one connection
 * and one set of anchors without a lock on either, so the import's thread must wait for the writer
 * before it touches the connection itself. The free functions write at once, past the batches:
 * single conversations, job records, providers, keys and models. StoredIds tells which ids the
 * database already holds.
 */
#include "core/repo/import/import_writes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "core/entity/import_jobs.hpp"
#include "core/entity/provider_keys.hpp"
#include "core/entity/providers.hpp"
#include "core/repo/import/import_rules.hpp"
#include "core/repo/media/attachment_persistence.hpp"
#include "core/repo/media/inline_media_migration.hpp"
#include "core/repo/provider/provider_rules.hpp"
#include "core/types/model.hpp"
#include "core/types/model_heuristics.hpp"

namespace tarsk::core {

using base::sqlite::Connection;

// Builds the row without touching the database. The message count is taken as given and not
// checked against the messages that follow.
ConversationRow imported_conversation_row(std::string id, std::string title,
                                          std::string provider_id, std::string model_id,
                                          std::int32_t message_count, std::int64_t created_at,
                                          std::int64_t updated_at) {
  ConversationRow row;
  row.id = std::move(id);
  row.title = std::move(title);
  row.model_id = std::move(model_id);
  row.provider_id = std::move(provider_id);
  // These columns hold JSON text, so "nothing chosen" is an empty list or object and not an empty
  // string.
  row.enabled_mcp_server_ids = "[]";
  row.enabled_knowledge_base_ids = "[]";
  row.enabled_memory_namespace_ids = "[]";
  row.message_count = message_count;
  row.created_at = created_at;
  row.updated_at = updated_at;
  row.workspace_snapshot_json = "{}";
  row.context_strategy_override = "raw_truncate";
  row.multi_model_targets_json = "[]";
  row.multi_model_continuation_mode = "selected";
  row.mode = "chat";
  return row;
}

// Writes one row at once, as a span of length one over the parameter, which lives until the call
// returns.
Result<void> insert_imported_conversation(Connection& conn, ConversationRow row) {
  return entity::insert_many<ConversationRow>(conn, std::span<const ConversationRow>(&row, 1));
}

namespace {

// Expects a query with one parameter, ?1, and answers whether it gives a row. A database error is
// passed on as an error and must not be read as "not there".
Result<bool> row_exists(Connection& conn, std::string_view sql, const std::string& id) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(CoreError(stmt.error()));
  if (auto bound = (*stmt)->bind(1, id); !bound) return std::unexpected(CoreError(bound.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(CoreError(row.error()));
  return *row;
}

}  // namespace

// Sees what the database holds at this moment. Rows still waiting in an ImportedRows batch are
// missed; add_held_ids gives those.
Result<bool> imported_conversation_exists(Connection& conn, const std::string& id) {
  return row_exists(conn, "SELECT 1 FROM conversations WHERE id = ?1", id);
}

Result<bool> imported_message_exists(Connection& conn, const std::string& id) {
  return row_exists(conn, "SELECT 1 FROM messages WHERE id = ?1", id);
}

namespace {

// 8 MiB (8 << 20 = 8388608 bytes) of counted text. It is a mark at which a batch is written, not a
// cap: the row that crosses it is already in the batch.
constexpr std::size_t kHeldRowBytes = std::size_t{8} << 20;

// "SELECT id FROM {table} WHERE id IN (?1, …)" for `count` ids.
std::string look_up_sql(ImportedTable table, std::size_t count) {
  // A table name cannot be a bound parameter, so it comes from two fixed texts and never from
  // outside.
  std::string sql = table == ImportedTable::conversations
                        ? "SELECT id FROM conversations WHERE id IN ("
                        : "SELECT id FROM messages WHERE id IN (";
  // For a count of 3 this gives "?1, ?2, ?3". Equal counts give equal text, so full chunks share
  // one cached statement.
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) sql += ", ";
    sql += '?';
    sql += std::to_string(i + 1);
  }
  return sql + ")";
}

}  // namespace

namespace {

// No fewer than the rows the table holds (its rowids are distinct integers
// between its least and its largest), and 0 when it is empty. Each end is
// a query of its own: one seek each, where asking both in one query scans
// the table.
Result<std::uint64_t> most_rows(Connection& conn, ImportedTable table) {
  auto stmt = conn.prepare_cached(table == ImportedTable::conversations
                                      ? "SELECT (SELECT min(rowid) FROM conversations) AS least, "
                                        "(SELECT max(rowid) FROM conversations) AS most"
                                      : "SELECT (SELECT min(rowid) FROM messages) AS least, "
                                        "(SELECT max(rowid) FROM messages) AS most");
  if (!stmt) return std::unexpected(CoreError(stmt.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(CoreError(row.error()));
  if (!*row) return 0;
  auto least = (*stmt)->get_optional_int64("least");
  if (!least) return std::unexpected(CoreError(least.error()));
  auto most = (*stmt)->get_optional_int64("most");
  if (!most) return std::unexpected(CoreError(most.error()));
  // min and max over an empty table are NULL, which is how emptiness shows here.
  if (!*least || !*most) return 0;
  // Rowids may be negative, and a signed difference could overflow. Unsigned arithmetic gives the
  // right distance: from -5 to 10 it is 15, so at most 16 rows.
  const std::uint64_t span =
      static_cast<std::uint64_t>(**most) - static_cast<std::uint64_t>(**least);
  // Over the full range of rowids the added 1 would wrap to 0 and make the table look empty, so
  // the largest value stands in. A bound that is too high merely leads to looking up id by id.
  return span == UINT64_MAX ? span : span + 1;
}

// Adds the "id" of each row the statement gives.
Result<void> read_ids(base::sqlite::Statement& stmt, StoredIds& ids) {
  // Ends at the first step without a row. Ids added before an error stay in the set.
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(CoreError(row.error()));
    if (!*row) return {};
    auto id = stmt.get_text("id");
    if (!id) return std::unexpected(CoreError(id.error()));
    ids.add(std::move(*id));
  }
}

}  // namespace

// Adds to the set those of the given ids that the table holds. When the table is read whole, other
// stored ids may come along; they are stored too, so the set still tells the truth.
Result<void> StoredIds::look_up(Connection& conn, ImportedTable table,
                                const std::vector<std::string_view>& ids) {
  if (ids.empty()) return {};
  // Room for the most that can be added on either path: the whole table is read just when it has
  // no more rows than there are ids.
  ids_.reserve(ids_.size() + ids.size());
  // A table that holds no more rows than there are ids to look up is read
  // whole, in one statement, instead of asked about each id.
  const std::uint64_t rows = TRY(most_rows(conn, table));
  if (rows == 0) return {};
  // The bound counts gaps: two rows with rowids 1 and 1000 count as 1000, so 10 ids are then asked
  // about by id although reading the table would do.
  if (rows <= ids.size()) {
    auto stmt =
        conn.prepare_cached(table == ImportedTable::conversations ? "SELECT id FROM conversations"
                                                                  : "SELECT id FROM messages");
    if (!stmt) return std::unexpected(CoreError(stmt.error()));
    return read_ids(**stmt, *this);
  }
  // Chunks keep a statement's parameters within kLookUpIds. The last one may be shorter and then
  // has a statement text of its own.
  for (std::size_t at = 0; at < ids.size(); at += kLookUpIds) {
    const std::size_t count = std::min(kLookUpIds, ids.size() - at);
    auto stmt = conn.prepare_cached(look_up_sql(table, count));
    if (!stmt) return std::unexpected(CoreError(stmt.error()));
    for (std::size_t i = 0; i < count; ++i) {
      if (auto bound = (*stmt)->bind(static_cast<int>(i + 1), ids[at + i]); !bound)
        return std::unexpected(CoreError(bound.error()));
    }
    TRY(read_ids(**stmt, *this));
  }
  return {};
}

// The writer's thread and what it shares with the import's: the batch
// handed over and not yet taken, whether one is being written, and the
// first failure of the run's batches.
class ImportedRows::Writer {
 public:
  // Borrows the connection and the anchors, which must outlive the thread. The thread itself
  // begins with start().
  Writer(Connection& conn, Anchors& anchors) : conn_(conn), anchors_(anchors) {}
  // Lets a write in progress finish and then joins, so the thread no longer uses the connection
  // once this returns. A failure of that last write is not reported here.
  ~Writer() {
    {
      // Set under the lock, or the thread could test its condition, miss the change and then sleep
      // through the notification.
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    // Not joinable when start() was refused.
    if (thread_.joinable()) thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // False when the system refuses the thread.
  bool start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Waits until no batch is being written; the first failure so far.
  Result<void> wait() {
    std::unique_lock lock(mutex_);
    // Waits on busy_ and not on batch_: the batch is emptied as soon as the thread takes it, long
    // before its rows are written.
    changed_.wait(lock, [&] { return !busy_; });
    // The failure is copied and stays in place, so later calls report it again and no further
    // batch is handed over.
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

  // After `wait` answered no failure. Gives back the batch written last,
  // for the caller to free on its own thread.
  Batch hand_over(Batch batch) {
    Batch spent;
    {
      // batch_ and busy_ change together under the lock. Were busy_ left to the thread, a wait
      // right after this call could find the writer idle before it had woken up.
      const std::lock_guard lock(mutex_);
      batch_ = std::move(batch);
      // Empty at the first hand-over, when nothing has been written yet.
      spent = std::move(spent_);
      busy_ = true;
    }
    changed_.notify_all();
    return spent;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return batch_.has_value() || stopping_; });
      // A batch not yet taken when the rows are dropped is dropped with them.
      if (stopping_) return;
      // Taken under the lock, written without it. busy_ stays true meanwhile, which is what holds
      // `wait` back.
      Batch batch = std::move(*batch_);
      // An optional that was moved from still has a value; without the reset the loop would take
      // the emptied batch as a new one.
      batch_.reset();
      lock.unlock();
      Result<void> written;
      // An exception leaving a thread's function ends the whole program, so it is turned into a
      // failure that the import's thread gets from `wait`.
      try {
        written = ImportedRows::write(conn_, batch, anchors_);
      } catch (const std::exception& e) {
        written = std::unexpected(
            CoreError::database(std::string("Failed to write imported rows: ") + e.what()));
      }
      // The rows go back to the import's thread, which made them, to be
      // freed there while the next batch is written: freed here, each
      // string went back to the other thread's heap under its lock, in
      // turn with that thread's allocations for the batch it converts.
      lock.lock();
      spent_ = std::move(batch);
      // Keeps the first failure, the one that explains what went wrong.
      if (!written && !failure_) failure_ = std::move(written).error();
      busy_ = false;
      changed_.notify_all();
    }
  }

  // The thread uses these two while busy_ is true, the import's thread after `wait`. That
  // alternation takes the place of a lock on them.
  Connection& conn_;
  Anchors& anchors_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Batch> batch_;
  // The batch written last, not yet given back.
  Batch spent_;
  // True from the hand-over until the batch is written or has failed, so also while the batch
  // waits to be taken.
  bool busy_ = false;
  bool stopping_ = false;
  std::optional<CoreError> failure_;
  std::thread thread_;
};

// If the thread cannot be started, the writer is dropped and batches are written by the caller,
// with the same rows in the same order.
ImportedRows::ImportedRows(Connection& conn, ImportedRowWrites writes) : conn_(conn) {
  if (writes == ImportedRowWrites::on_a_thread) {
    writer_ = std::make_unique<Writer>(conn, anchors_);
    if (!writer_->start()) writer_.reset();
  }
}

// Does not flush: rows still held are lost with the object. A run that wants them stored must call
// flush() and check its result.
ImportedRows::~ImportedRows() = default;

// The sizes are read before the move empties the strings. An error returned here may belong to an
// earlier batch, as with the other add functions.
Result<void> ImportedRows::add_conversation(ConversationRow row) {
  held_bytes_ += row.id.size() + row.title.size();
  held_.conversations.push_back(std::move(row));
  return flush_when_full();
}

Result<void> ImportedRows::add_stored_file(StoredFileRow row) {
  // A file without a time of its own gets the current one, as text in SQLite's UTC form.
  if (row.created_at.empty()) {
    row.created_at = base::time::format_sqlite_utc(base::time::now_unix_seconds());
  }
  held_bytes_ += row.id.size() + row.storage_path.size() + row.original_name.size();
  held_.stored_files.push_back(std::move(row));
  return flush_when_full();
}

Result<void> ImportedRows::add_message(MessageRow row) {
  // Counts the texts that can grow large, not the true memory of a row.
  held_bytes_ += row.id.size() + row.content.size() + row.attachments.size() +
                 (row.thinking ? row.thinking->size() : 0) +
                 (row.tool_calls_json ? row.tool_calls_json->size() : 0);
  // Noted before the row is moved away. The list is not cleared with a batch, so it grows over the
  // whole run.
  if (mentions_inline_media(row.content)) inline_media_ids_.push_back(row.id);
  held_.messages.push_back(std::move(row));
  return flush_when_full();
}

Result<void> ImportedRows::flush_when_full() {
  // Whichever limit is reached first sends off all three lists, also the short ones. Eight
  // messages of 1 MiB reach the byte limit at the eighth, whatever the row limit allows.
  if (held_.conversations.size() < entity::kInsertManyRows &&
      held_.stored_files.size() < entity::kInsertManyRows &&
      held_.messages.size() < entity::kInsertManyRows && held_bytes_ < kHeldRowBytes)
    return {};
  if (!writer_) return flush();
  // Blocks while the previous batch is being written, so no more than one batch is under way while
  // the next fills. A failure of that batch comes out here, with the held rows left where they
  // are.
  TRY(writer_->wait());
  // The batch written last is freed here, while the writer writes the one
  // just handed over, and its lists keep their room for the next.
  Batch spent = writer_->hand_over(std::exchange(held_, {}));
  spent.conversations.clear();
  spent.stored_files.clear();
  spent.messages.clear();
  held_ = std::move(spent);
  held_bytes_ = 0;
  return {};
}

// Writes what is left on the calling thread, after the writer has gone idle, so batches reach the
// database in the order they were filled. On failure the rows stay held; with nothing held it
// writes nothing.
Result<void> ImportedRows::flush() {
  if (writer_) TRY(writer_->wait());
  TRY(write(conn_, held_, anchors_));
  held_ = {};
  held_bytes_ = 0;
  return {};
}

// For a caller that needs the connection idle whatever became of the batch. The failure ignored
// here is kept and still reported by `written` or `flush`.
void ImportedRows::settle() {
  if (writer_) (void)writer_->wait();
}

// Speaks of batches already handed over, not of rows still held. Without a writer there is nothing
// to report, since a failed write was returned by the call that made it.
Result<void> ImportedRows::written() {
  if (writer_) return writer_->wait();
  return {};
}

// Covers the current batch alone. Rows handed to the writer are to be found in the database once
// it has settled. No lock is needed, as the writer works on its own batch and not on held_.
void ImportedRows::add_held_ids(StoredIds& conversations, StoredIds& messages) const {
  for (const ConversationRow& row : held_.conversations) conversations.add(row.id);
  for (const MessageRow& row : held_.messages) messages.add(row.id);
}

Result<void> ImportedRows::write(Connection& conn, const Batch& batch, Anchors& anchors) {
  // Conversations go first because messages refer to them by id. If a later list fails, the
  // earlier ones are already written, and nothing here takes them back.
  if (!batch.conversations.empty())
    TRY(entity::insert_many<ConversationRow>(conn, batch.conversations));
  if (!batch.stored_files.empty())
    TRY(entity::insert_many<StoredFileRow>(conn, batch.stored_files));
  if (!batch.messages.empty()) TRY(write_messages(conn, batch.messages, anchors));
  return {};
}

namespace {

// "INSERT INTO messages (every column, rowid, order_anchor) VALUES (?, …),
// …" for `rows` rows.
std::string imported_messages_sql(std::size_t rows) {
  // Names and placeholders come from the same walk over the columns that write_messages uses for
  // binding, so the three agree. With two columns a row would be "(?, ?, ?, ?)": the columns, the
  // rowid, the anchor.
  std::string names, one = "(";
  entity::detail::for_each_column<MessageRow>([&](std::size_t, const auto& c) {
    names += entity::detail::quote(c.name) + ", ";
    one += "?, ";
  });
  one += "?, ?)";
  std::string sql = "INSERT INTO messages (" + names + "rowid, order_anchor) VALUES ";
  sql.reserve(sql.size() + rows * (one.size() + 2));
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) sql += ", ";
    sql += one;
  }
  return sql;
}

// The rowid the messages table gives its next row: one past its largest,
// none when that is the largest there is (the table then picks one itself).
Result<std::optional<std::int64_t>> next_message_rowid(Connection& conn) {
  auto stmt = conn.prepare_cached("SELECT max(rowid) AS last FROM messages");
  if (!stmt) return std::unexpected(CoreError(stmt.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(CoreError(row.error()));
  // The value is copied out before the reset, which ends the read so that the cached statement
  // does not stay open during the insert.
  auto last = *row ? (*stmt)->get_optional_int64("last")
                   : base::sqlite::Result<std::optional<std::int64_t>>(std::nullopt);
  (*stmt)->reset();
  if (!last) return std::unexpected(CoreError(last.error()));
  // The first row of an empty table.
  if (!*last) return std::optional<std::int64_t>(1);
  if (**last == std::numeric_limits<std::int64_t>::max()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(**last + 1);
}

}  // namespace

Result<void> ImportedRows::write_messages(Connection& conn, std::span<const MessageRow> messages,
                                          Anchors& anchors) {
  // Built once and shared by full chunks; a shorter last chunk gets a text of its own below.
  static const std::string full_sql = imported_messages_sql(entity::kInsertManyRows);
  for (std::size_t at = 0; at < messages.size(); at += entity::kInsertManyRows) {
    const auto rows = messages.subspan(at, std::min(entity::kInsertManyRows, messages.size() - at));
    // Looked up for each statement: whatever else the run writes into the
    // table between them takes its rowids first.
    const std::optional<std::int64_t> first = TRY(next_message_rowid(conn));
    // Subtracts instead of adding, as first plus the row count could itself overflow. Near the end
    // of the range the plain insert is used, and rowids are left to the table.
    if (!first || *first > std::numeric_limits<std::int64_t>::max() -
                               static_cast<std::int64_t>(rows.size())) {
      TRY(entity::insert_many<MessageRow>(conn, rows));
      continue;
    }
    const std::string other_sql =
        rows.size() == entity::kInsertManyRows ? std::string() : imported_messages_sql(rows.size());
    auto stmt = conn.prepare_cached(other_sql.empty() ? full_sql : other_sql);
    if (!stmt) return std::unexpected(CoreError(stmt.error()));
    // Runs on through all rows of the statement, since plain "?" parameters are numbered from 1 in
    // the order they appear.
    int index = 1;
    base::sqlite::Result<void> bound;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const MessageRow& row = rows[i];
      entity::detail::for_each_column<MessageRow>([&](std::size_t, const auto& c) {
        // After a first failure the remaining binds are skipped; that failure is returned once the
        // loop ends, before the statement runs.
        if (bound) bound = entity::detail::bind_field(**stmt, index, row.*(c.member));
        ++index;
      });
      // Fixed here and not left to the table, because an anchor is a rowid and has to be known
      // before the row exists.
      const std::int64_t rowid = *first + static_cast<std::int64_t>(i);
      // Numbers conversations in order of appearance, 0, 1, 2 and so on, so that a question is
      // stored with a small number instead of a copy of the id. An id seen before keeps its
      // number.
      const auto conversation =
          anchors.conversations
              .try_emplace(row.conversation_id,
                           static_cast<std::uint32_t>(anchors.conversations.size()))
              .first->second;
      // As the trigger computes it, from the rows written before this one.
      std::int64_t anchor = rowid;
      bool anchored = true;
      if (row.role == "assistant" && row.version_index >= 0 && row.parent_message_id) {
        const auto question = anchors.questions.find(*row.parent_message_id);
        if (question == anchors.questions.end()) {
          // A parent that this run has not recorded leaves the anchor NULL. One recorded in
          // another conversation leaves the reply anchored to itself.
          anchored = false;
        } else if (question->second.second == conversation) {
          anchor = question->second.first;
        }
      }
      // Recorded after the row's own anchor is worked out, and kept across batches, so a reply in
      // the next batch still finds its question. If an id comes twice, the later row counts.
      if (row.role != "assistant")
        anchors.questions.insert_or_assign(row.id, std::pair{rowid, conversation});
      if (bound) bound = (*stmt)->bind(index, rowid);
      ++index;
      if (bound) bound = anchored ? (*stmt)->bind(index, anchor) : (*stmt)->bind(index, nullptr);
      ++index;
    }
    if (!bound) return std::unexpected(CoreError(bound.error()));
    if (auto ran = (*stmt)->run(); !ran) return std::unexpected(CoreError(ran.error()));
  }
  return {};
}

// Records success without looking at the rows, so it belongs after the last of them has been
// written. It goes straight to the connection, which must be idle.
Result<void> insert_import_job(Connection& conn, std::string_view source_type,
                               std::string summary_json, std::uint32_t conflict_count) {
  ImportJobRow job;
  job.id = new_uuid();
  job.source_type = std::string(source_type);
  job.status = std::string(import_job_status::kSuccess);
  job.summary_json = std::move(summary_json);
  job.conflict_count = static_cast<std::int32_t>(conflict_count);
  job.created_at = base::time::format_sqlite_utc(base::time::now_unix_seconds());
  // The entity starts with its columns marked unchanged; set_all marks them so that the insert
  // carries every one.
  TRY(entity::insert(conn, entity::Active<ImportJobRow>::unchanged(std::move(job)).set_all()));
  return {};
}

// Types without a profile give none, and insert_imported_model then stores NULL instead of
// overrides.
std::optional<std::string_view> imported_reasoning_profile(ProviderType type) {
  switch (type) {
    case ProviderType::openai:
    case ProviderType::custom:
      return "openai_reasoning_effort";
    case ProviderType::openai_responses:
      return "openai_responses_reasoning";
    case ProviderType::anthropic:
      return "anthropic_adaptive";
    case ProviderType::gemini:
      return "gemini_thinking_level";
    default:
      return std::nullopt;
  }
}

// Name, host and type together identify a provider. Path and enabled state are not compared: an
// existing provider keeps its own, and the values given here apply to a new row alone. Importing
// twice thus yields the same id.
Result<std::string> find_or_insert_imported_provider(Connection& conn, const std::string& name,
                                                     const std::string& api_host,
                                                     const std::optional<std::string>& api_path,
                                                     ProviderType type, bool enabled) {
  auto existing =
      TRY(entity::find<ProviderRow>()
              .where(entity::col(&ProviderRow::name) + " = ?", name)
              .where(entity::col(&ProviderRow::api_host) + " = ?", api_host)
              .where(entity::col(&ProviderRow::provider_type) + " = ?", std::string(type.as_str()))
              .limit(1)
              .one(conn));
  if (existing) return existing->id;
  ProviderRow row;
  row.id = new_uuid();
  row.name = name;
  row.provider_type = std::string(type.as_str());
  row.api_host = api_host;
  row.api_path = api_path;
  row.enabled = enabled ? 1 : 0;
  row.created_at = base::time::now_unix_seconds();
  row.updated_at = row.created_at;
  // Copied before the row is moved into the insert.
  std::string id = row.id;
  TRY(entity::insert(conn, entity::Active<ProviderRow>::unchanged(std::move(row)).set_all()));
  return id;
}

Result<void> add_imported_provider_key(Connection& conn, const MasterKey& master_key,
                                       const std::string& provider_id, const std::string& key) {
  const std::vector<ProviderKeyRow> held =
      TRY(entity::find<ProviderKeyRow>()
              .where(entity::col(&ProviderKeyRow::provider_id) + " = ?", provider_id)
              .all(conn));
  // Compared as plain text, so the check does not rest on two encryptions of one key being equal.
  // A held key that cannot be decrypted counts as a different one.
  const bool present = std::any_of(held.begin(), held.end(), [&](const ProviderKeyRow& row) {
    auto plain = decrypt_secret(row.key_encrypted, master_key);
    return plain && *plain == key;
  });
  if (present) return {};
  // One past the largest index in use, 0 for the first key. Held indexes 0, 1 and 4 give 5, where
  // the number of keys would give 3.
  std::int32_t rotation = 0;
  for (const ProviderKeyRow& row : held) rotation = std::max(rotation, row.rotation_index + 1);
  ProviderKeyRow row;
  row.id = new_uuid();
  row.provider_id = provider_id;
  row.key_encrypted = TRY(encrypt_secret(key, master_key));
  row.key_prefix = key_display_prefix(key);
  row.enabled = 1;
  row.rotation_index = rotation;
  row.created_at = base::time::now_unix_seconds();
  TRY(entity::insert(conn, entity::Active<ProviderKeyRow>::unchanged(std::move(row)).set_all()));
  return {};
}

Result<void> insert_imported_model(Connection& conn, const std::string& provider_id,
                                   const std::string& model_id, const std::string& name,
                                   const std::optional<std::string>& group_name,
                                   ProviderType type) {
  // The source's own idea of type and capabilities is not asked for; both are inferred from the
  // model's id and name.
  const auto [model_type, capabilities] = infer_model_type(model_id, name);
  std::optional<std::string> overrides;
  if (const auto profile = imported_reasoning_profile(type)) {
    ModelParamOverrides params;
    params.reasoning_profile = std::string(*profile);
    overrides = base::json::compact(params.to_json());
  }
  // The conflict clause appended at the end comes from the import rules and decides what happens
  // to a model already stored. Limits and icon start as NULL, and the model is enabled.
  const std::string sql =
      "INSERT INTO models (provider_id, model_id, name, group_name, model_type, capabilities, "
      "max_tokens, max_output_tokens, enabled, param_overrides, image_config_json, "
      "metadata_state_json, aliases_json, icon) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, NULL, 1, "
      "?7, NULL, NULL, NULL, NULL) " +
      std::string(imported_models_on_conflict());
  // Seven values for ?1 to ?7, in that order; a column added to the list above has to keep them in
  // step.
  return conn.run(sql, provider_id, model_id, name, group_name,
                  std::string(model_type_name(model_type)), capability_list_json(capabilities),
                  overrides);
}

std::vector<std::string> remove_orphaned_import_files(Connection& conn,
                                                      const std::filesystem::path& documents_root,
                                                      std::vector<std::string> written) {
  // unique drops equal neighbours alone, so the list is sorted first. A path written twice in a
  // run is then passed on once.
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());
  return remove_unclaimed_attachment_files(conn, documents_root, written);
}

}  // namespace tarsk::core
