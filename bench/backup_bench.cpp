// Local backups beside the standard tools doing the same work.
//
// A bundle of a 500 MB database with 2,000 stored images (random bytes, as
// incompressible as real images): `write_local_backup_file` ("sqlite":
// snapshot, checks, ZIP at Deflate level 6, checksum) beside `sqlite3
// .backup` of the same database followed by `zip -6` of the copy and the
// same images. Each side runs in a child process of its own, in interleaved
// rounds, so that its time and its peak resident memory are its own.
//
// The JSON export of 100,000 messages beside `sqlite3 -json` reading the
// same eight tables to a file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "base/sqlite/transaction.hpp"
#include "bench/child_cost.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/db.hpp"
#include "core/file_store.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;

using tarsk::bench::ChildCost;
using tarsk::bench::in_child;

int shell(const std::string& line) {
  ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
  return 127;
}

std::string q(const fs::path& path) { return tarsk::testing::shell_quote(path.string()); }

class BackupFixture {
 public:
  // `message_bytes`: the message text to store in all; `images`: stored
  // files of 50 KB each.
  BackupFixture(std::size_t messages, std::size_t message_bytes, int images) {
    auto pool = tarsk::core::open_database((dir_ / "tarsk.db").string());
    if (!pool) std::abort();
    auto lease = pool->acquire();
    if (!lease) std::abort();
    auto& conn = **lease;
    auto tx = tarsk::base::sqlite::Transaction::begin_immediate(conn);
    if (!tx ||
        !conn.execute("INSERT INTO conversations (id, title, model_id, provider_id, created_at, "
                      "updated_at) VALUES ('c1', 't', 'm', 'p', 1, 1)"))
      std::abort();
    std::mt19937_64 random(7);
    const std::string words = "the quick brown fox jumps over the lazy dog while models answer ";
    const std::size_t each = message_bytes / messages;
    for (std::size_t i = 0; i < messages; ++i) {
      std::string content;
      content.reserve(each + 32);
      while (content.size() < each) {
        content += words.substr(random() % 16, 20);
        content += std::to_string(random() % 100000);
      }
      if (!conn.run("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                    "VALUES (?1, 'c1', 'user', ?2, ?3)",
                    "m" + std::to_string(i), content, static_cast<std::int64_t>(i)))
        std::abort();
    }
    std::string image(50 * 1024, '\0');
    for (int i = 0; i < images; ++i) {
      for (char& c : image) c = static_cast<char>(random());
      const std::string path = "images/" + std::to_string(i) + ".png";
      tarsk::testing::write_file(docs() / path, image);
      if (!conn.run("INSERT INTO stored_files (id, hash, original_name, mime_type, size_bytes, "
                    "storage_path) VALUES (?1, ?2, 'x.png', 'image/png', ?3, ?4)",
                    "s" + std::to_string(i), tarsk::core::sha256_hex(image),
                    static_cast<std::int64_t>(image.size()), path))
        std::abort();
    }
    if (!tx->commit()) std::abort();
  }

  fs::path db() const { return dir_ / "tarsk.db"; }
  fs::path docs() const { return dir_ / "docs"; }
  fs::path out() const { return dir_ / "out"; }

  ChildCost ours(std::string_view format) {
    fs::remove_all(out());
    return in_child([&] {
      auto pool = tarsk::core::open_database(db().string());
      if (!pool) return 1;
      auto made = tarsk::core::write_local_backup_file(*pool, format, out(), docs());
      return made ? 0 : 2;
    });
  }
  ChildCost zip_peer() {
    fs::remove_all(out());
    fs::create_directories(out());
    return in_child([&] {
      return shell(q(tarsk::testing::sqlite3_cli()) + " " + q(db()) + " \".backup '" +
                   (out() / "copy.db").string() + "'\" && cd " + q(docs()) + " && zip -6 -q " +
                   q(out() / "peer.zip") + " " + q(out() / "copy.db") + " images/*");
    });
  }
  ChildCost json_peer() {
    fs::remove_all(out());
    fs::create_directories(out());
    return in_child([&] {
      return shell(q(tarsk::testing::sqlite3_cli()) + " -json " + q(db()) +
                   " 'SELECT * FROM conversations; SELECT * FROM messages; SELECT * FROM "
                   "providers; SELECT * FROM provider_keys; SELECT * FROM models; SELECT * FROM "
                   "settings; SELECT * FROM gateway_keys; SELECT * FROM stored_files' > " +
                   q(out() / "peer.json"));
    });
  }

 private:
  tarsk::testing::TempDir dir_;
};

// Interleaved rounds of our side and the peer's; their mean times, the
// time ratio and each side's highest peak memory.
void compare(benchmark::State& state, int rounds, const std::function<ChildCost()>& ours_once,
             const std::function<ChildCost()>& peer_once) {
  for (auto _ : state) {
    ChildCost ours, peer;
    for (int round = 0; round < rounds; ++round) {
      const ChildCost a = ours_once();
      const ChildCost b = peer_once();
      ours.seconds += a.seconds;
      peer.seconds += b.seconds;
      ours.peak_rss_mb = std::max(ours.peak_rss_mb, a.peak_rss_mb);
      peer.peak_rss_mb = std::max(peer.peak_rss_mb, b.peak_rss_mb);
    }
    state.counters["ours_s"] = ours.seconds / rounds;
    state.counters["peer_s"] = peer.seconds / rounds;
    state.counters["time_ratio"] = ours.seconds / peer.seconds;
    state.counters["ours_peak_rss_mb"] = ours.peak_rss_mb;
    state.counters["peer_peak_rss_mb"] = peer.peak_rss_mb;
  }
}

void BM_BundleOf500MbAnd2000ImagesBesideSqlite3AndZip(benchmark::State& state) {
  static BackupFixture fixture(200'000, 500u << 20, 2000);
  compare(
      state, 3, [] { return fixture.ours("sqlite"); }, [] { return fixture.zip_peer(); });
}
BENCHMARK(BM_BundleOf500MbAnd2000ImagesBesideSqlite3AndZip)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_JsonExportOf100kMessagesBesideSqlite3Json(benchmark::State& state) {
  static BackupFixture fixture(100'000, 60u << 20, 0);
  compare(
      state, 5, [] { return fixture.ours("json"); }, [] { return fixture.json_peer(); });
}
BENCHMARK(BM_JsonExportOf100kMessagesBesideSqlite3Json)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
