// The backup a restore writes of the home it replaced (its undo) beside
// `zip -r -1 -q` of the same tree.
//
// The kept home: the database of a fresh home and a documents folder of
// 100,000 small files (TARSK_UNDO_BENCH_FILES sets the count; 100 folders,
// 180 to 420 bytes each, random text), as a restore of the documents leaves
// it. Each round builds it, untimed; then times `write_kept_replaced_homes`
// (the bundle written, stored, flushed, read back and checked against the
// kept home, its row recorded, the kept home removed), and, on a copy of
// the same tree, `zip -r -1 -q` of it and one `sync`. Rounds alternate which
// side goes first (TARSK_UNDO_BENCH_ROUNDS, 3). Goal: within 2 x the peer.
// Printed too: the bundle's size against the size the restore's answer
// names for it (`StoredBundleSize`), and against the peer's archive.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bench/side_by_side.hpp"
#include "core/backup/backup_bundle.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/pending_restore/replaced_home.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tarsk::testing::write_file;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "undo bundle bench: %s\n", why.c_str());
  std::exit(1);
}

constexpr const char* kRestoreId = "0f8e2a1c-7b3d-4e5f-9a6b-1c2d3e4f5a6b";
constexpr const char* kBackupId = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

class UndoFixture {
 public:
  UndoFixture() : files_(tarsk::bench::env_number("TARSK_UNDO_BENCH_FILES", 100000)) {}

  int files() const { return files_; }

  // The tree: tarsk.db and documents/ under `root`; what the restore's
  // answer would name for its bundle.
  std::uint64_t build(const fs::path& root) {
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy_file(tarsk::core::db_testing::migrated_template_file(), root / "tarsk.db");
    tarsk::core::StoredBundleSize size;
    size.file("tarsk.db", fs::file_size(root / "tarsk.db"));
    std::mt19937 random(11);
    std::string text;
    for (int i = 0; i < files_; ++i) {
      text.resize(180 + random() % 241);
      for (char& c : text) c = static_cast<char>('a' + random() % 26);
      const std::string name =
          "documents/folder-" + std::to_string(i % 100) + "/note-" + std::to_string(i) + ".txt";
      write_file(root / name, text);
      size.file(name, text.size());
    }
    return size.bytes();
  }

  // Ours: the kept home's bundle written and checked as the program does
  // (seconds), and the bundle's size.
  std::pair<double, std::uint64_t> ours(std::uint64_t& told) {
    const fs::path home = work_ / "home";
    fs::remove_all(home);
    fs::create_directories(home / "backups");
    const fs::path kept = home / (std::string(".replaced-home-") + kRestoreId);
    told = build(kept);
    (void)std::system("sync");
    tarsk::core::ReplacedHomeBackup request;
    request.database = kept / "tarsk.db";
    request.folder = home / "backups";
    request.documents_root = kept / "documents";
    request.documents_folder = kept / "documents";
    request.restore_id = kRestoreId;
    request.backup_id = kBackupId;
    request.created_at = "2026-03-01 10:00:00";
    const auto began = std::chrono::steady_clock::now();
    const auto row = tarsk::core::write_replaced_home_backup(request);
    if (!row) fail(row.error().display());
    const fs::path bundle =
        request.folder / tarsk::core::replaced_home_backup_file_name(kRestoreId);
    const auto checked = tarsk::core::pending_restore::check_backup_holds_kept_home(kept, bundle);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!checked || !checked->empty()) fail("the bundle does not hold the kept home");
    return {seconds, fs::file_size(bundle)};
  }

  // The peer: `zip -r -1 -q` of the same tree, and one `sync` (seconds), and
  // its archive's size.
  std::pair<double, std::uint64_t> peer() {
    const fs::path tree = work_ / "peer";
    build(tree);
    const fs::path archive = work_ / "peer.zip";
    fs::remove(archive);
    (void)std::system("sync");
    const auto began = std::chrono::steady_clock::now();
    const auto zipped = tarsk::testing::run_command(
        "cd " + tarsk::testing::shell_quote(tree.string()) + " && zip -r -1 -q " +
        tarsk::testing::shell_quote(archive.string()) + " tarsk.db documents && sync");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (zipped.exit_code != 0) fail("zip failed: " + zipped.output);
    return {seconds, fs::file_size(archive)};
  }

 private:
  int files_;
  tarsk::testing::TempDir work_;
};

void BM_UndoBundleBesideZip(benchmark::State& state) {
  UndoFixture fixture;
  const int rounds = tarsk::bench::env_number("TARSK_UNDO_BENCH_ROUNDS", 3);
  for (auto _ : state) {
    tarsk::bench::Samples ours, peer, ratio;
    std::uint64_t written = 0, told = 0, zipped = 0;
    for (int round = 0; round < rounds; ++round) {
      std::pair<double, std::uint64_t> our, theirs;
      if (round % 2 == 0) {
        our = fixture.ours(told);
        theirs = fixture.peer();
      } else {
        theirs = fixture.peer();
        our = fixture.ours(told);
      }
      written = our.second;
      zipped = theirs.second;
      ours.add(our.first * 1000);
      peer.add(theirs.first * 1000);
      ratio.add(our.first / theirs.first);
      std::fprintf(stderr,
                   "undo round %d: ours %.0f ms (%llu bytes, %llu told), zip -r -1 -q + sync %.0f "
                   "ms (%llu bytes); %s\n",
                   round + 1, our.first * 1000, static_cast<unsigned long long>(written),
                   static_cast<unsigned long long>(told), theirs.first * 1000,
                   static_cast<unsigned long long>(zipped),
                   tarsk::bench::load_average_text().c_str());
    }
    tarsk::bench::print_side_by_side("undo bundle", ours, "zip -r -1 -q + sync", peer, "ms");
    state.counters["files"] = fixture.files();
    state.counters["ours_median_ms"] = ours.median();
    state.counters["peer_median_ms"] = peer.median();
    state.counters["ratio_median"] = ratio.median();
    state.counters["written_over_told"] = static_cast<double>(written) / static_cast<double>(told);
  }
}
BENCHMARK(BM_UndoBundleBesideZip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
