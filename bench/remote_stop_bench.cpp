// How long a remote backup run takes to end once it is stopped, against a
// server that takes the bundle's body and then answers nothing (nor the
// clean-up's requests after it): a WebDAV run (`upload_webdav_backup`,
// with the client's own 120 s stall window and 300 s request bound) and an
// S3 run (`upload_s3_backup`, 30 s stall window, five attempts). The stop
// comes once the body is in; the run then deletes its temporary and its
// marker within its clean-up time. A watchdog ends the benchmark, saying
// which run hung, when a run is still going a minute after its stop.
//
// Counters: webdav_stop_to_end_s and s3_stop_to_end_s, the seconds from the
// stop to the run's return (a few at most; the clean-up's bound is 5 s).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "app/commands/s3/s3_backup_run.hpp"
#include "app/commands/webdav/webdav_backup_run.hpp"
#include "core/db.hpp"
#include "core/repo/remote_backup_settings.hpp"
#include "core/storage_paths.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using StopClock = std::chrono::steady_clock;

tarsk::core::MasterKey stop_bench_key() {
  std::array<std::uint8_t, tarsk::core::MasterKey::kSize> bytes{};
  bytes.fill(5);
  return tarsk::core::MasterKey(bytes);
}

// Answers what a run asks before its bundle (the folder, the free name, the
// marker, the empty listing) and falls silent once a bundle's body is in.
class SilentAfterTheBody {
 public:
  SilentAfterTheBody()
      : server_([this](tarsk::testing::FakeConnection& conn) {
          while (auto request = conn.read_request(std::chrono::seconds(120))) {
            const std::string& target = request->target;
            const bool bundle =
                request->method == "PUT" && (target.find("/.tarsk-upload-") != std::string::npos ||
                                             target.find("/tarsk-backup-") != std::string::npos);
            if (bundle) body_in_ = true;
            if (bundle || body_in_) {
              conn.wait_for_disconnect(std::chrono::seconds(120));
              return;
            }
            if (request->method == "PUT") {
              conn.respond(201, "");
            } else if (request->method == "GET") {
              conn.respond(200,
                           "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
            } else if (target.find("/tarsk-backup-") != std::string::npos) {
              conn.respond(404, "");
            } else {
              conn.respond(207, "");
            }
          }
        }) {}

  std::string url() const { return server_.url(""); }
  bool body_in() const { return body_in_; }
  void reset() { body_in_ = false; }

 private:
  std::atomic<bool> body_in_{false};
  tarsk::testing::FakeHttpServer server_;
};

// Runs `run` with a stop that comes once the server has the body; the
// seconds from the stop to its return. The watchdog ends the process when
// it hangs.
double seconds_from_stop(const char* label, SilentAfterTheBody& server,
                         const std::function<bool(std::stop_token)>& run) {
  server.reset();
  std::stop_source stop;
  std::atomic<bool> ended{false};
  StopClock::time_point stopped{};
  std::thread stopper([&] {
    while (!server.body_in() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stopped = StopClock::now();
    stop.request_stop();
    for (int waited = 0; !ended; ++waited) {
      if (waited == 60'000) {
        std::fprintf(stderr, "remote_stop_bench: the %s run hangs a minute after its stop\n",
                     label);
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const bool failed = !run(stop.get_token());
  ended = true;
  const auto end = StopClock::now();
  stopper.join();
  if (!failed) std::fprintf(stderr, "remote_stop_bench: the %s run was not stopped\n", label);
  return std::chrono::duration<double>(end - stopped).count();
}

void BM_RemoteRunStopToEnd(benchmark::State& state) {
  tarsk::testing::TempDir dir;
  const fs::path app_dir = dir / "home" / ".tarsk";
  fs::create_directories(app_dir);
  tarsk::core::set_documents_root_override(dir / "docs");
  auto pool = tarsk::core::open_database((app_dir / "tarsk.db").string());
  if (!pool) std::abort();
  SilentAfterTheBody server;
  const tarsk::core::MasterKey key = stop_bench_key();
  if (!tarsk::core::save_webdav_config(*pool, key, {server.url(), "u", "p", "/dav/", false}))
    std::abort();
  tarsk::core::S3Config s3;
  s3.bucket = "b";
  s3.region = "us-east-1";
  s3.prefix = "tarsk/";
  s3.endpoint_url = server.url();
  s3.force_path_style = true;
  s3.access_key_id = "AKID";
  s3.secret_access_key = "secret";
  if (!tarsk::core::save_s3_config(*pool, key, s3)) std::abort();
  for (auto _ : state) {
    state.counters["webdav_stop_to_end_s"] =
        seconds_from_stop("WebDAV", server, [&](std::stop_token stop) {
          return tarsk::app::upload_webdav_backup(*pool, key, app_dir, stop).has_value();
        });
    state.counters["s3_stop_to_end_s"] = seconds_from_stop("S3", server, [&](std::stop_token stop) {
      return tarsk::app::upload_s3_backup(*pool, key, app_dir, stop).has_value();
    });
  }
}
BENCHMARK(BM_RemoteRunStopToEnd)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
