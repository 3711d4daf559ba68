// The clean-up of a committed restore beside the same moves and flushes
// made directly.
//
// The home: a documents root whose `images` folder holds 20,000 or 100,000
// files the restore replaces (the benchmark's argument;
// TARSK_CLEANUP_BENCH_FILES sets another count) and 100 stored files it
// does not (which the kept home links, so that the kept home already holds
// an `images` folder when the replaced one comes to it). Each round builds
// the home, stages the restore of a bundle of those files and applies it as
// the program does (the clean-up left for later), all untimed; then times
// the clean-up (`finish_applied_restore`: the replaced folder into the kept
// home, the artifacts and the staging folder removed, the outcome written).
// The peer, on a copy of the same shape, makes the clean-up's moves,
// removals and writes with the same flushes, straight through the system
// calls (see `peer` below; no whole-machine `sync`), deciding nothing and
// reading nothing it does not move. Goal: the clean-up within 2 x the peer. Rounds alternate which
// side goes first (TARSK_CLEANUP_BENCH_ROUNDS, 3); a round that takes more
// than two minutes stops the run (a clean-up that crawled took 15 s for
// this home, with two folder flushes for each file).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  explicit CleanupFixture(int files)
      : files_(tarsk::bench::env_number("TARSK_CLEANUP_BENCH_FILES", files)) {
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
    // What the clean-up removes of the staging folder, for the peer.
    fs::remove_all(staging_shape());
    fs::copy(home / ".pending-restore", staging_shape(), fs::copy_options::recursive);
    (void)std::system("sync");
    const auto began = std::chrono::steady_clock::now();
    tarsk::core::pending_restore::finish_applied_restore(home);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (fs::exists(home / ".pending-restore")) fail("the clean-up did not finish");
    return seconds;
  }

  // One round of the peer (seconds), on a copy of the shape the clean-up
  // meets: the folder the restore replaced (its files) beside the kept
  // home's, which has 100 of its own and the list of the folders it awaits,
  // and the staging folder as the apply left it. Timed, the clean-up's own
  // steps: the 100 entries moved one by one into the replaced folder, the
  // emptied folder removed and the full one renamed into its place, that
  // folder and both parents flushed; the kept home's list removed and its
  // folder flushed; the outcome written through a temporary file, flushed,
  // renamed and its folder flushed; the staging folder renamed aside, the
  // home flushed, the folder removed and the home flushed again.
  double peer() {
    const fs::path scratch = work_ / "peer";
    const fs::path home = scratch / "home";
    const fs::path kept = home / ".replaced-home";
    const fs::path replaced = home / ".images.replaced";
    fs::remove_all(scratch);
    for (int i = 0; i < files_; ++i)
      write_file(replaced / image_name(i), "live " + std::to_string(i));
    for (int i = 0; i < 100; ++i)
      write_file(kept / "documents" / "images" / ("kept-" + std::to_string(i) + ".png"), "k");
    write_file(kept / "awaited-trees", "images\n");
    fs::copy(staging_shape(), home / ".pending-restore", fs::copy_options::recursive);
    (void)std::system("sync");
    const auto flush = [](const fs::path& path) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) fail("peer: flush " + path.string());
      ::close(fd);
    };
    const auto rename_new = [](const fs::path& from, const fs::path& to) {
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        fail("peer: rename " + from.string());
    };
    const auto began = std::chrono::steady_clock::now();
    const fs::path into = kept / "documents" / "images";
    DIR* folder = ::opendir(into.c_str());
    if (folder == nullptr) fail("peer: opendir");
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(folder);
    for (const std::string& name : names) rename_new(into / name, replaced / name);
    if (::rmdir(into.c_str()) != 0) fail("peer: rmdir");
    rename_new(replaced, into);
    for (const fs::path& flushed : {into, replaced.parent_path(), into.parent_path()})
      flush(flushed);
    if (::unlink((kept / "awaited-trees").c_str()) != 0) fail("peer: unlink");
    flush(kept);
    write_file(home / ".outcome.tmp", R"({"applied":true})");
    flush(home / ".outcome.tmp");
    if (::rename((home / ".outcome.tmp").c_str(), (home / "restore-outcome.json").c_str()) != 0)
      fail("peer: rename the outcome");
    flush(home);
    rename_new(home / ".pending-restore", home / ".pending-restore.removing");
    flush(home);
    fs::remove_all(home / ".pending-restore.removing");
    flush(home);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    fs::remove_all(scratch);
    return seconds;
  }

 private:
  fs::path bundle() const { return work_ / "backed-up.zip"; }
  fs::path staging_shape() const { return work_ / "staging-shape"; }
  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "restore clean-up bench: %s\n", why.c_str());
    std::exit(1);
  }

  int files_;
  tarsk::testing::TempDir work_;
};

void BM_RestoreCleanUpBesideMvAndSync(benchmark::State& state) {
  CleanupFixture fixture(static_cast<int>(state.range(0)));
  const int rounds = tarsk::bench::env_number("TARSK_CLEANUP_BENCH_ROUNDS", 3);
  for (auto _ : state) {
    tarsk::bench::Samples ours, peer, ratio;
    for (int round = 0; round < rounds; ++round) {
      // Ours first in even rounds, the peer first in odd ones.
      double our = 0, theirs = 0;
      {
        const Watchdog watchdog(std::chrono::minutes(2));
        if (round % 2 == 0) {
          our = fixture.ours();
          theirs = fixture.peer();
        } else {
          theirs = fixture.peer();
          our = fixture.ours();
        }
      }
      ours.add(our * 1000);
      peer.add(theirs * 1000);
      ratio.add(our / theirs);
      std::fprintf(stderr,
                   "clean-up round %d (%s first), %d files: ours %.1f ms, the same moves and "
                   "flushes %.1f ms, %.2f x; %s\n",
                   round + 1, round % 2 == 0 ? "ours" : "the peer", fixture.files(), our * 1000,
                   theirs * 1000, our / theirs, tarsk::bench::load_average_text().c_str());
    }
    const std::string name = "restore clean-up, " + std::to_string(fixture.files()) + " files";
    tarsk::bench::print_side_by_side(name, ours, "the same moves and flushes", peer, "ms");
    std::fprintf(stderr, "%s: ratio of a round min %.2f median %.2f max %.2f\n", name.c_str(),
                 ratio.min(), ratio.median(), ratio.max());
    state.counters["files"] = fixture.files();
    state.counters["ours_median_ms"] = ours.median();
    state.counters["peer_median_ms"] = peer.median();
    state.counters["ratio_median"] = ratio.median();
  }
}
BENCHMARK(BM_RestoreCleanUpBesideMvAndSync)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
