/*
 * Builds a synthetic chat export to import, and times a floor for such an import: the plain cost
 * of storing the same files and rows. read_import_floor takes an already imported database and its
 * documents folder, loads the stored files into memory and puts the tables in copying order.
 * time_import_floor then replays that into a copy of a template database, files first and rows
 * after. Both compare against the one template, so rows a fresh database already has are not
 * copied again. Failures end the process instead of being returned.
 */
#include "bench/import_bench_support.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"

namespace tarsk::bench {
namespace {

using Json = nlohmann::ordered_json;

// Messages hold only block ids; the text sits in one flat block list beside the topics. Fifty
// assistants each name one topic by number, so with 60 topics the last ten have messages but no
// assistant.
std::string cherry_data_json(int topics) {
  std::string listed, blocks;
  for (int t = 0; t < topics; ++t) {
    std::string messages;
    for (int m = 0; m < 4; ++m) {
      // Topic 3, message 1 gives c00003-1, and its block is c00003-1b, so the two lists match by
      // id.
      const std::string id = fmt::format("c{:05}-{}", t, m);
      messages += fmt::format(
          R"({}{{"id":"{}","role":"{}","createdAt":"{}","blocks":["{}b"],"modelId":"gpt-4o","model":{{"id":"gpt-4o","provider":"p1"}},"usage":{{"prompt_tokens":12,"completion_tokens":40}}}})",
          m == 0 ? "" : ",", id, m % 2 == 0 ? "user" : "assistant", 1700000000 + m, id);
      // This list runs across all topics, so only its very first entry goes without a comma, while
      // the message list starts anew for each topic.
      blocks += fmt::format(
          R"({}{{"id":"{}b","messageId":"{}","type":"main_text","content":"text {} of topic {} about harbour lights","createdAt":"{}"}})",
          t == 0 && m == 0 ? "" : ",", id, id, m, t, 1700000000 + m);
    }
    listed += fmt::format(R"({}{{"id":"c{:05}","messages":[{}]}})", t == 0 ? "" : ",", t, messages);
  }
  Json assistants = {{"assistants", Json::array()}};
  for (int a = 0; a < 50; ++a) {
    assistants["assistants"].push_back(
        {{"id", fmt::format("a{}", a)},
         {"name", fmt::format("Assistant {}", a)},
         {"prompt", "Be helpful."},
         {"topics", {{{"id", fmt::format("c{:05}", a)}, {"name", "Topic"}}}}});
  }
  const Json llm = {{"providers",
                     {{{"id", "p1"},
                       {"name", "Bench"},
                       {"type", "openai"},
                       {"apiHost", "https://api.example.com/v1"},
                       {"apiKey", "sk-bench-0123456789"},
                       {"models", {{{"id", "gpt-4o"}}}}}}}};
  // Each level is dumped to text and stored as a string in the next, so a reader has to parse
  // three times to reach the providers.
  const Json state = {{"llm", llm.dump()}, {"assistants", assistants.dump()}};
  const Json storage = {{"persist:cherry-studio", state.dump()}};
  return R"({"localStorage":)" + storage.dump() + R"(,"indexedDB":{"topics":[)" + listed +
         R"(],"message_blocks":[)" + blocks + "]}}";
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "import floor: %s\n", why.c_str());
  std::abort();
}

// A fresh home's database, made once, for the floor to copy.
const std::filesystem::path& template_database() {
  static const testing::TempDir dir;
  static const std::filesystem::path file = [] {
    const std::filesystem::path path = dir / "template.db";
    {
      // The inner block closes the pool before the path is handed out, so nobody copies or
      // attaches the file while it is still open here.
      auto pool = core::open_database(path.string());
      if (!pool) fail("the template database");
    }
    return path;
  }();
  return file;
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
    fail(sql.substr(0, 80) + ": " + (error != nullptr ? error : "?"));
}

std::vector<std::vector<std::string>> query(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    fail(sql + ": " + sqlite3_errmsg(db));
  std::vector<std::vector<std::string>> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const auto* text = sqlite3_column_text(stmt, c);
      // SQLite's text pointer is good only until the next step, so it is copied; NULL becomes an
      // empty string.
      row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return rows;
}

}  // namespace

ImportFloor read_import_floor(const std::filesystem::path& database,
                              const std::filesystem::path& documents) {
  ImportFloor floor;
  floor.database = database;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    fail("opening the imported database");
  exec(db, "ATTACH '" + template_database().string() + "' AS fresh");
  for (const auto& row : query(db, "SELECT storage_path FROM main.stored_files")) {
    // Rows may share a storage path; its bytes are read once, and here, so that reading them stays
    // out of the timing.
    if (!floor.files.contains(row[0])) floor.files[row[0]] = testing::read_file(documents / row[0]);
  }
  // Tables, less virtual tables and their shadows.
  std::set<std::string> virtual_tables;
  std::vector<std::string> tables;
  for (const auto& row : query(db,
                               "SELECT name, sql FROM main.sqlite_schema WHERE type = 'table' "
                               "AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    if (row[1].starts_with("CREATE VIRTUAL TABLE"))
      virtual_tables.insert(row[0]);
    else
      tables.push_back(row[0]);
  }
  std::vector<std::string> with_rows;
  std::set<std::string> seeded;
  for (const std::string& table : tables) {
    // Shadow tables are told by name: beside a virtual table docs, docs_data is passed over.
    const bool shadow =
        std::any_of(virtual_tables.begin(), virtual_tables.end(),
                    [&](const std::string& v) { return table.starts_with(v + "_"); });
    if (shadow) continue;
    const auto counts =
        query(db, fmt::format("SELECT (SELECT count(*) FROM main.\"{0}\"), (SELECT count(*) FROM "
                              "fresh.\"{0}\")",
                              table));
    // Only tables that grew are copied. With 3 rows in the fresh database, 3 imported rows leave
    // the table out, while 5 put it in, marked as seeded.
    if (std::stoll(counts[0][0]) > std::stoll(counts[0][1])) with_rows.push_back(table);
    if (std::stoll(counts[0][1]) > 0) seeded.insert(table);
  }
  // Parents first.
  std::set<std::string> placed;
  // Each pass places the tables whose parents are already placed. If a child sorts before its
  // parent, it waits in the first pass and is placed in the second.
  while (floor.tables.size() < with_rows.size()) {
    bool progressed = false;
    for (const std::string& table : with_rows) {
      if (placed.contains(table)) continue;
      bool ready = true;
      for (const auto& fk :
           query(db, fmt::format("SELECT \"table\" FROM pragma_foreign_key_list('{}')", table))) {
        // A table's reference to itself does not hold it back, nor does a parent that is not being
        // copied: that one would never be placed.
        const bool pending =
            fk[0] != table && !placed.contains(fk[0]) &&
            std::find(with_rows.begin(), with_rows.end(), fk[0]) != with_rows.end();
        ready = ready && !pending;
      }
      if (!ready) continue;
      placed.insert(table);
      floor.tables.emplace_back(table, seeded.contains(table));
      progressed = true;
    }
    // A pass that places nothing would repeat forever, as the tables left wait on each other.
    if (!progressed) fail("the imported tables' foreign keys form a cycle");
  }
  sqlite3_close(db);
  return floor;
}

// Returns milliseconds from the first file written to the commit; copying the template, opening
// and attaching are outside the clock.
double time_import_floor(const ImportFloor& floor) {
  testing::TempDir dir;
  const std::filesystem::path database = dir / "floor.db";
  std::filesystem::copy_file(template_database(), database);
  const std::filesystem::path documents = dir / "documents";
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) fail("opening the floor's database");
  const core::PoolOptions pool;
  exec(db, fmt::format("PRAGMA foreign_keys=ON; PRAGMA cache_size=-{}", pool.page_cache_kib));
  sqlite3_busy_timeout(db, static_cast<int>(pool.busy_timeout.count()));
  exec(db, "ATTACH '" + floor.database.string() + "' AS src");
  // What earlier rounds wrote reaches the disk first, untimed.
  ::sync();
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::filesystem::path> written, folders;
  for (const auto& [path, bytes] : floor.files) {
    const std::filesystem::path file = documents / path;
    if (std::find(folders.begin(), folders.end(), file.parent_path()) == folders.end()) {
      std::filesystem::create_directories(file.parent_path());
      folders.push_back(file.parent_path());
    }
    // A file that already exists or a short write counts as failure. The range sync only starts
    // the writing out; the fsync below is what waits for it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      fail("writing " + file.string());
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
    written.push_back(file);
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> flushers;
  for (int t = 0; t < 8; ++t) {
    flushers.emplace_back([&] {
      // The shared counter gives each index to one thread, and a thread stops at its first index
      // past the end. The list of files no longer changes by then.
      for (std::size_t i; (i = next++) < written.size();) {
        const int fd = ::open(written[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) fail("flushing " + written[i].string());
        ::close(fd);
      }
    });
  }
  // All files are flushed before their folders, and both before the transaction, so no committed
  // row names a file that is not yet on disk.
  for (std::thread& flusher : flushers) flusher.join();
  for (const std::filesystem::path& folder : folders)
    if (!base::sync_folder(folder)) fail("flushing " + folder.string());
  exec(db, "BEGIN IMMEDIATE");
  for (const auto& [table, seeded] : floor.tables) {
    // If the fresh database has rowids 1 to 3 and the import 1 to 5, only 4 and 5 are copied.
    // Every copied table needs a rowid, and the star needs the same column order on both sides.
    exec(db, fmt::format(
                 "INSERT INTO main.\"{0}\" SELECT * FROM src.\"{0}\"{1} ORDER BY rowid", table,
                 seeded ? fmt::format(" WHERE rowid NOT IN (SELECT rowid FROM main.\"{}\")", table)
                        : ""));
  }
  exec(db, "COMMIT");
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  sqlite3_close(db);
  return ms;
}

// Zipping from inside the folder puts data.json at the archive's root, without a leading
// directory. It needs the zip command.
std::filesystem::path write_cherry_data_zip(const std::filesystem::path& folder, int topics) {
  testing::write_file(folder / "cherry" / "data.json", cherry_data_json(topics));
  const auto zipped =
      testing::run_command("cd " + testing::shell_quote((folder / "cherry").string()) +
                           " && zip -q ../cherry.zip data.json");
  if (zipped.exit_code != 0) std::abort();
  return folder / "cherry.zip";
}

}  // namespace tarsk::bench
