// The Kelivo and Cherry Studio imports through the bridge of the real
// program, on inputs no test fixture resembles (bench/held_out_imports.hpp,
// made at run time): a Kelivo zip whose chats.json passes 240 MB (230 MiB) with 2,500
// attachments of 8 to 128 KiB named through Windows paths, and a Cherry
// Studio zip of 12,000 topics and 3,000 files named by `image` and `file`
// blocks, CJK names in both.
//
// Ours: the command timed from its request to its answer, each on a
// freshly started program on a fresh home (start-up not counted), with the
// program's peak resident memory over it (VmHWM, reset first) beside what
// it held before. The floor, in this process: exactly the rows the import
// stored, copied from its database by INSERT ... SELECT, table after table
// in the order their foreign keys need, into a fresh database of the same
// schema (its full-text trigger and indexes firing) on a connection set up
// as the pool's are, in one BEGIN IMMEDIATE transaction; and the files its
// stored-file rows name written again under the same names, each written
// whole with its write-back started, then all flushed side by side on
// eight threads, then each folder flushed once: the least a durable write of
// the same rows and files takes, with no reading and no conversion.
//
// Rounds (TARSK_HELD_OUT_ROUNDS, 3 by default) rotate the order of the
// sides: ours then the floor in even rounds, the floor then ours in odd
// ones, the floor copying the rows of the import run last (every import of
// an input stores the same rows). TARSK_HELD_OUT_BASELINE names another
// build's `tarsk` (an earlier one, say), whose import then runs in each
// round too, the three sides' order rotating round by round. Printed: each
// round with the machine's load and the cores the bench may use, each
// side's minimum and median, the ratio of the medians and the rounds' own
// ratios. Run it pinned (`taskset -c 8-11 scripts/bench
// --benchmark_filter=HeldOut`); TARSK_HELD_OUT_DIR keeps the inputs in that
// folder for the next run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "bench/bench_program.hpp"
#include "bench/held_out_imports.hpp"
#include "bench/side_by_side.hpp"
#include "core/db.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarsk;
namespace fs = std::filesystem;

constexpr std::size_t kKelivoChatsBytes = std::size_t{230} << 20;
constexpr std::size_t kKelivoFiles = 2500;
constexpr std::size_t kCherryTopics = 12'000;
constexpr std::size_t kCherryFiles = 3000;

int rounds() {
  const char* text = std::getenv("TARSK_HELD_OUT_ROUNDS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 3;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::string cores_text() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "cores unknown";
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(c);
  }
  return fmt::format("{} cores ({})", CPU_COUNT(&set), out);
}

std::uint64_t status_bytes(int pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  return 0;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "held-out import bench: %s\n", why.c_str());
  std::abort();
}

// The inputs, made once a run (or kept in TARSK_HELD_OUT_DIR).
class Inputs {
 public:
  Inputs() {
    const char* kept = std::getenv("TARSK_HELD_OUT_DIR");
    dir_ = kept != nullptr && *kept != '\0' ? fs::absolute(kept) : temp_.path();
    fs::create_directories(dir_);
    kelivo_ = made("kelivo", [&] {
      return bench::write_held_out_kelivo(dir_ / "kelivo", kKelivoChatsBytes, kKelivoFiles);
    });
    cherry_ = made("cherry", [&] {
      return bench::write_held_out_cherry(dir_ / "cherry", kCherryTopics, kCherryFiles);
    });
  }
  fs::path zip(const std::string& name) const { return dir_ / (name + ".zip"); }
  const bench::HeldOutCounts& kelivo() const { return kelivo_; }
  const bench::HeldOutCounts& cherry() const { return cherry_; }

 private:
  template <typename Make>
  bench::HeldOutCounts made(const std::string& name, Make&& make) {
    const fs::path noted = dir_ / (name + ".counts");
    bench::HeldOutCounts counts;
    if (std::ifstream in(noted); in >> counts.bytes >> counts.conversations >> counts.messages >>
                                 counts.files >> counts.file_bytes)
      return counts;
    counts = make();
    if (!bench::zip_held_out_folder(dir_ / name, zip(name))) fail("zipping " + name);
    fs::remove_all(dir_ / name);
    std::ofstream(noted) << counts.bytes << ' ' << counts.conversations << ' ' << counts.messages
                         << ' ' << counts.files << ' ' << counts.file_bytes << '\n';
    return counts;
  }

  testing::TempDir temp_;
  fs::path dir_;
  bench::HeldOutCounts kelivo_, cherry_;
};

// A fresh home's database, made once, for the floor to copy.
const fs::path& template_database() {
  static const testing::TempDir dir;
  static const fs::path file = [] {
    const fs::path path = dir / "template.db";
    {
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
      row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return rows;
}

// What the floor writes again of one import: its files' bytes by storage
// path, and the tables holding rows a fresh database does not, in an order
// their foreign keys allow.
struct FloorInput {
  fs::path database;
  std::map<std::string, std::string> files;
  // Each table, and whether a fresh database holds rows of it already.
  std::vector<std::pair<std::string, bool>> tables;
};

FloorInput read_floor_input(const fs::path& database, const fs::path& documents) {
  FloorInput input;
  input.database = database;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    fail("opening the imported database");
  exec(db, "ATTACH " + std::string("'") + template_database().string() + "' AS fresh");
  for (const auto& row : query(db, "SELECT storage_path FROM main.stored_files")) {
    if (!input.files.contains(row[0])) input.files[row[0]] = testing::read_file(documents / row[0]);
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
    const bool shadow =
        std::any_of(virtual_tables.begin(), virtual_tables.end(),
                    [&](const std::string& v) { return table.starts_with(v + "_"); });
    if (shadow) continue;
    const auto counts =
        query(db, fmt::format("SELECT (SELECT count(*) FROM main.\"{0}\"), (SELECT count(*) FROM "
                              "fresh.\"{0}\")",
                              table));
    if (std::stoll(counts[0][0]) > std::stoll(counts[0][1])) with_rows.push_back(table);
    if (std::stoll(counts[0][1]) > 0) seeded.insert(table);
  }
  // Parents first.
  std::set<std::string> placed;
  while (input.tables.size() < with_rows.size()) {
    bool progressed = false;
    for (const std::string& table : with_rows) {
      if (placed.contains(table)) continue;
      bool ready = true;
      for (const auto& fk : query(db, fmt::format("SELECT \"table\" FROM "
                                                  "pragma_foreign_key_list('{}')",
                                                  table))) {
        const bool pending =
            fk[0] != table && !placed.contains(fk[0]) &&
            std::find(with_rows.begin(), with_rows.end(), fk[0]) != with_rows.end();
        ready = ready && !pending;
      }
      if (!ready) continue;
      placed.insert(table);
      input.tables.emplace_back(table, seeded.contains(table));
      progressed = true;
    }
    if (!progressed) fail("the imported tables' foreign keys form a cycle");
  }
  sqlite3_close(db);
  return input;
}

// The floor of one import (see the top): milliseconds.
double time_floor(const FloorInput& input) {
  testing::TempDir dir;
  const fs::path database = dir / "floor.db";
  fs::copy_file(template_database(), database);
  const fs::path documents = dir / "documents";
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) fail("opening the floor's database");
  const core::PoolOptions pool;
  exec(db, fmt::format("PRAGMA foreign_keys=ON; PRAGMA cache_size=-{}", pool.page_cache_kib));
  sqlite3_busy_timeout(db, static_cast<int>(pool.busy_timeout.count()));
  exec(db, "ATTACH '" + input.database.string() + "' AS src");
  ::sync();
  const auto began = std::chrono::steady_clock::now();
  std::vector<fs::path> written, folders;
  for (const auto& [path, bytes] : input.files) {
    const fs::path file = documents / path;
    if (std::find(folders.begin(), folders.end(), file.parent_path()) == folders.end()) {
      fs::create_directories(file.parent_path());
      folders.push_back(file.parent_path());
    }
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
      for (std::size_t i; (i = next++) < written.size();) {
        const int fd = ::open(written[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) fail("flushing " + written[i].string());
        ::close(fd);
      }
    });
  }
  for (std::thread& flusher : flushers) flusher.join();
  for (const fs::path& folder : folders)
    if (!base::sync_folder(folder)) fail("flushing " + folder.string());
  exec(db, "BEGIN IMMEDIATE");
  for (const auto& [table, seeded] : input.tables) {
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

struct ImportCase {
  ImportCase(std::string name, const char* command, fs::path zip, std::size_t input_bytes)
      : name(std::move(name)), command(command), zip(std::move(zip)), input_bytes(input_bytes) {}
  std::string name;
  const char* command;
  fs::path zip;
  std::size_t input_bytes;  // chats.json or data.json
  bench::Samples ours, floor, ratio, peak_over_idle;
  bench::Samples baseline, baseline_ratio, baseline_peak;
  std::optional<FloorInput> last;
  // The home of the import run last, whose database `last` copies.
  std::unique_ptr<testing::TempDir> last_home;
};

// One import through the bridge on a fresh home; its rows and files are
// read for the floor after.
double time_import(ImportCase& c, const fs::path& tarsk, bench::Samples& peaks) {
  auto kept = std::make_unique<testing::TempDir>();
  const testing::TempDir& home = *kept;
  double ms = 0;
  {
    bench::BenchProgram program(home.path(), {}, tarsk);
    if (!program.wait_first_answer("get_settings", "{}")) fail("tarsk did not answer");
    program.wait_until_idle();
    const std::uint64_t idle = status_bytes(program.pid(), "VmRSS:");
    std::ofstream("/proc/" + std::to_string(program.pid()) + "/clear_refs") << "5";
    const std::string body =
        R"({"path":")" + c.zip.string() + R"(","options":{"importProviderKeys":true}})";
    bench::Samples one;
    const auto reply = one.time_ms([&] { return program.call(c.command, body); });
    ms = one.min();
    const std::uint64_t peak = status_bytes(program.pid(), "VmHWM:");
    if (reply.status != 200) fail(c.name + ": " + reply.body.substr(0, 400));
    peaks.add(mib(peak > idle ? peak - idle : 0));
    std::fprintf(stderr, "  %s (%s): %s; idle %.0f MiB, peak %.0f MiB\n", c.name.c_str(),
                 tarsk.c_str(), reply.body.substr(0, 200).c_str(), mib(idle), mib(peak));
  }
  c.last.reset();
  c.last_home = std::move(kept);
  c.last = read_floor_input(home / ".tarsk" / "tarsk.db", home / "Documents" / "tarsk");
  return ms;
}

void BM_HeldOutImportsThroughTheBridgeBesideInsertSelect(benchmark::State& state) {
  const Inputs inputs;
  ImportCase cases[] = {
      ImportCase{
          fmt::format(
              "Kelivo zip, held out: chats.json {:.0f} MB, {} messages, {} files of {:.0f} MB",
              inputs.kelivo().bytes / 1e6, inputs.kelivo().messages, inputs.kelivo().files,
              inputs.kelivo().file_bytes / 1e6),
          "import_kelivo_backup", inputs.zip("kelivo"), inputs.kelivo().bytes},
      ImportCase{
          fmt::format(
              "Cherry Studio zip, held out: data.json {:.0f} MB, {} topics, {} messages, {} "
              "files of {:.0f} MB",
              inputs.cherry().bytes / 1e6, inputs.cherry().conversations, inputs.cherry().messages,
              inputs.cherry().files, inputs.cherry().file_bytes / 1e6),
          "import_cherry_studio_backup", inputs.zip("cherry"), inputs.cherry().bytes},
  };
  std::fprintf(stderr, "held-out imports: %s, %s\n", cores_text().c_str(),
               bench::load_average_text().c_str());
  const char* baseline_text = std::getenv("TARSK_HELD_OUT_BASELINE");
  const std::optional<fs::path> baseline =
      baseline_text != nullptr && *baseline_text != '\0'
          ? std::optional<fs::path>(fs::absolute(baseline_text))
          : std::nullopt;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      for (ImportCase& c : cases) {
        // The sides in this round's order: 0 ours, 1 the floor, 2 the
        // baseline; the floor never before the first import.
        std::vector<int> sides = {0, 1};
        if (baseline) sides.push_back(2);
        std::rotate(sides.begin(),
                    sides.begin() +
                        static_cast<std::ptrdiff_t>(static_cast<std::size_t>(round) % sides.size()),
                    sides.end());
        if (!c.last && sides.front() == 1)
          std::rotate(sides.begin(), sides.begin() + 1, sides.end());
        double ours = 0, floor = 0, before = 0;
        std::string order;
        for (const int side : sides) {
          order += std::string(order.empty() ? "" : ", ") + (side == 0   ? "ours"
                                                             : side == 1 ? "floor"
                                                                         : "baseline");
          if (side == 0) ours = time_import(c, bench::tarsk_program(), c.peak_over_idle);
          if (side == 1) floor = time_floor(*c.last);
          if (side == 2) before = time_import(c, *baseline, c.baseline_peak);
        }
        c.ours.add(ours);
        c.floor.add(floor);
        c.ratio.add(ours / floor);
        if (baseline) {
          c.baseline.add(before);
          c.baseline_ratio.add(before / floor);
        }
        std::fprintf(
            stderr, "round %d (%s) %s: ours %.0f ms, floor %.0f ms, %.2f x%s; %s; %s\n", round + 1,
            order.c_str(), c.command, ours, floor, ours / floor,
            baseline ? fmt::format("; baseline {:.0f} ms, {:.2f} x", before, before / floor).c_str()
                     : "",
            cores_text().c_str(), bench::load_average_text().c_str());
      }
    }
  }
  for (const ImportCase& c : cases) {
    bench::print_side_by_side(c.name, c.ours, "INSERT ... SELECT of its rows and its files written",
                              c.floor, "ms");
    std::fprintf(stderr,
                 "%s: ratio of a round min %.2f median %.2f max %.2f over %zu rounds; peak over "
                 "idle min %.0f median %.0f MiB, %.2f x the input (%.0f MiB), %.0f MiB beside "
                 "it\n",
                 c.name.c_str(), c.ratio.min(), c.ratio.median(), c.ratio.max(), c.ratio.size(),
                 c.peak_over_idle.min(), c.peak_over_idle.median(),
                 c.peak_over_idle.median() / mib(c.input_bytes), mib(c.input_bytes),
                 c.peak_over_idle.median() - mib(c.input_bytes));
    if (baseline) {
      std::fprintf(stderr,
                   "%s, the baseline: min %.0f median %.0f ms; ratio of a round min %.2f median "
                   "%.2f max %.2f; peak over idle median %.0f MiB\n",
                   c.name.c_str(), c.baseline.min(), c.baseline.median(), c.baseline_ratio.min(),
                   c.baseline_ratio.median(), c.baseline_ratio.max(), c.baseline_peak.median());
    }
  }
  const char* const keys[] = {"kelivo", "cherry"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string key = keys[i];
    state.counters[key + "_ms"] = cases[i].ours.median();
    state.counters[key + "_floor_ms"] = cases[i].floor.median();
    state.counters[key + "_round_ratio"] = cases[i].ratio.median();
    state.counters[key + "_peak_mib"] = cases[i].peak_over_idle.median();
  }
}
BENCHMARK(BM_HeldOutImportsThroughTheBridgeBesideInsertSelect)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
