// WebDAV backups to a real server (`rclone serve webdav` on loopback)
// beside `curl -T` of the same bundle.
//
// The database holds 256 MB of random blobs (TARSK_WEBDAV_BENCH_MB scales
// it), so its bundle is about as large. Each side runs in a child process
// of its own, in interleaved rounds, so that its time and peak resident
// memory are its own:
//   - upload: `webdav_upload_file` of the bundle (PUT streamed from disk)
//     beside `curl -T` of the same file with the same credentials;
//   - run: the whole `upload_webdav_backup` (snapshot, bundle, ensure, PUT).
// A streamed upload keeps the peak resident memory flat, far below the
// bundle's size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/commands/webdav/webdav_backup_run.hpp"
#include "base/sqlite/transaction.hpp"
#include "bench/child_cost.hpp"
#include "core/backup/webdav_client.hpp"
#include "core/db.hpp"
#include "core/repo/remote_backup_settings.hpp"
#include "core/storage_paths.hpp"
#include "tests/support/command.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;

using WebDavChildCost = tarsk::bench::ChildCost;
using tarsk::bench::in_child;

// atol gives 0 for text without a number, so unset, unreadable, zero and negative values all end
// in the default: "64" gives 64, "abc" gives 256.
std::size_t webdav_bench_megabytes() {
  const char* text = std::getenv("TARSK_WEBDAV_BENCH_MB");
  const long value = text != nullptr ? std::atol(text) : 0;
  return value > 0 ? static_cast<std::size_t>(value) : 256;
}

// Always the same key, because the settings saved by the constructor must be readable again in
// run(), which opens the database anew.
tarsk::core::MasterKey webdav_bench_key() {
  std::array<std::uint8_t, tarsk::core::MasterKey::kSize> bytes{};
  bytes.fill(3);
  return tarsk::core::MasterKey(bytes);
}

class WebDavBenchFixture {
 public:
  // The order matters: the server must be up before config() can name its port, and the settings
  // must be saved before run() reads them. A step that fails aborts, as there is nothing to
  // measure without the setup.
  WebDavBenchFixture() {
    fs::create_directories(served());
    fs::create_directories(app_dir());
    fs::create_directories(docs());
    server_ = tarsk::testing::ProxyProcess::start_rclone_webdav(
        tarsk::testing::rclone_program(), {served(), "bench", "bench-pass", {}, {}});
    if (!server_) std::abort();
    auto pool = tarsk::core::open_database((app_dir() / "tarsk.db").string());
    if (!pool) std::abort();
    {
      // The lease ends with this block, so the connection is back in the pool before the settings
      // are saved through it.
      auto lease = pool->acquire();
      if (!lease) std::abort();
      auto& conn = **lease;
      if (!conn.execute("CREATE TABLE filler (b BLOB)")) std::abort();
      auto tx = tarsk::base::sqlite::Transaction::begin_immediate(conn);
      if (!tx) std::abort();
      // The default 256 MB makes 4096 rows of 64 KiB. They share one transaction; otherwise each
      // insert would commit on its own.
      const std::size_t total = webdav_bench_megabytes() << 20;
      for (std::size_t written = 0; written < total; written += 64 * 1024)
        if (!conn.execute("INSERT INTO filler VALUES (randomblob(65536))")) std::abort();
      if (!tx->commit()) std::abort();
    }
    if (!tarsk::core::save_webdav_config(*pool, webdav_bench_key(), config())) std::abort();
    // One bundle to upload, made by a run of our own.
    const WebDavChildCost made = run();
    (void)made;
    // Moves the one backup made so far out of the served folder, to be the local file that both
    // uploads send. Source and target lie under dir_, so a rename is enough.
    for (const auto& entry : fs::directory_iterator(served() / "bench")) {
      fs::rename(entry.path(), dir_ / "bundle.zip");
      break;
    }
    if (!fs::exists(bundle())) std::abort();
  }

  fs::path served() const { return dir_ / "served"; }
  fs::path app_dir() const { return dir_ / "home" / ".tarsk"; }
  fs::path docs() const { return dir_ / "docs"; }
  fs::path bundle() const { return dir_ / "bundle.zip"; }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  tarsk::core::WebDavConfig config() const {
    // The folder, user and password are repeated in curl(), and the constructor looks for its
    // first bundle in the same folder, so they must change together.
    return {host(), "bench", "bench-pass", "/bench/", false};
  }

  // The name on the server is the same in every round, so repeated uploads do not pile up copies
  // of the bundle there.
  WebDavChildCost upload() {
    return in_child([&] {
      auto client = tarsk::core::build_webdav_http_client(config());
      if (!client) return 1;
      return tarsk::core::webdav_upload_file(*client, "ours.zip", bundle()) ? 0 : 2;
    });
  }
  WebDavChildCost curl() {
    return in_child([&] {
      // -f makes curl fail on an HTTP error instead of taking the error page for success. The path
      // is quoted because the line goes through the shell.
      const std::string line = "curl -sS -f -o /dev/null -u bench:bench-pass -T " +
                               tarsk::testing::shell_quote(bundle().string()) + " " + host() +
                               "/bench/curl.zip";
      ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails, as a successful call replaces the child's program. 127 is the
      // shell's own code for a command that was not found.
      return 127;
    });
  }
  // A SQLite connection must not be carried across a fork, so the child opens a pool of its own.
  // The documents override is likewise set in the child and does not reach the parent.
  WebDavChildCost run() {
    return in_child([&] {
      tarsk::core::set_documents_root_override(docs());
      auto pool = tarsk::core::open_database((app_dir() / "tarsk.db").string());
      if (!pool) return 1;
      auto done = tarsk::app::upload_webdav_backup(*pool, webdav_bench_key(), app_dir());
      return done ? 0 : 2;
    });
  }

 private:
  // Declared before server_ and therefore destroyed after it, so the folder is still there while
  // the server object goes.
  tarsk::testing::TempDir dir_;
  std::unique_ptr<tarsk::testing::ProxyProcess> server_;
};

// `values` must not be empty, as the result of min_element is dereferenced unchecked.
double webdav_min(std::vector<double> values) {
  return *std::min_element(values.begin(), values.end());
}
// Takes a copy, so sorting leaves the caller's round order alone. Five rounds give values[2], the
// third smallest.
double webdav_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_WebDavUploadBesideCurl(benchmark::State& state) {
  // Built once before the timed loop, which keeps filling the database and the first backup out of
  // the reported time.
  static WebDavBenchFixture fixture;
  for (auto _ : state) {
    constexpr int kRounds = 5;
    std::vector<double> ours, peer, whole, ratio;
    double ours_rss = 0, peer_rss = 0, whole_rss = 0;
    for (int round = 0; round < kRounds; ++round) {
      const WebDavChildCost a = fixture.upload();
      const WebDavChildCost b = fixture.curl();
      const WebDavChildCost c = fixture.run();
      ours.push_back(a.seconds);
      peer.push_back(b.seconds);
      whole.push_back(c.seconds);
      // Divided round by round, so a slow spell of the machine tends to hit both sides of a ratio.
      // The median of these need not equal the ratio of the two medians.
      ratio.push_back(a.seconds / b.seconds);
      // Memory keeps the highest peak of all rounds, since a single large one would already show
      // that the upload is not streamed.
      ours_rss = std::max(ours_rss, a.peak_rss_mb);
      peer_rss = std::max(peer_rss, b.peak_rss_mb);
      whole_rss = std::max(whole_rss, c.peak_rss_mb);
    }
    state.counters["bundle_mb"] = static_cast<double>(fs::file_size(fixture.bundle())) / (1 << 20);
    state.counters["upload_min_s"] = webdav_min(ours);
    state.counters["upload_median_s"] = webdav_median(ours);
    state.counters["curl_min_s"] = webdav_min(peer);
    state.counters["curl_median_s"] = webdav_median(peer);
    state.counters["ratio_median"] = webdav_median(ratio);
    state.counters["upload_peak_rss_mb"] = ours_rss;
    state.counters["curl_peak_rss_mb"] = peer_rss;
    state.counters["run_min_s"] = webdav_min(whole);
    state.counters["run_median_s"] = webdav_median(whole);
    state.counters["run_peak_rss_mb"] = whole_rss;
  }
}
BENCHMARK(BM_WebDavUploadBesideCurl)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
