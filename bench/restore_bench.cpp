// Staging and applying a restore beside the standard tools doing the same
// work on the same content.
//
// A bundle of a 500 MB database and 2,000 stored images (random bytes, so
// about 1 GiB stored); TARSK_RESTORE_BENCH_MB scales both (the default is
// 1024). Ours: `stage_pending_restore` (verify, extract, check the schema,
// digest, manifest) then `apply_pending_restore` (digest again, keep the
// replaced home as a backup, here an empty database, copy beside the
// targets, publish, finalize, flush) into a fresh home. The peer: `unzip -q` of the
// bundle, `sha256sum` of what came out, `cp -r` to the target, then every
// file and folder of the target flushed one by one (`sync` naming them,
// which calls fsync on each, as ours flushes each file and folder it
// places; a bare `sync` would flush the whole machine's writes, other
// programs' included).
// Rounds alternate ours and the peer's; the figures are the minimum and the
// median of the rounds, the median of their ratios,
// and how long the live files were a mix of old and new in our apply (the
// first move of a live file to the committed marker).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/backup/backup_bundle.hpp"
#include "core/file_store.hpp"
#include "core/pending_restore/apply.hpp"
#include "core/pending_restore/staging.hpp"
#include "migration/migrator.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using RestoreClock = std::chrono::steady_clock;

std::size_t restore_bench_megabytes() {
  const char* text = std::getenv("TARSK_RESTORE_BENCH_MB");
  const long value = text != nullptr ? std::atol(text) : 0;
  return value > 0 ? static_cast<std::size_t>(value) : 1024;
}

std::string restore_quote(const fs::path& path) {
  return tarsk::testing::shell_quote(path.string());
}

// A step that should not fail did: says which and why, and ends the run.
[[noreturn]] void fail(const char* step, const std::string& why) {
  std::fprintf(stderr, "restore bench: %s failed: %s\n", step, why.c_str());
  std::abort();
}

class RestoreFixture {
 public:
  RestoreFixture() {
    const std::size_t total = restore_bench_megabytes() << 20;
    const std::size_t image_size = total / 2 / 2000;
    std::mt19937_64 random(11);
    // The database: this build's schema (a restore takes only a database the
    // program can start on) with random blobs, half of the bundle.
    {
      auto conn = tarsk::testing::open_test_database(dir_ / "src.db");
      if (!tarsk::migration::run_pending_migrations(conn)) std::abort();
      if (!conn.execute("BEGIN")) std::abort();
      for (std::size_t written = 0; written < total / 2; written += 64 * 1024)
        if (!conn.execute("INSERT INTO settings VALUES ('blob ' || " + std::to_string(written) +
                          ", randomblob(65536))"))
          std::abort();
      if (!conn.execute("COMMIT")) std::abort();
    }
    tarsk::core::BackupBundleRequest request;
    request.bundle_path = dir_ / "bundle.zip";
    request.database_path = dir_ / "src.db";
    request.documents_root = dir_ / "docs";
    std::string image(image_size, '\0');
    for (int i = 0; i < 2000; ++i) {
      for (char& c : image) c = static_cast<char>(random());
      const std::string path = "images/" + std::to_string(i) + ".png";
      tarsk::testing::write_file(request.documents_root / path, image);
      request.media.push_back({path, tarsk::core::sha256_hex(image), image.size()});
    }
    request.object_counts = "{}";
    if (!tarsk::core::write_backup_zip(request)) std::abort();
  }

  fs::path bundle() const { return dir_ / "bundle.zip"; }

  // Seconds of staging plus apply, and the mixed time, into a fresh home.
  double ours(double& mixed_ms) {
    const fs::path home = dir_ / "home";
    fs::remove_all(home);
    fs::create_directories(home);
    tarsk::testing::write_file(home / "tarsk.db", "");
    const auto began = RestoreClock::now();
    if (auto staged =
            tarsk::core::pending_restore::stage_pending_restore(bundle(), home, home / "documents");
        !staged) {
      fail("staging", staged.error().display());
    }
    auto outcome = tarsk::core::pending_restore::apply_pending_restore(home);
    if (!outcome) fail("apply", outcome.error());
    if (outcome->kind != tarsk::core::pending_restore::PendingRestoreOutcome::Kind::Applied)
      fail("apply", outcome->error);
    mixed_ms = std::chrono::duration<double, std::milli>(outcome->live_files_mixed).count();
    return std::chrono::duration<double>(RestoreClock::now() - began).count();
  }
  double peer() {
    const fs::path out = dir_ / "peer";
    fs::remove_all(out);
    fs::create_directories(out / "target");
    const auto began = RestoreClock::now();
    const auto done = tarsk::testing::run_command(
        "cd " + restore_quote(out) + " && unzip -q " + restore_quote(bundle()) + " -d x && " +
        "find x -type f -print0 | xargs -0 sha256sum > /dev/null && cp -r x/. target/ && "
        "find target -print0 | xargs -0 sync --");
    if (done.exit_code != 0) std::abort();
    return std::chrono::duration<double>(RestoreClock::now() - began).count();
  }

 private:
  tarsk::testing::TempDir dir_;
};

void BM_StageAndApplyBesideUnzipSha256sumCpFsync(benchmark::State& state) {
  static RestoreFixture fixture;
  const auto min_of = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
  const auto median_of = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (auto _ : state) {
    std::vector<double> ours, peer, ratio;
    double mixed = 0;
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
      double mixed_once = 0;
      ours.push_back(fixture.ours(mixed_once));
      peer.push_back(fixture.peer());
      ratio.push_back(ours.back() / peer.back());
      mixed = std::max(mixed, mixed_once);
    }
    state.counters["bundle_mb"] = static_cast<double>(fs::file_size(fixture.bundle())) / (1 << 20);
    state.counters["ours_min_s"] = min_of(ours);
    state.counters["ours_median_s"] = median_of(ours);
    state.counters["peer_min_s"] = min_of(peer);
    state.counters["peer_median_s"] = median_of(peer);
    state.counters["ratio_median"] = median_of(ratio);
    state.counters["live_mixed_max_ms"] = mixed;
  }
}
BENCHMARK(BM_StageAndApplyBesideUnzipSha256sumCpFsync)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
