// S3 transfers against a real server (s3rver on loopback) beside boto3's
// `upload_file`, `download_file` and ListObjectsV2 paginator against the
// same server.
//
// The bundle is 512 MB of random bytes (TARSK_S3_BENCH_MB scales it); the
// listing is of 5,000 objects below one prefix (five pages). Each side runs
// in a child process of its own, in interleaved rounds, so that its time
// and peak resident memory are its own:
//   - upload: `s3_upload_backup_object` (PutObject streamed from the file,
//     its SHA-256 read first) beside boto3's `upload_file` (multipart, in
//     threads);
//   - download: `s3_download_backup_object` into a file beside boto3's
//     `download_file` (ranged GETs in threads), and beside one streamed
//     `get_object`, the single request ours makes;
//   - list: `s3_list_backup_objects` beside the paginator.
// Each side's time is its operation alone: our client is built and boto3's
// imports are done and its client made before the clock starts (each child
// times itself; the figure does not count the process's start and end).
// The peak resident memory is each whole child's: streamed transfers keep
// ours flat, far below the bundle's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/child_cost.hpp"
#include "bench/side_by_side.hpp"
#include "core/backup/s3_client.hpp"
#include "tests/support/command.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using tarsk::bench::ChildCost;
using tarsk::bench::in_child;
using tarsk::bench::in_child_timing_itself;
using tarsk::bench::Samples;

constexpr int kListed = 5000;

std::size_t s3_bench_megabytes() {
  const char* text = std::getenv("TARSK_S3_BENCH_MB");
  const long value = text != nullptr ? std::atol(text) : 0;
  return value > 0 ? static_cast<std::size_t>(value) : 512;
}

class S3BenchFixture {
 public:
  S3BenchFixture() {
    fs::create_directories(dir_.path() / "store");
    server_ = tarsk::testing::S3rverPeer::start({dir_.path() / "store", "bench"});
    if (!server_) std::abort();
    std::ofstream out(bundle(), std::ios::binary);
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::size_t i = 0; i < s3_bench_megabytes(); ++i) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * sizeof block[0]));
    }
    out.close();
    const auto filled = tarsk::testing::run_command(
        "python3 " +
        tarsk::testing::shell_quote(tarsk::testing::source_dir() + "/tests/s3/put_objects.py") +
        " " + server_->server_endpoint() + " bench --filler list/tarsk-backup-2020 " +
        std::to_string(kListed) + " --suffix _000000.bench.zip");
    if (filled.exit_code != 0) {
      std::fputs(filled.output.c_str(), stderr);
      std::abort();
    }
    // The object both sides download: ours, uploaded once.
    if (upload("tarsk-backup-bench.zip").seconds <= 0) std::abort();
  }

  fs::path bundle() const { return dir_.path() / "bundle.zip"; }
  fs::path downloaded() const { return dir_.path() / "downloaded.zip"; }

  tarsk::core::S3Config config(const std::string& prefix) const {
    tarsk::core::S3Config config;
    config.bucket = "bench";
    config.region = "us-east-1";
    config.prefix = prefix;
    config.endpoint_url = server_->server_endpoint();
    config.force_path_style = true;
    config.access_key_id = "S3RVER";
    config.secret_access_key = "S3RVER";
    return config;
  }

  ChildCost upload(const std::string& name) {
    return in_child_timing_itself([&](double& seconds) {
      auto client = tarsk::core::build_s3_client(config("up/"));
      if (!client) return 1;
      const auto began = std::chrono::steady_clock::now();
      const bool done = tarsk::core::s3_upload_backup_object(*client, bundle(), name).has_value();
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      return done ? 0 : 2;
    });
  }
  ChildCost download() {
    return in_child_timing_itself([&](double& seconds) {
      auto client = tarsk::core::build_s3_client(config("up/"));
      if (!client) return 1;
      // As boto3's side, the file is opened within the operation's time.
      const auto began = std::chrono::steady_clock::now();
      const int fd = ::open(downloaded().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return 3;
      const bool done =
          tarsk::core::s3_download_backup_object(*client, "tarsk-backup-bench.zip", fd).has_value();
      const bool closed = ::close(fd) == 0;
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      return closed && done ? 0 : 2;
    });
  }
  ChildCost list() {
    return in_child_timing_itself([&](double& seconds) {
      auto client = tarsk::core::build_s3_client(config("list/"));
      if (!client) return 1;
      const auto began = std::chrono::steady_clock::now();
      auto listed = tarsk::core::s3_list_backup_objects(*client);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      return listed && listed->size() == kListed ? 0 : 2;
    });
  }

  // boto3's side: the child's cost, with the seconds the script reports.
  ChildCost boto3(const std::vector<std::string>& arguments) {
    const fs::path report = dir_.path() / "boto3.out";
    std::string line =
        "python3 " +
        tarsk::testing::shell_quote(tarsk::testing::source_dir() + "/bench/s3_boto3_peer.py") +
        " " + server_->server_endpoint() + " bench";
    for (const std::string& argument : arguments)
      line += " " + tarsk::testing::shell_quote(argument);
    line += " >" + tarsk::testing::shell_quote(report.string());
    ChildCost cost = in_child([&] {
      ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    std::ifstream in(report);
    in >> cost.seconds;
    return cost;
  }

 private:
  tarsk::testing::TempDir dir_;
  std::unique_ptr<tarsk::testing::S3rverPeer> server_;
};

S3BenchFixture& s3_fixture() {
  static S3BenchFixture fixture;
  return fixture;
}

// `rounds` interleaved rounds of ours and boto3's, reported as counters.
void side_by_side(benchmark::State& state, const std::string& name, int rounds,
                  const std::function<ChildCost()>& ours_run,
                  const std::function<ChildCost()>& peer_run) {
  Samples ours, peer;
  double ours_rss = 0, peer_rss = 0;
  for (int round = 0; round < rounds; ++round) {
    const ChildCost a = ours_run();
    const ChildCost b = peer_run();
    ours.add(a.seconds);
    peer.add(b.seconds);
    ours_rss = std::max(ours_rss, a.peak_rss_mb);
    peer_rss = std::max(peer_rss, b.peak_rss_mb);
  }
  tarsk::bench::print_side_by_side(name, ours, "boto3", peer, "s");
  state.counters["ours_min_s"] = ours.min();
  state.counters["ours_median_s"] = ours.median();
  state.counters["boto3_min_s"] = peer.min();
  state.counters["boto3_median_s"] = peer.median();
  state.counters["ratio_median"] = peer.median() == 0 ? 0 : ours.median() / peer.median();
  state.counters["ours_peak_rss_mb"] = ours_rss;
  state.counters["boto3_peak_rss_mb"] = peer_rss;
}

void BM_S3UploadBesideBoto3(benchmark::State& state) {
  auto& fixture = s3_fixture();
  for (auto _ : state) {
    side_by_side(
        state, "S3 upload", 3, [&] { return fixture.upload("ours.zip"); },
        [&] {
          return fixture.boto3({"upload", fixture.bundle().string(), "up/boto3.zip"});
        });
    state.counters["bundle_mb"] = static_cast<double>(fs::file_size(fixture.bundle())) / (1 << 20);
  }
}
BENCHMARK(BM_S3UploadBesideBoto3)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_S3DownloadBesideBoto3(benchmark::State& state) {
  auto& fixture = s3_fixture();
  for (auto _ : state) {
    side_by_side(
        state, "S3 download", 3,
        [&] {
          const ChildCost cost = fixture.download();
          if (fs::file_size(fixture.downloaded()) != fs::file_size(fixture.bundle())) std::abort();
          return cost;
        },
        [&] {
          return fixture.boto3(
              {"download", "up/tarsk-backup-bench.zip", fixture.downloaded().string()});
        });
    fs::remove(fixture.downloaded());
  }
}
BENCHMARK(BM_S3DownloadBesideBoto3)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_S3DownloadBesideBoto3GetObject(benchmark::State& state) {
  auto& fixture = s3_fixture();
  for (auto _ : state) {
    side_by_side(
        state, "S3 download (one GetObject each)", 3, [&] { return fixture.download(); },
        [&] {
          return fixture.boto3({"get", "up/tarsk-backup-bench.zip", fixture.downloaded().string()});
        });
    fs::remove(fixture.downloaded());
  }
}
BENCHMARK(BM_S3DownloadBesideBoto3GetObject)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_S3ListBesideBoto3Paginator(benchmark::State& state) {
  auto& fixture = s3_fixture();
  for (auto _ : state) {
    side_by_side(
        state, "S3 list", 5, [&] { return fixture.list(); },
        [&] {
          return fixture.boto3({"list", "list/"});
        });
    state.counters["objects"] = kListed;
  }
}
BENCHMARK(BM_S3ListBesideBoto3Paginator)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
