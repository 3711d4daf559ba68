// k-nearest-neighbour search and insertion of our vec0 module beside the
// published sqlite-vec 0.1.9 extension, on the same database file in the
// same run, the searches in rounds whose order turns every round (the
// floor, ours, the peer's; then the peer's, ours, the floor). Each search
// case also reports the first query of the process (three of them, the
// shared copies dropped before each: it reads the table through mapped
// readers while the in-memory copy that later queries scan is built beside
// it; goal under 0.5 s at 1,000,000 rows), how long after it the copy is
// ready, the process's peak resident memory over what it held before, as a
// share of the vectors' size, while the copy is built (goal at most 1.2),
// and the floor of an exact scan: one pass reading as many bytes of memory
// as the vectors hold, shared among as many threads as our search shares
// its scan among (one for each 8 MiB of vectors, up to four, taking runs in
// turn, the helpers parked between passes as the search's are), timed in the same rounds as the
// searches, so that the load of a shared machine falls on both alike (a floor taken once, as the
// best of a few passes at the start, moved with the load of that moment, and the ratio with it).
//   vs_peer   = sqlite-vec's time / ours   (goal: at least 3)
//   vs_floor  = ours / the floor           (goal: at most 1.1)
//
// The 100,000- and 1,000,000-row files are built once under the build
// folder (bench-data/) and reused by later runs. Without the peer installed
// (tests/vec_peer/install.sh) only our side is measured.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/sqlite/vec0.hpp"
#include "bench/side_by_side.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using base::sqlite::Blob;
using base::sqlite::Connection;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDims = 384;

fs::path peer_library() {
  return fs::path(testing::source_dir()) /
         ".cache/vec-peer/node_modules/sqlite-vec-linux-x64/vec0.so";
}

std::unique_ptr<Connection> open_with(const fs::path& file, bool peer) {
  auto conn = Connection::open(file);
  if (!conn) return nullptr;
  (void)conn->execute("PRAGMA journal_mode=WAL; PRAGMA cache_size=-1000000");
  if (peer) {
    if (!fs::exists(peer_library())) return nullptr;
    sqlite3_enable_load_extension(conn->handle(), 1);
    if (sqlite3_load_extension(conn->handle(), peer_library().c_str(), "sqlite3_vec_init",
                               nullptr) != SQLITE_OK)
      return nullptr;
  } else {
    base::sqlite::register_vec0(conn->handle());
  }
  return std::make_unique<Connection>(std::move(*conn));
}

std::vector<float> random_vectors(std::size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist;
  std::vector<float> out(count * kDims);
  for (auto& f : out) f = dist(gen);
  return out;
}

Blob blob_of(const float* v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(v);
  return Blob(p, p + kDims * 4);
}

void insert_rows(Connection& conn, const std::string& table, const std::vector<float>& data,
                 std::int64_t first) {
  auto tx = base::sqlite::Transaction::begin_immediate(conn);
  auto stmt = conn.prepare("INSERT INTO " + table + " (rowid, embedding) VALUES (?1, ?2)");
  for (std::size_t i = 0; i < data.size() / kDims; ++i) {
    stmt->reset();
    (void)stmt->bind_all(first + static_cast<std::int64_t>(i), blob_of(data.data() + i * kDims));
    (void)stmt->run();
  }
  (void)tx->commit();
}

// The shared file of `rows` vectors, built on first use.
fs::path data_file(std::size_t rows) {
  const fs::path dir = fs::path(testing::bin_dir()).parent_path() / "bench-data";
  fs::create_directories(dir);
  const fs::path file = dir / ("vec0-" + std::to_string(rows) + ".db");
  if (fs::exists(file)) return file;
  const fs::path partial = file.string() + ".partial";
  fs::remove(partial);
  {
    auto conn = open_with(partial, false);
    (void)conn->execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[384])");
    constexpr std::size_t kBatch = 50000;
    for (std::size_t done = 0; done < rows; done += kBatch) {
      const std::size_t n = std::min(kBatch, rows - done);
      insert_rows(*conn, "v", random_vectors(n, static_cast<unsigned>(done + 1)),
                  static_cast<std::int64_t>(done + 1));
    }
    (void)conn->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fs::rename(partial, file);
  return file;
}

double seconds_of_query(Connection& conn, const float* query, int k) {
  auto stmt = conn.prepare(
      "SELECT rowid, distance FROM v WHERE embedding MATCH ?1 AND k = ?2 "
      "ORDER BY distance");
  if (!stmt) return 0;
  const auto start = Clock::now();
  (void)stmt->bind_all(blob_of(query), k);
  while (stmt->step().value_or(false)) {
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// How many threads our search of a copy of `bytes` of vectors shares its
// scan among (base/sqlite/vec0_copy.cpp's scan_copy): up to four, one for
// each 8 MiB.
std::size_t scan_threads(std::size_t bytes) {
  return std::clamp<std::size_t>(
      std::min<std::size_t>({std::thread::hardware_concurrency(), 4, bytes / (8u << 20)}), 1, 4);
}

void BM_Vec0Knn(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const int k = static_cast<int>(state.range(1));
  const fs::path file = data_file(rows);
  auto ours = open_with(file, false);
  auto peer = open_with(file, true);
  const auto queries = random_vectors(16, 777);
  // As many bytes as the vectors, in memory (written, so every page is there).
  const double bytes = static_cast<double>(rows * kDims * 4);
  const std::size_t threads = scan_threads(rows * kDims * 4);
  const std::vector<std::uint64_t> floor_data(rows * kDims * 4 / 8, 1);
  // First queries of the process, each followed by the build of the copy;
  // the peak counted from what the process holds once the last copy is
  // gone.
  bench::Samples first_ms, ready_ms, peak_share;
  for (int round = 0; round < 3; ++round) {
    base::sqlite::drop_idle_vec0_copies(std::chrono::steady_clock::duration::zero());
    malloc_trim(0);
    const double held = static_cast<double>(bench::status_bytes(0, "VmRSS:"));
    bench::reset_peak(0);
    const auto began = Clock::now();
    first_ms.add(seconds_of_query(*ours, queries.data() + round * kDims, k) * 1e3);
    while (base::sqlite::vec0_shared_copy_count_for_testing() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ready_ms.add(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    peak_share.add((static_cast<double>(bench::status_bytes(0, "VmHWM:")) - held) / bytes);
  }
  if (peer) seconds_of_query(*peer, queries.data(), k);  // warms its page cache
  bench::seconds_of_read(floor_data, threads);
  bench::Samples ours_ms, peer_ms, floor_ms, ratio;
  std::size_t q = 0;
  for (auto _ : state) {
    const float* query = queries.data() + (q % 16) * kDims;
    double floor = 0, mine = 0;
    const auto take_floor = [&] {
      floor = bench::seconds_of_read(floor_data, threads) * 1e3;
      floor_ms.add(floor);
    };
    const auto take_peer = [&] {
      if (peer) peer_ms.add(seconds_of_query(*peer, query, k) * 1e3);
    };
    if (q % 2 == 0)
      take_floor();
    else
      take_peer();
    mine = seconds_of_query(*ours, query, k) * 1e3;
    ours_ms.add(mine);
    if (q % 2 == 0)
      take_peer();
    else
      take_floor();
    ratio.add(mine / floor);
    ++q;
  }
  const double floor = floor_ms.median();
  std::fprintf(stderr,
               "vec0 k=%d over %zu rows, %zu rounds alternating: ours min %.2f median %.2f ms; "
               "sqlite-vec min %.2f median %.2f ms (%.1f x ours, goal at least 3); first query of "
               "the process min %.1f median %.1f ms (%.1f x ours later, goal under 500 ms), the "
               "copy ready after %.0f ms, the peak while it is built %.2f-%.2f x the vectors' "
               "size over what the process held (goal at most 1.2); floor on %zu threads min "
               "%.2f median %.2f ms (%.0f MB read at %.1f GB/s), ours %.2f x floor (rounds "
               "%.2f-%.2f, goal at most 1.1); %s\n",
               k, rows, ours_ms.size(), ours_ms.min(), ours_ms.median(), peer_ms.min(),
               peer_ms.median(), peer ? peer_ms.median() / ours_ms.median() : 0.0, first_ms.min(),
               first_ms.median(), first_ms.median() / ours_ms.median(), ready_ms.median(),
               peak_share.min(), peak_share.max(), threads, floor_ms.min(), floor, bytes / 1e6,
               bytes / floor / 1e6, ours_ms.median() / floor, ratio.min(), ratio.max(),
               bench::load_average_text().c_str());
  state.counters["ours_ms"] = ours_ms.median();
  state.counters["first_ms"] = first_ms.median();
  state.counters["copy_ready_ms"] = ready_ms.median();
  state.counters["build_peak_share"] = peak_share.max();
  state.counters["floor_ms"] = floor;
  state.counters["floor_threads"] = static_cast<double>(threads);
  state.counters["vs_floor"] = ours_ms.median() / floor;
  if (peer) {
    state.counters["peer_ms"] = peer_ms.median();
    state.counters["vs_peer"] = peer_ms.median() / ours_ms.median();
  }
}
// Every 100,000-row case before the first 1,000,000-row one: run after the
// larger cases (their gigabytes of copies and floors made and freed), the
// smaller ones measured 1.3 to 1.4 x their floor where alone, or first, they
// measured 0.9 to 1.1 x.
BENCHMARK(BM_Vec0Knn)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int rows : {100000, 1000000})
        for (int k : {5, 10, 20, 100}) b->Args({rows, k});
    })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);

void BM_Vec0Insert(benchmark::State& state) {
  constexpr std::size_t kRows = 20000;
  const auto data = random_vectors(kRows, 5);
  const fs::path dir = fs::path(testing::bin_dir()).parent_path() / "bench-data";
  fs::create_directories(dir);
  auto seconds = [&](bool peer) {
    const fs::path file = dir / (peer ? "insert-peer.db" : "insert-ours.db");
    fs::remove(file);
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
    auto conn = open_with(file, peer);
    if (!conn) return 0.0;
    (void)conn->execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[384])");
    const auto start = Clock::now();
    insert_rows(*conn, "v", data, 1);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  double ours_s = 0;
  for (auto _ : state) ours_s = seconds(false);
  state.counters["ours_rows_per_s"] = kRows / ours_s;
  if (fs::exists(peer_library())) {
    const double peer_s = seconds(true);
    state.counters["peer_rows_per_s"] = kRows / peer_s;
    state.counters["vs_peer"] = peer_s / ours_s;
  }
}
BENCHMARK(BM_Vec0Insert)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tarsk
