// Restoring a home of a real shape beside the standard tools doing the same
// work on the same bundle.
//
// The home (made once and kept under TARSK_BENCH_CACHE, default
// .cache/bench): 500,000 messages in 5,000 conversations with their
// full-text index, 2,000 stored images (random bytes, as compressed images
// are), 300 stored files (half text, half random bytes) and a knowledge base
// over those files (30,000 chunks with their 384-number vectors), bundled as
// a backup of it is (deflated: about 640 MB). TARSK_RESTORE_BENCH_MB scales
// every count (1024, the default, is the home above; 64 makes a quick run),
// TARSK_RESTORE_BENCH_ROUNDS sets the rounds of each kind (3).
// The restore replaces the same home as it stands (its database a copy of
// the bundle's, its stored files the same files), the way a user goes back
// to an earlier backup of the home they have.
//
// Ours, as `restore_backup` runs it on a backup of its list: staging with
// the row's size and checksum and the live home's backup rows
// (`stage_pending_restore`: copy and check the source, verify and extract
// it, check the database, its schema and its indexes, write the backup rows
// in, digest and flush the payload, fingerprint, manifest), the apply of the
// next start (`apply_pending_restore`) and the undo copy the program then
// writes of the replaced home (`write_kept_replaced_homes`: its "before
// restore" bundle, stored). The peer: `unzip -q` of the bundle, `sha256sum`
// of what came out and `cp -r` to the target, timed alone (the goal: ours
// within it), then every file and folder of the target flushed one by one
// (`sync` naming them, which calls fsync on each, as ours flushes each file
// and folder it places), timed with it. Rounds alternate which side goes
// first (ours in even rounds, the peer's in odd ones); what each side
// leaves is removed outside its timed region, its writes flushed first. Figures: minimum and median
// of the rounds, the median of their ratios, the staging, apply and undo copy alone, and how long
// the live files were a mix of old and new in our apply.
//
// The real program, in rounds that alternate: started on a home with a
// staged restore (the seconds to its first answer, and until the backup of
// the replaced home is listed), and started on a restored home with nothing
// staged (a plain start-up), the restoring start first in one round and the
// plain one in the next (then on a home restored in this process first). Goals: the restoring
// start's first answer within 1.5 times the plain one's, the backup listed within 2 s of it.
// TARSK_RESTORE_BENCH_BASELINE names another build's `tarsk` (an earlier one, say): each round then
// also runs that program's restoring start and plain start, right after this one's, and both are
// reported.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/sqlite/vec0.hpp"
#include "bench/bench_program.hpp"
#include "bench/million_home.hpp"
#include "bench/side_by_side.hpp"
#include "core/backup/backup_bundle.hpp"
#include "core/backup/home_identity.hpp"
#include "core/file_store.hpp"
#include "core/pending_restore/apply.hpp"
#include "core/pending_restore/replaced_home.hpp"
#include "core/pending_restore/staging.hpp"
#include "core/retrieval/vector_store.hpp"
#include "migration/migrator.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using RestoreClock = std::chrono::steady_clock;

// Bump when the home's content changes, so that an old cache is not taken
// for it.
constexpr const char* kRestoreHomeVersion = "restore-home-v1";
constexpr int kMessagesPerConversation = 100;
constexpr std::size_t kVectorDimensions = 384;
constexpr int kChunksPerFile = 100;

std::size_t restore_bench_megabytes() {
  const char* text = std::getenv("TARSK_RESTORE_BENCH_MB");
  const long value = text != nullptr ? std::atol(text) : 0;
  return value > 0 ? static_cast<std::size_t>(value) : 1024;
}

// Rounds of each kind (TARSK_RESTORE_BENCH_ROUNDS, 3 by default).
int restore_bench_rounds() {
  const char* text = std::getenv("TARSK_RESTORE_BENCH_ROUNDS");
  const long value = text != nullptr ? std::atol(text) : 0;
  return value > 0 ? static_cast<int>(value) : 3;
}

std::string restore_quote(const fs::path& path) {
  return tarsk::testing::shell_quote(path.string());
}

double seconds_since(RestoreClock::time_point began) {
  return std::chrono::duration<double>(RestoreClock::now() - began).count();
}

// A step that should not fail did: says which and why, and ends the run.
[[noreturn]] void fail(const char* step, const std::string& why) {
  std::fprintf(stderr, "restore bench: %s failed: %s\n", step, why.c_str());
  std::abort();
}

void require(bool done, const char* step) {
  if (!done) fail(step, "see above");
}

// Everything this process and its children wrote reaches the disk before a
// timed region starts, so that no round pays for the one before.
void settle_writes() { ::sync(); }

// How many of a count of the full-size home a run of this size makes.
int scaled(int full) {
  const double share = static_cast<double>(restore_bench_megabytes()) / 1024.0;
  return std::max(1, static_cast<int>(full * share));
}

// The bytes of one stored file: random (a compressed image, a PDF) or text.
std::string file_bytes(std::mt19937_64& random, std::size_t size, bool text) {
  std::string bytes(size, '\0');
  if (text) {
    static constexpr std::string_view kWords[] = {
        "the ",  "report ", "shows ", "that ",   "each ", "quarter ", "our ",   "revenue ",
        "grew ", "while ",  "costs ", "stayed ", "flat ", "in ",      "every ", "region.\n"};
    std::size_t at = 0;
    while (at < size) {
      const auto word = kWords[random() % std::size(kWords)];
      const std::size_t n = std::min(word.size(), size - at);
      bytes.replace(at, n, word.substr(0, n));
      at += n;
    }
  } else {
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const std::uint64_t value = random();
      bytes.replace(i, 8, reinterpret_cast<const char*>(&value), 8);
    }
  }
  return bytes;
}

// The home of a real shape, its bundle and the live database the restore
// replaces, made once into `folder`.
void make_restore_home(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path database = folder / "src.db";
  {
    auto conn = tarsk::testing::open_test_database(database);
    require(tarsk::migration::run_pending_migrations(conn).has_value(), "migrations");
  }
  const int conversations = scaled(500'000) / kMessagesPerConversation;
  std::fprintf(stderr, "restore bench: writing %d messages into %s (once)\n",
               conversations * kMessagesPerConversation, folder.c_str());
  require(
      tarsk::bench::write_history(database, std::max(1, conversations), kMessagesPerConversation),
      "messages");

  tarsk::core::BackupBundleRequest request;
  request.bundle_path = folder / "bundle.zip";
  request.database_path = database;
  request.documents_root = folder / "docs";
  std::mt19937_64 random(11);
  auto conn = tarsk::testing::open_test_database(database);
  require(conn.execute("BEGIN").has_value(), "begin");
  // Stored images of 100 to 300 KB and files of 100 to 500 KB.
  const auto store = [&](const std::string& id, const std::string& path, const std::string& mime,
                         const std::string& bytes) {
    tarsk::testing::write_file(request.documents_root / path, bytes);
    request.media.push_back({path, tarsk::core::sha256_hex(bytes), bytes.size()});
    require(conn.run("INSERT INTO stored_files (id, hash, original_name, mime_type, size_bytes, "
                     "storage_path, conversation_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     id, request.media.back().sha256, fs::path(path).filename().string(), mime,
                     static_cast<std::int64_t>(bytes.size()), path,
                     fmt::format("conv-{:05}", std::stoi(id.substr(1)) % conversations))
                .has_value(),
            "stored file");
  };
  for (int i = 0; i < scaled(2'000); ++i)
    store(fmt::format("i{}", i), fmt::format("images/{:04}_photo.png", i), "image/png",
          file_bytes(random, 100'000 + random() % 200'000, false));
  const int files = scaled(300);
  for (int i = 0; i < files; ++i)
    store(fmt::format("f{}", i), fmt::format("files/{:04}_report.{}", i, i % 2 ? "txt" : "pdf"),
          i % 2 ? "text/plain" : "application/pdf",
          file_bytes(random, 100'000 + random() % 400'000, i % 2 == 1));

  // A knowledge base over the files: their chunks with their vectors.
  require(conn.run("INSERT INTO knowledge_bases (id, name, embedding_provider, "
                   "embedding_dimensions) VALUES ('kb-bench', 'Reports', 'openai', ?1)",
                   static_cast<std::int64_t>(kVectorDimensions))
              .has_value(),
          "knowledge base");
  std::normal_distribution<float> normal(0.0F, 1.0F);
  for (int i = 0; i < files; ++i) {
    const std::string document = fmt::format("doc-{:04}", i);
    require(conn.run("INSERT INTO knowledge_documents (id, knowledge_base_id, title, "
                     "source_path, mime_type, size_bytes, indexing_status) VALUES (?1, 'kb-bench', "
                     "?2, ?3, 'text/plain', 1000, 'indexed')",
                     document, fmt::format("Report {}", i), fmt::format("files/{:04}_report", i))
                .has_value(),
            "knowledge document");
    std::vector<tarsk::core::TextChunk> chunks;
    std::vector<std::vector<float>> vectors;
    for (int c = 0; c < kChunksPerFile; ++c) {
      chunks.push_back({fmt::format("{}-{}", document, c),
                        file_bytes(random, 600 + random() % 400, true),
                        static_cast<std::int32_t>(c)});
      std::vector<float> vector(kVectorDimensions);
      for (float& value : vector) value = normal(random);
      vectors.push_back(std::move(vector));
    }
    require(tarsk::core::insert_chunk_embeddings(conn, "kb", "kb-bench", document, chunks, vectors)
                .has_value(),
            "chunks");
  }
  require(conn.execute("COMMIT").has_value(), "commit");
  require(conn.execute("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE").has_value(),
          "checkpoint");
  request.object_counts = "{}";
  require(tarsk::core::write_backup_zip(request).has_value(), "bundle");
  fs::rename(database, folder / "live.db");
  std::ofstream(folder / "complete") << kRestoreHomeVersion << "\n";
}

// What one round of ours took, in seconds.
struct OurRound {
  double total = 0;
  double staging = 0;
  double apply = 0;
  double undo = 0;
  double mixed_ms = 0;
};

// What one round of the peer took, in seconds: without and with the flush.
struct PeerRound {
  double plain = 0;
  double flushed = 0;
};

// One round of the real program, in seconds.
struct ProgramRound {
  double restoring_first_answer = 0;
  double undo_listed_after = 0;  // after that first answer
  double plain_first_answer = 0;
};

// The cache folder of this size of home, made first (the work folder sits
// beside it, on its volume, so that its files can be linked).
fs::path restore_home_cache() {
  const fs::path folder =
      tarsk::bench::bench_cache_folder() /
      (std::string(kRestoreHomeVersion) + "-" + std::to_string(restore_bench_megabytes()));
  fs::create_directories(folder.parent_path());
  return folder;
}

class RestoreFixture {
 public:
  RestoreFixture() : cache_(restore_home_cache()), work_(cache_.parent_path()) {
    tarsk::base::sqlite::register_vec0_auto_extension();
    if (!fs::exists(cache_ / "complete")) make_restore_home(cache_);
    bundle_size_ = fs::file_size(bundle());
    bundle_sha256_ = *tarsk::core::sha256_file(bundle());
    // A backup of the live home's list whose file exists, which staging
    // writes into the restored database as `restore_backup` does.
    tarsk::testing::write_file(work_ / "earlier.zip", "an earlier backup");
    kept_.id = "earlier";
    kept_.version = "sqlite";
    kept_.checksum = tarsk::core::sha256_hex(std::string("an earlier backup"));
    kept_.object_counts_json = "{}";
    kept_.source_app_version = "0";
    kept_.file_path = (work_ / "earlier.zip").string();
    kept_.file_size = 17;
    kept_.home_id = "";
  }

  fs::path bundle() const { return cache_ / "bundle.zip"; }
  std::uint64_t bundle_size() const { return bundle_size_; }
  fs::path user() const { return work_ / "user"; }
  fs::path home() const { return user() / ".tarsk"; }
  fs::path documents() const { return user() / "Documents" / "tarsk"; }

  // The home before a restore: the live database copied, its stored files
  // linked from the fixture's (the restore replaces them by renaming, so
  // the fixture's files stay as they are), its id and place as the program
  // that staged the restore kept them; on disk before anything is timed.
  void reset_home() {
    fs::remove_all(user());
    fs::create_directories(home());
    fs::copy_file(cache_ / "live.db", home() / "tarsk.db");
    tarsk::testing::write_file(home() / "master.key", std::string(32, 'k'));
    if (auto identity = tarsk::core::establish_home_identity(home()); !identity)
      fail("home identity", identity.error().display());
    for (const char* folder : {"images", "files"}) {
      fs::create_directories(documents() / folder);
      for (const auto& entry : fs::directory_iterator(cache_ / "docs" / folder))
        fs::create_hard_link(entry.path(), documents() / folder / entry.path().filename());
    }
    settle_writes();
  }

  void stage() {
    tarsk::core::pending_restore::StagingContext context;
    context.kept_backups = {kept_};
    context.expected_source = tarsk::core::pending_restore::ExpectedSource{
        static_cast<std::int64_t>(bundle_size_), bundle_sha256_};
    if (auto staged = tarsk::core::pending_restore::stage_pending_restore(bundle(), home(),
                                                                          documents(), context);
        !staged) {
      fail("staging", staged.error().display());
    }
  }

  // The restore in this process as a restoring start makes it: the bundle
  // staged over a fresh copy of the home, applied, and the replaced home's
  // undo copy written; each step timed.
  OurRound restore_in_process() {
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
    round.staging = std::chrono::duration<double>(applying - began).count();
    round.apply = std::chrono::duration<double>(undoing - applying).count();
    round.undo = std::chrono::duration<double>(ended - undoing).count();
    round.mixed_ms = std::chrono::duration<double, std::milli>(outcome->live_files_mixed).count();
    return round;
  }

  OurRound ours() {
    const OurRound round = restore_in_process();
    fs::remove_all(user());
    return round;
  }

  PeerRound peer() {
    const fs::path out = work_ / "peer";
    fs::remove_all(out);
    fs::create_directories(out / "target");
    settle_writes();
    PeerRound round;
    const auto began = RestoreClock::now();
    const auto done = tarsk::testing::run_command(
        "cd " + restore_quote(out) + " && unzip -q " + restore_quote(bundle()) + " -d x && " +
        "find x -type f -print0 | xargs -0 sha256sum > /dev/null && cp -r x/. target/");
    if (done.exit_code != 0) fail("peer", done.output);
    round.plain = seconds_since(began);
    const auto flushed = tarsk::testing::run_command("cd " + restore_quote(out) +
                                                     " && find target -print0 | xargs -0 sync --");
    if (flushed.exit_code != 0) fail("peer flush", flushed.output);
    round.flushed = seconds_since(began);
    fs::remove_all(out);
    return round;
  }

  // The real program on a home with a staged restore: seconds to its first
  // answer and until the replaced home's backup is listed; and its start-up
  // on a restored home with nothing staged. With `plain_first` the plain
  // start comes first, on a home this process restored (restore_in_process:
  // what the restoring start leaves), so that neither kind always follows
  // the other.
  ProgramRound program(const fs::path& tarsk, bool plain_first) {
    ProgramRound round;
    if (plain_first) {
      restore_in_process();
      settle_writes();
      round.plain_first_answer = plain_start(tarsk);
      settle_writes();
    }
    reset_home();
    stage();
    settle_writes();
    {
      tarsk::bench::BenchProgram run(user(), {}, tarsk);
      if (!run.started()) fail("program", "it did not start");
      const auto answer = run.wait_first_answer("list_backups", "{}");
      if (!answer) fail("program", "no first answer after the restart: " + run.log());
      round.restoring_first_answer = *answer;
      const auto began = RestoreClock::now();
      for (;;) {
        const auto listed = run.call("list_backups", "{}");
        if (listed.status == 200 && listed.body.find("before-restore") != std::string::npos) break;
        if (RestoreClock::now() - began > std::chrono::minutes(10))
          fail("program", "the replaced home's backup was never listed: " + run.log());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      round.undo_listed_after = seconds_since(began);
      run.wait_until_idle();
    }
    if (!plain_first) {
      settle_writes();
      round.plain_first_answer = plain_start(tarsk);
    }
    fs::remove_all(user());
    return round;
  }

 private:
  // A start-up of the program on the home as it stands, nothing staged:
  // seconds to its first answer.
  double plain_start(const fs::path& tarsk) {
    tarsk::bench::BenchProgram run(user(), {}, tarsk);
    const auto answer = run.wait_first_answer("list_backups", "{}");
    if (!answer) fail("program", "no first answer on the restored home: " + run.log());
    run.wait_until_idle();
    return *answer;
  }

  fs::path cache_;
  tarsk::testing::TempDir work_;
  std::uint64_t bundle_size_ = 0;
  std::string bundle_sha256_;
  tarsk::core::BackupManifestRow kept_;
};

// One fixture for both benchmarks: the home is made or read once a run.
RestoreFixture& restore_fixture() {
  static RestoreFixture fixture;
  return fixture;
}

void BM_StageAndApplyBesideUnzipSha256sumCp(benchmark::State& state) {
  RestoreFixture& fixture = restore_fixture();
  const int rounds = restore_bench_rounds();
  for (auto _ : state) {
    tarsk::bench::Samples ours, staging, apply, undo, peer, peer_flushed, ratio, ratio_flushed;
    double mixed = 0;
    for (int round = 0; round < rounds; ++round) {
      // Ours first in even rounds, the peer first in odd ones.
      PeerRound theirs;
      if (round % 2 == 1) theirs = fixture.peer();
      const OurRound our = fixture.ours();
      if (round % 2 == 0) theirs = fixture.peer();
      ours.add(our.total);
      staging.add(our.staging);
      apply.add(our.apply);
      undo.add(our.undo);
      mixed = std::max(mixed, our.mixed_ms);
      peer.add(theirs.plain);
      peer_flushed.add(theirs.flushed);
      ratio.add(our.total / theirs.plain);
      ratio_flushed.add(our.total / theirs.flushed);
      std::fprintf(stderr,
                   "restore round %d (%s first): ours %.2f s (staging %.2f, apply %.2f, undo copy "
                   "%.2f); peer %.2f s, with its flush %.2f s; %.2f x; %s\n",
                   round + 1, round % 2 == 0 ? "ours" : "the peer", our.total, our.staging,
                   our.apply, our.undo, theirs.plain, theirs.flushed, our.total / theirs.plain,
                   tarsk::bench::load_average_text().c_str());
    }
    tarsk::bench::print_side_by_side("restore staging + apply + undo copy", ours,
                                     "unzip + sha256sum + cp", peer, "s");
    std::fprintf(stderr,
                 "restore staging + apply + undo copy over unzip + sha256sum + cp: ratio of a "
                 "round min %.2f median %.2f max %.2f over %zu rounds\n",
                 ratio.min(), ratio.median(), ratio.max(), ratio.size());
    tarsk::bench::print_side_by_side("restore staging + apply + undo copy", ours,
                                     "unzip + sha256sum + cp + per-file sync", peer_flushed, "s");
    state.counters["bundle_mb"] = static_cast<double>(fixture.bundle_size()) / (1 << 20);
    state.counters["ours_min_s"] = ours.min();
    state.counters["ours_median_s"] = ours.median();
    state.counters["staging_median_s"] = staging.median();
    state.counters["apply_median_s"] = apply.median();
    state.counters["undo_copy_median_s"] = undo.median();
    state.counters["peer_min_s"] = peer.min();
    state.counters["peer_median_s"] = peer.median();
    state.counters["peer_flushed_median_s"] = peer_flushed.median();
    state.counters["ratio_median"] = ratio.median();
    state.counters["ratio_flushed_median"] = ratio_flushed.median();
    state.counters["live_mixed_max_ms"] = mixed;
  }
}
BENCHMARK(BM_StageAndApplyBesideUnzipSha256sumCp)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// The restoring start beside a plain start of the same home, rounds
// alternating (and the baseline's, when one is named).
void BM_RestoringStartBesidePlainStart(benchmark::State& state) {
  RestoreFixture& fixture = restore_fixture();
  const int rounds = restore_bench_rounds();
  for (auto _ : state) {
    // The program's figures, and the baseline's when one is named.
    // The first answers in milliseconds, the backup's listing in seconds.
    struct ProgramSamples {
      tarsk::bench::Samples restoring, listed, plain, first_ratio;
      void add(const ProgramRound& run) {
        restoring.add(run.restoring_first_answer * 1000);
        listed.add(run.undo_listed_after);
        plain.add(run.plain_first_answer * 1000);
        first_ratio.add(run.restoring_first_answer / run.plain_first_answer);
      }
    };
    const char* baseline_text = std::getenv("TARSK_RESTORE_BENCH_BASELINE");
    const std::optional<fs::path> baseline =
        baseline_text != nullptr && *baseline_text != '\0'
            ? std::optional<fs::path>(fs::absolute(baseline_text))
            : std::nullopt;
    ProgramSamples program, before;
    const auto report_round = [](const char* who, int round, const ProgramRound& run) {
      std::fprintf(stderr,
                   "%s round %d (%s first): first answer restoring %.3f s, plain %.3f s; backup "
                   "listed %.2f s after it; %s\n",
                   who, round + 1, round % 2 == 1 ? "plain" : "restoring",
                   run.restoring_first_answer, run.plain_first_answer, run.undo_listed_after,
                   tarsk::bench::load_average_text().c_str());
    };
    // Odd rounds start with the plain start, even ones with the restoring
    // start.
    for (int round = 0; round < rounds; ++round) {
      const ProgramRound run = fixture.program(tarsk::bench::tarsk_program(), round % 2 == 1);
      program.add(run);
      report_round("program", round, run);
      if (!baseline) continue;
      const ProgramRound earlier = fixture.program(*baseline, round % 2 == 1);
      before.add(earlier);
      report_round("baseline", round, earlier);
    }
    const auto report = [](const char* who, const ProgramSamples& samples) {
      tarsk::bench::print_side_by_side(std::string(who) + " first answer", samples.restoring,
                                       "a plain start-up", samples.plain, "ms");
      std::fprintf(stderr,
                   "%s first answer restoring / plain, median of the rounds' ratios %.2f; the "
                   "before-restore backup listed after it: min %.2f median %.2f s\n",
                   who, samples.first_ratio.median(), samples.listed.min(),
                   samples.listed.median());
    };
    report("program", program);
    if (baseline) {
      report("baseline", before);
      tarsk::bench::print_side_by_side("backup listed after the first answer", program.listed,
                                       "the baseline's", before.listed, "s");
    }
    state.counters["bundle_mb"] = static_cast<double>(fixture.bundle_size()) / (1 << 20);
    state.counters["first_answer_restoring_median_ms"] = program.restoring.median();
    state.counters["first_answer_plain_median_ms"] = program.plain.median();
    state.counters["first_answer_ratio_median"] = program.first_ratio.median();
    state.counters["undo_listed_after_answer_median_s"] = program.listed.median();
    if (baseline) {
      state.counters["baseline_first_answer_ratio_median"] = before.first_ratio.median();
      state.counters["baseline_undo_listed_after_answer_median_s"] = before.listed.median();
    }
  }
}
BENCHMARK(BM_RestoringStartBesidePlainStart)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
