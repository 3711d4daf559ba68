// The clean-up of a committed restore beside `mv` and `sync` doing the same
// moves.
//
// The home: a documents root whose `images` folder holds 20,000 files the
// restore replaces (TARSK_CLEANUP_BENCH_FILES sets the count) and 100
// stored files it does not (which the kept home links, so that the kept
// home already holds an `images` folder when the replaced one comes to it).
// Each round builds the home, stages the restore of a bundle of the 20,000
// and applies it as the program does (the clean-up left for later), all
// untimed; then times the clean-up (`finish_applied_restore`: the replaced
// folder into the kept home, the artifacts and the staging folder removed,
// the outcome written). The peer, on a copy of the same shape: `mv` of the
// 20,000 files into an existing folder, then one `sync`. Goal: the clean-up
// within 2 x the peer. Rounds alternate (TARSK_CLEANUP_BENCH_ROUNDS, 3); a
// round that takes more than two minutes stops the run (a clean-up that
// crawled took 15 s for this home, with two folder flushes for each file).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "bench/side_by_side.hpp"
#include "core/backup/backup_bundle.hpp"
#include "core/file_store.hpp"
#include "core/pending_restore/apply.hpp"
#include "core/pending_restore/staging.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tarsk::testing::write_file;

// Stops the run when one round passes its limit.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "restore clean-up bench: a round passed %lld s; stopping\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

std::string image_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "img-%06d.png", i);
  return name;
}

class CleanupFixture {
 public:
  CleanupFixture() : files_(tarsk::bench::env_number("TARSK_CLEANUP_BENCH_FILES", 20000)) {
    // The bundle the restore brings: the 20,000 images, other bytes.
    const fs::path docs = work_ / "backed-up";
    for (int i = 0; i < files_; ++i)
      write_file(docs / "images" / image_name(i), "restored " + std::to_string(i));
    fs::copy_file(tarsk::core::db_testing::migrated_template_file(), work_ / "backed-up.db");
    tarsk::core::BackupBundleRequest request;
    request.bundle_path = bundle();
    request.database_path = work_ / "backed-up.db";
    request.documents_root = docs;
    request.documents_folder = docs;
    request.object_counts = "{}";
    request.stored = true;
    if (auto written = tarsk::core::write_backup_zip(request); !written)
      fail(written.error().display());
    fs::remove_all(docs);
  }

  int files() const { return files_; }

  // One round of ours: the home built and the restore applied untimed,
  // the clean-up timed (seconds).
  double ours() {
    const fs::path home = work_ / "home";
    const fs::path docs = work_ / "docs";
    fs::remove_all(home);
    fs::remove_all(docs);
    fs::create_directories(home);
    fs::copy_file(tarsk::core::db_testing::migrated_template_file(), home / "tarsk.db");
    for (int i = 0; i < files_; ++i)
      write_file(docs / "images" / image_name(i), "live " + std::to_string(i));
    {
      auto conn = tarsk::testing::open_test_database(home / "tarsk.db");
      for (int i = 0; i < 100; ++i) {
        const std::string name = "kept-" + std::to_string(i) + ".png";
        const std::string bytes = "stored " + std::to_string(i);
        write_file(docs / "images" / name, bytes);
        if (!conn.run("INSERT INTO stored_files (id, hash, original_name, size_bytes, "
                      "storage_path) VALUES (?1, ?2, ?3, ?4, ?5)",
                      "f" + std::to_string(i), tarsk::core::sha256_hex(bytes), name,
                      static_cast<std::int64_t>(bytes.size()), "images/" + name))
          fail("could not record a stored file");
      }
    }
    if (auto staged = tarsk::core::pending_restore::stage_pending_restore(bundle(), home, docs);
        !staged)
      fail(staged.error().display());
    tarsk::core::pending_restore::ApplyOptions options;
    options.clean_up_later = true;
    const auto applied = tarsk::core::pending_restore::apply_pending_restore(home, options);
    if (!applied || !applied->clean_up_pending) fail("the restore was not applied");
    (void)std::system("sync");
    const auto began = std::chrono::steady_clock::now();
    tarsk::core::pending_restore::finish_applied_restore(home);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (fs::exists(home / ".pending-restore")) fail("the clean-up did not finish");
    return seconds;
  }

  // One round of the peer: the same files moved by `mv` into a folder that
  // exists, then one `sync` (seconds).
  double peer() {
    const fs::path from = work_ / "peer-from";
    const fs::path into = work_ / "peer-into";
    fs::remove_all(from);
    fs::remove_all(into);
    for (int i = 0; i < files_; ++i) write_file(from / image_name(i), "live " + std::to_string(i));
    for (int i = 0; i < 100; ++i) write_file(into / ("kept-" + std::to_string(i) + ".png"), "k");
    (void)std::system("sync");
    const auto began = std::chrono::steady_clock::now();
    const auto moved =
        tarsk::testing::run_command("cd " + tarsk::testing::shell_quote(from.string()) +
                                    " && find . -mindepth 1 -maxdepth 1 -exec mv -t " +
                                    tarsk::testing::shell_quote(into.string()) + " {} + && sync");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (moved.exit_code != 0) fail("mv failed: " + moved.output);
    return seconds;
  }

 private:
  fs::path bundle() const { return work_ / "backed-up.zip"; }
  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "restore clean-up bench: %s\n", why.c_str());
    std::exit(1);
  }

  int files_;
  tarsk::testing::TempDir work_;
};

void BM_RestoreCleanUpBesideMvAndSync(benchmark::State& state) {
  CleanupFixture fixture;
  const int rounds = tarsk::bench::env_number("TARSK_CLEANUP_BENCH_ROUNDS", 3);
  for (auto _ : state) {
    tarsk::bench::Samples ours, peer, ratio;
    for (int round = 0; round < rounds; ++round) {
      const Watchdog watchdog(std::chrono::minutes(2));
      const double our = fixture.ours();
      const double theirs = fixture.peer();
      ours.add(our * 1000);
      peer.add(theirs * 1000);
      ratio.add(our / theirs);
      std::fprintf(stderr, "clean-up round %d: ours %.1f ms, mv + sync %.1f ms; %s\n", round + 1,
                   our * 1000, theirs * 1000, tarsk::bench::load_average_text().c_str());
    }
    tarsk::bench::print_side_by_side("restore clean-up", ours, "mv + sync", peer, "ms");
    state.counters["files"] = fixture.files();
    state.counters["ours_median_ms"] = ours.median();
    state.counters["peer_median_ms"] = peer.median();
    state.counters["ratio_median"] = ratio.median();
  }
}
BENCHMARK(BM_RestoreCleanUpBesideMvAndSync)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
