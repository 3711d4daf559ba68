// The SQL text that SQLite stores for every table, index, trigger and
// virtual table once the whole list has run, compared with a reviewed copy.
// Quoting, type words, clause order, defaults, keys and ON DELETE actions
// are all visible in that text. After an intended schema change, rerun with
// TARSK_UPDATE_GOLDEN=1 to rewrite the copy, then review its diff.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "migration/fresh_schema.hpp"
#include "migration/migrator.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::migration {
namespace {

const std::string kGoldenPath =
    tarsk::testing::source_dir() + "/migration/testdata/schema.golden.sql";
const std::string kFreshSchemaPath = tarsk::testing::source_dir() + "/migration/fresh_schema.inc";
const std::string kFreshDatabasePath =
    tarsk::testing::source_dir() + "/migration/fresh_database.inc";

bool updating_golden() {
  const char* update = std::getenv("TARSK_UPDATE_GOLDEN");
  return update != nullptr && std::string(update) == "1";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// SQLite's `datetime('now')` on the connection: "YYYY-MM-DD HH:MM:SS".
std::string sql_now(base::sqlite::Connection& conn) {
  return testing::query_value(conn, "SELECT datetime('now')");
}

// The span of a run: a stored text of the time format that falls inside it
// is a time the run took.
struct TimeWindow {
  std::string from;
  std::string to;
  bool holds(const base::sqlite::Value& value) const {
    const auto* text = std::get_if<std::string>(&value);
    return text != nullptr && text->size() == from.size() && *text >= from && *text <= to;
  }
};

std::string sql_literal(const base::sqlite::Value& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return "NULL";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", *d);
    std::string out = text;
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
  }
  if (const auto* s = std::get_if<std::string>(&value)) {
    std::string out = "'";
    for (char c : *s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  const auto& blob = std::get<base::sqlite::Blob>(value);
  std::string out = "X'";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (auto b : blob) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out + "'";
}

// The tables SQLite makes for a virtual table itself.
std::set<std::string> shadow_tables(base::sqlite::Connection& conn) {
  auto names = testing::query_column(
      conn, "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'shadow'");
  return {names.begin(), names.end()};
}

// The fresh schema of a database the migrations made one by one within
// `window`: every object in the order they were created (SQLite's own
// tables, the ledger, the tables of virtual tables and automatic indexes
// aside, as those come by themselves), then every row they left, a time
// taken within `window` written as `datetime('now')`; and the file that
// holds them.
struct FreshSchemaText {
  std::string sql;
  std::string rows;
  std::string file;
};

FreshSchemaText fresh_schema_file(base::sqlite::Connection& conn, const TimeWindow& window) {
  const auto shadows = shadow_tables(conn);
  FreshSchemaText made;
  std::vector<std::string> tables;
  auto objects = conn.prepare(
      "SELECT type, name, sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid");
  EXPECT_TRUE(objects);
  while (objects && objects->step().value_or(false)) {
    const std::string name = objects->get_text("name").value();
    if (name.starts_with("sqlite_") || name == kLedgerTable || shadows.contains(name)) continue;
    made.sql += objects->get_text("sql").value() + ";\n";
    const std::string type = objects->get_text("type").value();
    const std::string text = objects->get_text("sql").value();
    if (type == "table" && !text.starts_with("CREATE VIRTUAL")) tables.push_back(name);
  }
  for (const auto& table : tables) {
    auto rows = conn.prepare("SELECT * FROM " + quote_identifier(table));
    EXPECT_TRUE(rows);
    while (rows && rows->step().value_or(false)) {
      std::string columns, values;
      for (int i = 0; i < rows->column_count(); ++i) {
        const auto value = rows->value_at(i);
        columns += (i ? ", " : "") + quote_identifier(rows->column_name(i));
        values += (i ? ", " : "") + (window.holds(value) ? "datetime('now')" : sql_literal(value));
      }
      made.rows += "INSERT INTO " + quote_identifier(table) + " (" + columns + ") VALUES (" +
                   values + ");\n";
    }
  }
  const auto list = migration_list();
  made.file =
      "// Made by migration/schema_golden_test.cpp (TARSK_UPDATE_GOLDEN=1): not edited by "
      "hand.\n"
      "constexpr std::string_view kFreshSchemaThrough = \"" +
      std::string(list.back()->name()) +
      "\";\n"
      "constexpr std::string_view kFreshSchemaSql = R\"sql(\n" +
      made.sql +
      ")sql\";\n"
      "constexpr std::string_view kFreshRowsSql = R\"sql(\n" +
      made.rows + ")sql\";\n";
  return made;
}

// What stands in the image for the times a new database records, put in
// their place when one is made: an `applied_at` that takes SQLite's 8-byte
// integer, and a `datetime('now')`.
constexpr std::int64_t kAppliedAtMark = 0x7A7A7A7A7A7A7A7A;
constexpr std::string_view kNowTextMark = "9999-12-31 23:59:59";

// The bytes of the database the ledger, `sql` and `rows` make, every
// migration of the list recorded, in the write-ahead log's mode, the times
// marked, as the program writes a new database from them.
std::string fresh_database_bytes(const std::filesystem::path& file, const FreshSchemaText& made) {
  std::string rows = made.rows;
  const std::string now = "datetime('now')";
  for (auto at = rows.find(now); at != std::string::npos; at = rows.find(now, at))
    rows.replace(at, now.size(), "'" + std::string(kNowTextMark) + "'");
  {
    auto conn = base::sqlite::Connection::open(file);
    EXPECT_TRUE(conn);
    if (!conn) return {};
    EXPECT_TRUE(conn->execute("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"));
    EXPECT_TRUE(applied_migration_names(*conn));  // makes the ledger
    EXPECT_TRUE(conn->execute("BEGIN IMMEDIATE"));
    EXPECT_TRUE(conn->execute(made.sql));
    EXPECT_TRUE(conn->execute(rows));
    for (const Migration* m : migration_list()) {
      EXPECT_TRUE(conn->run("INSERT INTO " + quote_identifier(kLedgerTable) +
                                " (\"version\", \"applied_at\") VALUES (?1, ?2)",
                            m->name(), kAppliedAtMark));
    }
    EXPECT_TRUE(conn->execute("COMMIT"));
    EXPECT_TRUE(conn->execute("PRAGMA journal_mode=WAL"));
  }
  return read_file(file.string());
}

// Where `mark` is in `bytes`.
std::vector<std::size_t> places_of(const std::string& bytes, std::string_view mark) {
  std::vector<std::size_t> places;
  for (auto at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at + mark.size()))
    places.push_back(at);
  return places;
}

std::string offsets_array(std::string_view name, const std::vector<std::size_t>& places) {
  std::string out = "constexpr std::uint32_t " + std::string(name) + "[] = {";
  for (std::size_t i = 0; i < places.size(); ++i) {
    out += i % 12 == 0 ? "\n    " : " ";
    out += std::to_string(places[i]) + ",";
  }
  return out + "\n};\n";
}

// The image file of those bytes (migration/fresh_schema.hpp): the runs of
// at least 16 zeros left out, the times' places listed.
std::string fresh_database_file(std::string_view through, const std::string& bytes) {
  std::string applied_mark(8, '\0');
  for (int i = 0; i < 8; ++i)
    applied_mark[i] = static_cast<char>(static_cast<std::uint64_t>(kAppliedAtMark) >> (56 - 8 * i));
  const auto applied_at = places_of(bytes, applied_mark);
  const auto now_text = places_of(bytes, kNowTextMark);
  EXPECT_EQ(applied_at.size(), migration_list().size());
  EXPECT_FALSE(now_text.empty());
  std::string runs, literals;
  std::size_t literal_count = 0, run_count = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // The zeros here when there are 16 or more of them (or they end the
    // file), then the bytes up to the next such run.
    std::size_t zeros = 0;
    while (at + zeros < bytes.size() && bytes[at + zeros] == '\0') ++zeros;
    if (zeros < 16 && at + zeros < bytes.size()) zeros = 0;
    std::size_t end = at + zeros;
    for (std::size_t quiet = 0; end < bytes.size();) {
      quiet = bytes[end++] == '\0' ? quiet + 1 : 0;
      if (quiet == 16) {
        end -= 16;
        break;
      }
    }
    for (std::size_t i = at + zeros; i < end; ++i) {
      literals += literal_count % 16 == 0 ? "\n    " : " ";
      literals += std::to_string(static_cast<unsigned char>(bytes[i])) + ",";
      ++literal_count;
    }
    runs += run_count % 6 == 0 ? "\n    " : " ";
    runs += "{" + std::to_string(zeros) + ", " + std::to_string(end - at - zeros) + "},";
    ++run_count;
    at = end;
  }
  return "// Made by migration/schema_golden_test.cpp (TARSK_UPDATE_GOLDEN=1): not edited by "
         "hand.\n"
         "constexpr std::string_view kFreshDatabaseThrough = \"" +
         std::string(through) +
         "\";\n"
         "constexpr std::size_t kFreshDatabaseBytes = " +
         std::to_string(bytes.size()) +
         ";\n"
         "constexpr FreshImageRun kFreshDatabaseRuns[] = {" +
         runs +
         "\n};\n"
         "constexpr unsigned char kFreshDatabaseLiterals[] = {" +
         literals + "\n};\n" + offsets_array("kFreshDatabaseAppliedAt", applied_at) +
         offsets_array("kFreshDatabaseNowText", now_text);
}

// Every row of every table (SQLite's own and those of virtual tables
// included, the ledger aside), times taken within `window` as "<now>".
std::string dump_rows(base::sqlite::Connection& conn, const TimeWindow& window) {
  std::string out;
  for (const auto& table :
       testing::query_column(conn,
                             "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql NOT LIKE "
                             "'CREATE VIRTUAL%' ORDER BY name")) {
    if (table == kLedgerTable) continue;
    auto rows = conn.prepare("SELECT * FROM " + quote_identifier(table) + " ORDER BY 1");
    EXPECT_TRUE(rows);
    while (rows && rows->step().value_or(false)) {
      out += table + ":";
      for (int i = 0; i < rows->column_count(); ++i) {
        const auto value = rows->value_at(i);
        out += " " + (window.holds(value) ? std::string("<now>") : sql_literal(value));
      }
      out += "\n";
    }
  }
  return out;
}

std::string dump_schema(base::sqlite::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT type, name, tbl_name, sql FROM sqlite_master "
      "ORDER BY tbl_name, CASE type WHEN 'table' THEN 0 WHEN 'index' THEN 1 ELSE 2 END, name");
  EXPECT_TRUE(stmt);
  std::string out;
  while (stmt && stmt->step().value_or(false)) {
    out += "-- " + stmt->get_text("type").value() + " " + stmt->get_text("name").value() + " on " +
           stmt->get_text("tbl_name").value() + "\n";
    if (auto sql = stmt->get_optional_text("sql").value()) out += *sql + ";\n";
    out += "\n";
  }
  return out;
}

TEST(SchemaGoldenTest, FullyMigratedSchemaMatchesReviewedCopy) {
  testing::TempDir dir;
  auto conn = testing::open_test_database(dir / "golden.db");
  ASSERT_TRUE(run_pending_migrations(conn));
  std::string actual = dump_schema(conn);

  if (updating_golden()) {
    std::ofstream(kGoldenPath, std::ios::binary) << actual;
    GTEST_SKIP() << "rewrote " << kGoldenPath;
  }
  std::ifstream in(kGoldenPath, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << kGoldenPath;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str());
}

TEST(SchemaGoldenTest, UpgradedDatabaseEndsWithTheSameSchemaAsAFreshOne) {
  // A database migrated in several sittings ends exactly like a fresh one.
  testing::TempDir dir;
  auto fresh = testing::open_test_database(dir / "fresh.db");
  ASSERT_TRUE(run_pending_migrations(fresh));
  auto stepped = testing::open_test_database(dir / "stepped.db");
  for (std::size_t n : {1u, 9u, 22u, 33u, 45u, 54u})
    ASSERT_TRUE(run_first_migrations_for_testing(stepped, n));
  ASSERT_TRUE(run_pending_migrations(stepped));
  EXPECT_EQ(dump_schema(stepped), dump_schema(fresh));
}

TEST(SchemaGoldenTest, FreshSchemaFileIsWhatTheMigrationsMake) {
  // The files a new database is made from, written again from the list run
  // one by one: a new or changed migration fails here until they are
  // rewritten.
  testing::TempDir dir;
  auto conn = testing::open_test_database(dir / "stepped.db");
  TimeWindow window{sql_now(conn), {}};
  ASSERT_TRUE(run_migrations_one_by_one_for_testing(conn));
  window.to = sql_now(conn);
  const FreshSchemaText made = fresh_schema_file(conn, window);
  const std::string through(migration_list().back()->name());
  if (updating_golden()) {
    std::ofstream(kFreshSchemaPath, std::ios::binary) << made.file;
    std::ofstream(kFreshDatabasePath, std::ios::binary)
        << fresh_database_file(through, fresh_database_bytes(dir / "image.db", made));
    GTEST_SKIP() << "rewrote " << kFreshSchemaPath << " and " << kFreshDatabasePath;
  }
  EXPECT_EQ(read_file(kFreshSchemaPath), made.file);
  EXPECT_EQ(fresh_schema().through, through);

  // The image holds what the script makes (SQLite may write the same
  // objects in other bytes, so the two are compared as databases), with
  // the time it is laid out for in its places.
  const FreshImage image = fresh_image();
  EXPECT_EQ(image.through, through) << "rewrite it with TARSK_UPDATE_GOLDEN=1";
  constexpr std::int64_t kMadeAt = 1767225600;  // 2026-01-01 00:00:00 UTC
  const std::string bytes = fresh_image_file(image, kMadeAt);
  ASSERT_EQ(bytes.size(), image.bytes);
  std::ofstream(dir / "from_image.db", std::ios::binary) << bytes;
  (void)fresh_database_bytes(dir / "from_script.db", made);
  auto from_image = base::sqlite::Connection::open(dir / "from_image.db");
  auto from_script = base::sqlite::Connection::open(dir / "from_script.db");
  ASSERT_TRUE(from_image && from_script);
  EXPECT_EQ(dump_schema(*from_image), dump_schema(*from_script))
      << "rewrite it with TARSK_UPDATE_GOLDEN=1";
  const std::string mark(kNowTextMark);
  EXPECT_EQ(dump_rows(*from_image, {"2026-01-01 00:00:00", "2026-01-01 00:00:00"}),
            dump_rows(*from_script, {mark, mark}))
      << "rewrite it with TARSK_UPDATE_GOLDEN=1";
  std::vector<std::string> recorded;
  for (const Migration* m : migration_list())
    recorded.push_back(std::string(m->name()) + " " + std::to_string(kMadeAt));
  EXPECT_EQ(testing::query_column(*from_image,
                                  "SELECT version || ' ' || applied_at FROM tarsk_migrations "
                                  "ORDER BY rowid"),
            recorded)
      << "rewrite it with TARSK_UPDATE_GOLDEN=1";
  EXPECT_EQ(testing::query_value(*from_image, "PRAGMA integrity_check"), "ok");
  // A damaged image is refused rather than written.
  FreshImage damaged = image;
  damaged.literals = damaged.literals.first(damaged.literals.size() - 1);
  EXPECT_TRUE(fresh_image_file(damaged, kMadeAt).empty());
}

// A new database, made from the script on an empty database or written
// from the image, is the one the list run one by one makes.
TEST(SchemaGoldenTest, NewDatabaseIsTheOneTheMigrationsMakeOneByOne) {
  testing::TempDir dir;
  auto stepped = testing::open_test_database(dir / "stepped.db");
  TimeWindow window{sql_now(stepped), {}};
  ASSERT_TRUE(run_migrations_one_by_one_for_testing(stepped));
  for (const bool from_image : {false, true}) {
    SCOPED_TRACE(from_image ? "from the image" : "from the script");
    const auto file = dir / (from_image ? "image.db" : "script.db");
    {
      testing::LogCapture log(base::log::Level::Debug);
      if (from_image) {
        auto made = make_new_database_from_image(file);
        ASSERT_TRUE(made && *made);
      } else {
        auto fresh = testing::open_test_database(file);
        ASSERT_TRUE(run_pending_migrations(fresh));
      }
      EXPECT_EQ(log.starting_with("Making the new database from the fresh schema").size(), 1u);
      EXPECT_EQ(log.starting_with("Migration '").size(), migration_list().size());
    }
    auto fresh = testing::open_test_database(file);
    window.to = sql_now(fresh);
    EXPECT_EQ(dump_schema(fresh), dump_schema(stepped));
    EXPECT_EQ(dump_rows(fresh, window), dump_rows(stepped, window));
    EXPECT_EQ(
        testing::query_column(fresh, "SELECT version FROM tarsk_migrations ORDER BY rowid"),
        testing::query_column(stepped, "SELECT version FROM tarsk_migrations ORDER BY rowid"));
    EXPECT_EQ(testing::query_value(fresh, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(testing::query_value(fresh, "PRAGMA journal_mode"), "wal");
    // The seeded note is there, and the full-text index is whole.
    EXPECT_EQ(testing::query_value(fresh, "SELECT id FROM memory_l1"), "global");
    EXPECT_TRUE(fresh.execute("INSERT INTO messages_fts(messages_fts) VALUES ('integrity-check')"));
  }
}

}  // namespace
}  // namespace tarsk::migration
