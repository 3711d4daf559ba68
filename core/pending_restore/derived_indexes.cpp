#include "core/pending_restore/derived_indexes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/sqlite/identifier.hpp"
#include "base/sqlite/vec0.hpp"
#include "base/sync/parallel_for.hpp"
#include "base/unicode.hpp"
#include "core/pending_restore/restore_database.hpp"
#include "core/retrieval/vector_store.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;
using base::sqlite::Connection;
using base::sqlite::quote_identifier;

constexpr std::string_view kIndexTarget = "tarsk_core::pending_restore";
// The scratch names the checks and the rebuild use in the connection's
// temporary schema.
constexpr std::string_view kVocabTable = "tarsk_index_vocabulary";
constexpr std::string_view kFreshTable = "tarsk_fresh_index";

CoreError check_failed(const std::string& error) {
  return CoreError::gateway("Failed to check the indexes of the restored database: " + error);
}

CoreError cannot_rebuild(std::string_view index, const std::string& problem) {
  return CoreError::validation("Backup database index " + std::string(index) +
                               " is damaged and cannot be rebuilt: " + problem);
}

// Whether a statement on this thread met a lock of another connection's
// that outlasted its wait (SQLITE_BUSY, SQLITE_LOCKED): what it then says
// is about the lock, not about the index. Each check and each rebuild
// starts with it cleared and looks at it when done.
thread_local bool met_lock = false;

void note_status(int rc) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) met_lock = true;
}

// How often a check or a rebuild that met a lock is tried, each try
// waiting for the lock as long as its connection waits (5 s), with a pause
// growing from kLockPause between tries.
constexpr int kLockTries = 3;
constexpr std::chrono::milliseconds kLockPause{200};
std::atomic<int> lock_wait_for_testing{0};

std::string sqlite_message(const Connection& conn) {
  const char* message = sqlite3_errmsg(conn.handle());
  return message != nullptr ? message : "unknown SQLite error";
}

// One statement: its rows one by one, every failure the connection's text.
class Query {
 public:
  Query(Connection& conn, const std::string& sql) : conn_(conn) {
    if (const int rc = sqlite3_prepare_v2(conn.handle(), sql.c_str(), -1, &stmt_, nullptr);
        rc != SQLITE_OK) {
      note_status(rc);
      error_ = sqlite_message(conn);
    }
  }
  ~Query() { sqlite3_finalize(stmt_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  sqlite3_stmt* handle() const { return stmt_; }
  // A row (true), the end (false), or a failure (error() then says why).
  bool next() {
    if (!error_.empty()) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) {
      note_status(rc);
      error_ = sqlite_message(conn_);
    }
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  Connection& conn_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string error_;
};

// The one integer a query answers; the failure's text otherwise.
std::expected<std::int64_t, std::string> single_integer(Connection& conn, const std::string& sql) {
  Query query(conn, sql);
  if (!query.next()) return std::unexpected(query.error().empty() ? "no row" : query.error());
  return sqlite3_column_int64(query.handle(), 0);
}

std::optional<std::string> run(Connection& conn, const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(conn.handle(), sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return std::nullopt;
  note_status(rc);
  std::string text = message != nullptr ? message : sqlite_message(conn);
  sqlite3_free(message);
  return text;
}

std::string trimmed(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(start, end - start + 1));
}

// An option value as fts5 reads it: quotes of either kind, or brackets,
// taken off (a doubled quote inside stands for one).
std::string unquoted(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"' || value.front() == '`' ||
                            value.front() == '[')) {
    const char close = value.front() == '[' ? ']' : value.front();
    if (value.back() == close) {
      std::string out;
      for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        out += value[i];
        if (value[i] == close && i + 2 < value.size() && value[i + 1] == close) ++i;
      }
      return out;
    }
  }
  return std::string(value);
}

struct VirtualTable {
  std::string name;
  std::string module;     // lower case
  std::string arguments;  // the text between the module's parentheses
  std::string sql;
};

std::optional<VirtualTable> virtual_table(std::string name, std::string sql) {
  const std::string lowered = base::unicode::ascii_lowercase(sql);
  const auto using_at = lowered.find(" using ");
  if (using_at == std::string::npos) return std::nullopt;
  const auto open = lowered.find('(', using_at);
  const auto close = lowered.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  VirtualTable table;
  table.module = trimmed(std::string_view(lowered).substr(using_at + 7, open - using_at - 7));
  table.arguments = sql.substr(open + 1, close - open - 1);
  table.name = std::move(name);
  table.sql = std::move(sql);
  return table;
}

// The arguments split at the commas outside quotes.
std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> parts;
  std::string current;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == ',') {
      parts.push_back(trimmed(current));
      current.clear();
      continue;
    }
    current += c;
  }
  parts.push_back(trimmed(current));
  return parts;
}

struct FullTextOptions {
  std::optional<std::string> content;  // the content table, when external
  std::string content_rowid = "rowid";
};

FullTextOptions full_text_options(const VirtualTable& table) {
  FullTextOptions options;
  for (const std::string& part : split_arguments(table.arguments)) {
    const auto equals = part.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = base::unicode::ascii_lowercase(trimmed(part.substr(0, equals)));
    const std::string value = unquoted(trimmed(part.substr(equals + 1)));
    if (key == "content") options.content = value.empty() ? std::nullopt : std::optional(value);
    if (key == "content_rowid") options.content_rowid = value;
  }
  return options;
}

bool table_exists(Connection& conn, const std::string& name) {
  auto exists = restore_table_exists(conn, name);
  return exists && *exists;
}

// The tokens the size records of an fts5 table count (one varint per
// column in each record).
std::expected<std::uint64_t, std::string> counted_tokens(Connection& conn,
                                                         const std::string& docsize) {
  Query query(conn, "SELECT sz FROM " + quote_identifier(docsize));
  std::uint64_t total = 0;
  while (query.next()) {
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(query.handle(), 0));
    const int size = sqlite3_column_bytes(query.handle(), 0);
    for (int i = 0; i < size;) {
      std::uint64_t value = 0;
      int used = 0;
      // SQLite's varint: seven bits a byte, high bit set while more follow;
      // a ninth byte gives all its eight.
      for (; used < 9 && i + used < size; ++used) {
        const unsigned char byte = bytes[i + used];
        if (used == 8) {
          value = (value << 8) | byte;
          ++used;
          break;
        }
        value = (value << 7) | (byte & 0x7f);
        if ((byte & 0x80) == 0) {
          ++used;
          break;
        }
      }
      total += value;
      i += used;
    }
  }
  if (!query.error().empty()) return std::unexpected(query.error());
  return total;
}

// What fts5's own integrity-check finds wrong with one fts5 table, or
// nothing. It runs in a transaction that is rolled back: it writes nothing,
// and so never waits for the other connections reading the database to
// let go of it, as a commit would.
std::optional<std::string> full_text_integrity_problem(Connection& conn,
                                                       const VirtualTable& table) {
  const std::string name = quote_identifier(table.name);
  if (auto failed = run(conn, "BEGIN")) return "its integrity-check failed: " + *failed;
  auto failed = run(conn, "INSERT INTO " + name + "(" + name + ") VALUES('integrity-check')");
  (void)run(conn, "ROLLBACK");
  if (failed) return "its integrity-check failed: " + *failed;
  return std::nullopt;
}

// What the checks beyond the integrity-check find wrong with one fts5
// table (its whole vocabulary read, and its rows against its content
// table's), or nothing.
std::optional<std::string> full_text_content_problem(Connection& conn, const VirtualTable& table,
                                                     const FullTextOptions& options) {
  const std::string name = quote_identifier(table.name);
  const std::string vocab = "temp." + quote_identifier(kVocabTable);
  (void)run(conn, "DROP TABLE IF EXISTS " + vocab);
  if (auto failed =
          run(conn, "CREATE VIRTUAL TABLE " + vocab + " USING fts5vocab(main, " + name + ", row)"))
    return "it cannot be read: " + *failed;
  auto indexed = single_integer(conn, "SELECT coalesce(sum(cnt), 0) FROM " + vocab);
  (void)run(conn, "DROP TABLE IF EXISTS " + vocab);
  if (!indexed) return "it cannot be read: " + indexed.error();
  if (!options.content) return std::nullopt;

  const std::string docsize = table.name + "_docsize";
  if (!table_exists(conn, docsize)) return std::nullopt;
  const std::string content = quote_identifier(*options.content);
  const std::string rowid = quote_identifier(options.content_rowid);
  auto rows = single_integer(conn, "SELECT count(*) FROM " + content);
  if (!rows) return "its content table cannot be read: " + rows.error();
  auto sized = single_integer(conn, "SELECT count(*) FROM " + quote_identifier(docsize));
  if (!sized) return "it cannot be read: " + sized.error();
  auto unsized = single_integer(conn, "SELECT count(*) FROM " + content + " c WHERE NOT EXISTS " +
                                          "(SELECT 1 FROM " + quote_identifier(docsize) +
                                          " d WHERE d.id = c." + rowid + ")");
  if (!unsized) return "its content table cannot be read: " + unsized.error();
  if (*sized != *rows || *unsized != 0)
    return "it indexes " + std::to_string(*rows - *unsized) + " of the " + std::to_string(*rows) +
           " rows of " + *options.content + " and " +
           std::to_string(std::max<std::int64_t>(0, *sized - (*rows - *unsized))) + " others";
  auto tokens = counted_tokens(conn, docsize);
  if (!tokens) return "it cannot be read: " + tokens.error();
  if (static_cast<std::uint64_t>(*indexed) != *tokens)
    return "it holds " + std::to_string(*indexed) + " words where its rows have " +
           std::to_string(*tokens);
  return std::nullopt;
}

// What is wrong with one fts5 table, or nothing: the integrity-check's
// finding first.
std::optional<std::string> full_text_problem(Connection& conn, const VirtualTable& table,
                                             const FullTextOptions& options) {
  if (auto problem = full_text_integrity_problem(conn, table)) return problem;
  return full_text_content_problem(conn, table, options);
}

// Makes the shadow tables of an fts5 table anew, as a fresh table of the
// same definition has them, and fills the index from its content table.
std::optional<std::string> rebuild_full_text(Connection& conn, const VirtualTable& table) {
  const std::string fresh = "temp." + quote_identifier(kFreshTable);
  const std::string using_part =
      table.sql.substr(base::unicode::ascii_lowercase(table.sql).find(" using ") + 1);
  if (auto failed = run(conn, "BEGIN IMMEDIATE")) return failed;
  const auto fail = [&](std::string error) -> std::optional<std::string> {
    (void)run(conn, "ROLLBACK");
    return error;
  };
  (void)run(conn, "DROP TABLE IF EXISTS " + fresh);
  if (auto failed = run(conn, "CREATE VIRTUAL TABLE " + fresh + " " + using_part))
    return fail(*failed);
  struct Shadow {
    std::string suffix, sql;
  };
  std::vector<Shadow> shadows;
  {
    Query query(conn,
                "SELECT name, sql FROM temp.sqlite_master WHERE type = 'table' AND name LIKE '" +
                    std::string(kFreshTable) + "\\_%' ESCAPE '\\'");
    while (query.next()) {
      const auto* name = sqlite3_column_text(query.handle(), 0);
      const auto* sql = sqlite3_column_text(query.handle(), 1);
      if (name == nullptr || sql == nullptr) continue;
      const std::string text = reinterpret_cast<const char*>(sql);
      const auto open = text.find('(');
      if (open == std::string::npos) continue;
      shadows.push_back(
          {std::string(reinterpret_cast<const char*>(name)).substr(kFreshTable.size()),
           text.substr(open)});
    }
    if (!query.error().empty()) return fail(query.error());
  }
  for (const Shadow& shadow : shadows) {
    const std::string target = "main." + quote_identifier(table.name + shadow.suffix);
    if (auto failed = run(conn, "DROP TABLE IF EXISTS " + target)) return fail(*failed);
    // Named as fts5 names its shadow tables, in single quotes.
    std::string quoted = "'";
    for (char c : table.name + shadow.suffix)
      quoted += c == '\'' ? std::string("''") : std::string(1, c);
    if (auto failed = run(conn, "CREATE TABLE main." + quoted + "'" + shadow.sql))
      return fail(*failed);
    if (auto failed = run(conn, "INSERT INTO " + target + " SELECT * FROM temp." +
                                    quote_identifier(std::string(kFreshTable) + shadow.suffix)))
      return fail(*failed);
  }
  if (auto failed = run(conn, "DROP TABLE " + fresh)) return fail(*failed);
  const std::string name = quote_identifier(table.name);
  if (auto failed = run(conn, "INSERT INTO " + name + "(" + name + ") VALUES('rebuild')"))
    return fail(*failed);
  if (auto failed = run(conn, "COMMIT")) return fail(*failed);
  return std::nullopt;
}

// What is wrong with one vec0 table, or nothing.
std::optional<std::string> vector_problem(Connection& conn, const VirtualTable& table) {
  const auto dims = parse_vector_dimension(table.sql);
  if (!dims || *dims == 0) return "its definition names no vector length";
  const std::string name = quote_identifier(table.name);
  std::vector<std::int64_t> scanned;
  {
    Query query(conn, "SELECT rowid, embedding FROM " + name);
    while (query.next()) {
      scanned.push_back(sqlite3_column_int64(query.handle(), 0));
      const auto* bytes = sqlite3_column_blob(query.handle(), 1);
      const int size = sqlite3_column_bytes(query.handle(), 1);
      if (bytes == nullptr || static_cast<std::size_t>(size) != *dims * 4)
        return "the vector of row " + std::to_string(scanned.back()) + " is not " +
               std::to_string(*dims) + " numbers";
      for (std::size_t i = 0; i < *dims; ++i) {
        float value;
        std::memcpy(&value, static_cast<const unsigned char*>(bytes) + i * 4, 4);
        if (!std::isfinite(value))
          return "the vector of row " + std::to_string(scanned.back()) + " is not finite";
      }
    }
    if (!query.error().empty()) return "its vectors cannot be read: " + query.error();
  }
  std::sort(scanned.begin(), scanned.end());
  if (!scanned.empty()) {
    Query search(conn, "SELECT rowid FROM " + name + " WHERE embedding MATCH ?1 AND k = ?2");
    const std::vector<float> origin(*dims, 0.0F);
    sqlite3_bind_blob(search.handle(), 1, origin.data(), static_cast<int>(origin.size() * 4),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(search.handle(), 2, static_cast<std::int64_t>(scanned.size()));
    std::vector<std::int64_t> found;
    while (search.next()) found.push_back(sqlite3_column_int64(search.handle(), 0));
    if (!search.error().empty()) return "it cannot be searched: " + search.error();
    std::sort(found.begin(), found.end());
    if (found != scanned)
      return "its search finds " + std::to_string(found.size()) + " of its " +
             std::to_string(scanned.size()) + " rows";
  }
  const std::string meta = table.name + "_meta";
  if (!table_exists(conn, meta)) return std::nullopt;
  std::vector<std::int64_t> described;
  Query rows(conn, "SELECT rowid FROM " + quote_identifier(meta) + " ORDER BY rowid");
  while (rows.next()) described.push_back(sqlite3_column_int64(rows.handle(), 0));
  if (!rows.error().empty()) return meta + " cannot be read: " + rows.error();
  if (described != scanned)
    return "it holds " + std::to_string(scanned.size()) + " vectors for the " +
           std::to_string(described.size()) + " rows of " + meta;
  return std::nullopt;
}

// A connection of its own for one check or one step, read-write and
// knowing vec0; `for_rebuild`: one whose commits skip their flush (staging
// flushes the database once it is done with it).
Result<Connection> open_for_indexes(const fs::path& database, bool for_rebuild = false) {
  auto conn = for_rebuild ? open_staged_database_for_writing(database)
                          : open_restore_database(database, true);
  if (!conn) return std::unexpected(conn.error());
  if (base::sqlite::register_vec0(conn->handle()) != SQLITE_OK)
    return std::unexpected(check_failed(sqlite_message(*conn)));
  if (const int wait = lock_wait_for_testing.load(); wait > 0)
    sqlite3_busy_timeout(conn->handle(), wait);
  return conn;
}

Result<std::vector<VirtualTable>> virtual_tables(Connection& conn) {
  std::vector<VirtualTable> tables;
  Query query(conn,
              "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE "
              "VIRTUAL TABLE%' ORDER BY name");
  while (query.next()) {
    const auto* name = sqlite3_column_text(query.handle(), 0);
    const auto* sql = sqlite3_column_text(query.handle(), 1);
    if (name == nullptr || sql == nullptr) continue;
    if (auto table =
            virtual_table(reinterpret_cast<const char*>(name), reinterpret_cast<const char*>(sql)))
      tables.push_back(std::move(*table));
  }
  if (!query.error().empty()) return std::unexpected(check_failed(query.error()));
  return tables;
}

using Finding = Result<std::optional<std::string>>;

// One check on a connection of its own: what it found, or the failure to
// open that connection.
// `work` on this thread, tried again while what it found came of a lock;
// a lock that outlasts the tries is the failure (Gateway "Failed to check
// the indexes of the restored database: the database stayed locked: …").
template <typename Work>
Finding tried_past_locks(Work&& work) {
  Finding found(std::nullopt);
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kLockPause * attempt);
    met_lock = false;
    found = work();
    if (!met_lock) return found;
  }
  met_lock = false;
  return std::unexpected(
      check_failed("the database stayed locked: " +
                   (found ? found->value_or("locked") : found.error().message())));
}

template <typename Check>
Finding run_check(const fs::path& database, Check&& check) {
  return tried_past_locks([&]() -> Finding {
    auto conn = open_for_indexes(database);
    if (!conn) return std::unexpected(conn.error());
    return check(*conn);
  });
}

}  // namespace

Result<DerivedIndexFindings> check_derived_indexes(const fs::path& database) {
  std::vector<VirtualTable> tables;
  {
    auto conn = open_for_indexes(database);
    if (!conn) return std::unexpected(conn.error());
    tables = TRY(virtual_tables(*conn));
  }
  std::erase_if(tables,
                [](const VirtualTable& t) { return t.module != "vec0" && t.module != "fts5"; });
  // Per table the finding of its main check and, for a full-text table, of
  // its content check (an integrity-check's finding comes first).
  std::vector<Finding> main(tables.size(), Finding(std::nullopt));
  std::vector<Finding> content(tables.size(), Finding(std::nullopt));
  std::vector<std::function<void()>> tasks;
  const auto guarded = [&](Finding& into, auto check) {
    return [&database, &into, check = std::move(check)] {
      try {
        into = run_check(database, check);
      } catch (const std::exception& e) {
        into = std::unexpected(check_failed(e.what()));
      }
    };
  };
  // The integrity-checks one after the other: each takes the database's
  // write lock for as long as it runs.
  tasks.push_back([&] {
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (tables[i].module != "fts5") continue;
      guarded(main[i], [&table = tables[i]](Connection& conn) -> Finding {
        return full_text_integrity_problem(conn, table);
      })();
    }
  });
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const VirtualTable& table = tables[i];
    if (table.module == "vec0") {
      tasks.push_back(guarded(
          main[i], [&table](Connection& conn) -> Finding { return vector_problem(conn, table); }));
    } else {
      tasks.push_back(guarded(content[i], [&table](Connection& conn) -> Finding {
        return full_text_content_problem(conn, table, full_text_options(table));
      }));
    }
  }
  constexpr std::size_t kCheckThreads = 4;
  base::sync::parallel_for(tasks.size(), kCheckThreads, [&](std::size_t i) { tasks[i](); });
  DerivedIndexFindings found;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    Finding problem = std::move(main[i]);
    if (problem && !*problem) problem = std::move(content[i]);
    found.push_back({tables[i].name, tables[i].sql, std::move(problem)});
  }
  return found;
}

Result<void> repair_derived_indexes(const fs::path& database, const DerivedIndexFindings& found) {
  for (const DerivedIndexFinding& finding : found) {
    if (!finding.problem) return std::unexpected(finding.problem.error());
    if (!*finding.problem) continue;
    const std::string& problem = **finding.problem;
    const auto table = virtual_table(finding.table, finding.sql);
    if (!table || table->module != "fts5")
      return std::unexpected(cannot_rebuild(finding.table, problem));
    const FullTextOptions options = full_text_options(*table);
    if (!options.content) return std::unexpected(cannot_rebuild(table->name, problem));
    // Each step on a connection of its own: one that has met the damaged
    // index keeps nothing of it.
    const Finding rebuilt = tried_past_locks([&]() -> Finding {
      auto conn = open_for_indexes(database, true);
      if (!conn) return std::unexpected(conn.error());
      return rebuild_full_text(*conn, *table);
    });
    if (!rebuilt) return std::unexpected(rebuilt.error());
    if (*rebuilt)
      return std::unexpected(
          cannot_rebuild(table->name, problem + "; rebuilding it failed: " + **rebuilt));
    const Finding still = run_check(database, [&](Connection& conn) -> Finding {
      return full_text_problem(conn, *table, options);
    });
    if (!still) return std::unexpected(still.error());
    if (*still)
      return std::unexpected(
          cannot_rebuild(table->name, problem + "; after its rebuild " + **still));
    base::log::warn(
        kIndexTarget, "{}",
        base::log::log_line("Rebuilt a damaged full-text index of the restored database",
                            {{"index", table->name}, {"problem", problem}}));
  }
  return {};
}

void set_index_check_lock_wait_for_testing(std::chrono::milliseconds wait) {
  lock_wait_for_testing.store(static_cast<int>(wait.count()));
}

Result<void> restore_derived_indexes(const fs::path& database) {
  const DerivedIndexFindings found = TRY(check_derived_indexes(database));
  return repair_derived_indexes(database, found);
}

}  // namespace tarsk::core::pending_restore
