// Restoring a home beside the standard tools doing the same work on the
// same content.
//
// A bundle of a 500 MB database (its bulk in the gateway's request log, a
// table that grows with use and that start-up does not read) and 2,000
// stored images (random bytes, so about 1 GiB stored) restored into a home
// of the same size (another
// database of that size naming the same 2,000 images, which the restore
// replaces); TARSK_RESTORE_BENCH_MB scales both (the default is 1024).
// Ours: `stage_pending_restore` (verify, extract, check the schema and the
// indexes, digest and flush, fingerprint, manifest), `apply_pending_restore`
// (compare the fingerprint, keep the replaced home, put the images folder in
// place whole and the other files beside their targets, publish, flush) and
// the undo copy the program then writes of the replaced home
// (`write_kept_replaced_homes`: its "before restore" bundle, stored). The
// peer: `unzip -q` of the bundle, `sha256sum` of what came out, `cp -r` to
// the target, then every file and folder of the target flushed one by one
// (`sync` naming them, which calls fsync on each, as ours flushes each file
// and folder it places; a bare `sync` would flush the whole machine's
// writes, other programs' included). Goal: ours within 1.5 times the peer.
// Rounds alternate ours and the peer's; the figures are the minimum and the
// median of the rounds, the median of their ratios, the apply alone (what
// the restarted program waits for before it answers), the undo copy alone,
// and how long the live files were a mix of old and new in our apply (the
// first move of a live file to the committed marker).
//
// The real program, once: started on a home with a staged restore, the
// seconds to its first answer, beside its start-up on the same home with
// nothing staged (goal: within twice that), and the seconds until the
// backup of the replaced home is listed.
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
#include <thread>
#include <vector>

#include "bench/bench_program.hpp"
#include "core/backup/backup_bundle.hpp"
#include "core/file_store.hpp"
#include "core/pending_restore/apply.hpp"
#include "core/pending_restore/replaced_home.hpp"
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

// What one round of ours took, in seconds.
struct OurRound {
  double total = 0;
  double apply = 0;
  double undo = 0;
  double mixed_ms = 0;
};

class RestoreFixture {
 public:
  RestoreFixture() {
    const std::size_t total = restore_bench_megabytes() << 20;
    const std::size_t image_size = total / 2 / 2000;
    std::mt19937_64 random(11);
    // Two databases of this build's schema (a restore takes only a database
    // the program can start on) with random blobs, each half of a home: the
    // bundle's, and the live one the restore replaces, which names the
    // images as its stored files. The blobs are not settings rows: every
    // reader of the settings (start-up, and each task it starts) would then
    // read them all, which no home does.
    for (const char* name : {"src.db", "live.db"}) {
      auto conn = tarsk::testing::open_test_database(dir_ / name);
      if (!tarsk::migration::run_pending_migrations(conn)) std::abort();
      if (!conn.execute("BEGIN")) std::abort();
      for (std::size_t written = 0; written < total / 2; written += 64 * 1024)
        if (!conn.execute("INSERT INTO gateway_request_logs (id, key_id, key_name, method, path, "
                          "status_code, duration_ms, created_at, error_message) VALUES ('blob " +
                          std::to_string(written) +
                          "', 'k', 'k', 'POST', '/v1/messages', 200, 1, " +
                          std::to_string(written) + ", randomblob(65536))"))
          std::abort();
      if (!conn.execute("COMMIT")) std::abort();
    }
    tarsk::core::BackupBundleRequest request;
    request.bundle_path = dir_ / "bundle.zip";
    request.database_path = dir_ / "src.db";
    request.documents_root = dir_ / "docs";
    std::string image(image_size, '\0');
    auto live = tarsk::testing::open_test_database(dir_ / "live.db");
    if (!live.execute("BEGIN")) std::abort();
    for (int i = 0; i < 2000; ++i) {
      for (char& c : image) c = static_cast<char>(random());
      const std::string path = "images/" + std::to_string(i) + ".png";
      tarsk::testing::write_file(request.documents_root / path, image);
      request.media.push_back({path, tarsk::core::sha256_hex(image), image.size()});
      if (!live.run("INSERT INTO stored_files (id, hash, original_name, size_bytes, storage_path) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)",
                    "f" + std::to_string(i), request.media.back().sha256,
                    std::to_string(i) + ".png", static_cast<std::int64_t>(image.size()), path))
        std::abort();
    }
    if (!live.execute("COMMIT; PRAGMA journal_mode=DELETE")) std::abort();
    request.object_counts = "{}";
    if (!tarsk::core::write_backup_zip(request)) std::abort();
  }

  fs::path bundle() const { return dir_ / "bundle.zip"; }
  fs::path user() const { return dir_ / "user"; }
  fs::path home() const { return user() / ".tarsk"; }
  fs::path documents() const { return user() / "Documents" / "tarsk"; }

  // The home before a restore: the live database copied, its images linked
  // from the fixture's (the restore replaces them by renaming, so the
  // fixture's files stay as they are).
  void reset_home() {
    fs::remove_all(user());
    fs::create_directories(home());
    fs::copy_file(dir_ / "live.db", home() / "tarsk.db");
    tarsk::testing::write_file(home() / "master.key", std::string(32, 'k'));
    fs::create_directories(documents() / "images");
    for (const auto& entry : fs::directory_iterator(dir_ / "docs" / "images"))
      fs::create_hard_link(entry.path(), documents() / "images" / entry.path().filename());
  }

  void stage() {
    if (auto staged =
            tarsk::core::pending_restore::stage_pending_restore(bundle(), home(), documents());
        !staged) {
      fail("staging", staged.error().display());
    }
  }

  OurRound ours() {
    reset_home();
    OurRound round;
    const auto began = RestoreClock::now();
    stage();
    const auto applying = RestoreClock::now();
    tarsk::core::pending_restore::ApplyOptions options;
    options.default_documents_root = documents();
    auto outcome = tarsk::core::pending_restore::apply_pending_restore(home(), options);
    if (!outcome) fail("apply", outcome.error());
    if (outcome->kind != tarsk::core::pending_restore::PendingRestoreOutcome::Kind::Applied)
      fail("apply", outcome->error);
    const auto undoing = RestoreClock::now();
    {
      auto conn = tarsk::testing::open_test_database(home() / "tarsk.db");
      if (tarsk::core::pending_restore::write_kept_replaced_homes(home(), conn).size() != 1)
        fail("undo copy", "no backup of the replaced home was written");
    }
    const auto ended = RestoreClock::now();
    round.total = std::chrono::duration<double>(ended - began).count();
    round.apply = std::chrono::duration<double>(undoing - applying).count();
    round.undo = std::chrono::duration<double>(ended - undoing).count();
    round.mixed_ms = std::chrono::duration<double, std::milli>(outcome->live_files_mixed).count();
    return round;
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
    fs::remove_all(out);
    return std::chrono::duration<double>(RestoreClock::now() - began).count();
  }

  // The real program on a home with a staged restore: seconds to its first
  // answer and until the replaced home's backup is listed; then its start-up
  // on the same (restored) home with nothing staged.
  void program(double& restored_first_answer, double& undo_listed, double& plain_first_answer) {
    reset_home();
    stage();
    {
      tarsk::bench::BenchProgram run(user());
      if (!run.started()) fail("program", "it did not start");
      const auto answer = run.wait_first_answer("list_backups", "{}");
      if (!answer) fail("program", "no first answer after the restart: " + run.log());
      restored_first_answer = *answer;
      const auto began = RestoreClock::now();
      for (;;) {
        const auto listed = run.call("list_backups", "{}");
        if (listed.status == 200 && listed.body.find("before-restore") != std::string::npos) break;
        if (RestoreClock::now() - began > std::chrono::minutes(10))
          fail("program", "the replaced home's backup was never listed: " + run.log());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      undo_listed = *answer + std::chrono::duration<double>(RestoreClock::now() - began).count();
      run.wait_until_idle();
    }
    tarsk::bench::BenchProgram again(user());
    const auto answer = again.wait_first_answer("list_backups", "{}");
    if (!answer) fail("program", "no first answer on the restored home: " + again.log());
    plain_first_answer = *answer;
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
    std::vector<double> ours, peer, ratio, apply, undo;
    double mixed = 0;
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
      const OurRound our = fixture.ours();
      ours.push_back(our.total);
      apply.push_back(our.apply);
      undo.push_back(our.undo);
      peer.push_back(fixture.peer());
      ratio.push_back(ours.back() / peer.back());
      mixed = std::max(mixed, our.mixed_ms);
    }
    double restored_first = 0, undo_listed = 0, plain_first = 0;
    fixture.program(restored_first, undo_listed, plain_first);
    state.counters["bundle_mb"] = static_cast<double>(fs::file_size(fixture.bundle())) / (1 << 20);
    state.counters["ours_min_s"] = min_of(ours);
    state.counters["ours_median_s"] = median_of(ours);
    state.counters["apply_median_s"] = median_of(apply);
    state.counters["undo_copy_median_s"] = median_of(undo);
    state.counters["peer_min_s"] = min_of(peer);
    state.counters["peer_median_s"] = median_of(peer);
    state.counters["ratio_median"] = median_of(ratio);
    state.counters["live_mixed_max_ms"] = mixed;
    state.counters["program_first_answer_restoring_s"] = restored_first;
    state.counters["program_first_answer_plain_s"] = plain_first;
    state.counters["program_first_answer_ratio"] = restored_first / plain_first;
    state.counters["program_undo_listed_s"] = undo_listed;
  }
}
BENCHMARK(BM_StageAndApplyBesideUnzipSha256sumCpFsync)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
