// The media route hashes the whole stored file on every request, so that a
// file changed on disk is never served under its old cache headers. GET of
// stored 1 MiB and 32 MiB PNGs through the bridge's /media/ route beside
// `sha256sum` of the same files: the ratio of their throughputs says what
// the route costs beyond the hash it must compute.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "app/dispatch/shell_host.hpp"
#include "app/media_protocol/media_protocol.hpp"
#include "app/state/app_state.hpp"
#include "app/state/managed_state.hpp"
#include "core/db.hpp"
#include "core/file_store.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/storage_paths.hpp"
#include "platform/bridge.hpp"
#include "platform/loopback_http.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class MediaFixture {
 public:
  MediaFixture() {
    auto pool = tarsk::core::open_database((dir_ / "tarsk.db").string());
    if (!pool) std::abort();
    std::array<std::uint8_t, tarsk::core::MasterKey::kSize> key{};
    states_.manage(std::make_shared<tarsk::app::AppState>(dir_.path(), "sqlite:bench", *pool,
                                                          tarsk::core::MasterKey(key)));
    tarsk::core::set_documents_root_override(dir_ / "docs");
    add("one", std::size_t{1} << 20, *pool);
    add("thirty-two", std::size_t{32} << 20, *pool);

    tarsk::app::ShellHostOptions options;
    options.states = &states_;
    options.workers = 4;
    options.media = [this](const tarsk::platform::MediaRequest& request) {
      return tarsk::app::serve_media_for_app(request, states_);
    };
    auto host = tarsk::app::ShellHost::start(std::move(options), tarsk::app::CommandTable());
    if (!host) std::abort();
    host_ = std::move(*host);
    runner_ = std::thread([this] { host_->run(); });
    client_ = std::make_unique<tarsk::platform::LoopbackHttpClient>(host_->bridge().port());
  }
  ~MediaFixture() {
    client_.reset();
    host_->loop().exit_now(0);
    runner_.join();
    tarsk::core::set_documents_root_override(std::nullopt);
  }

  // serve_media alone: the read, the hash and the checks, without HTTP.
  std::size_t serve(const std::string& id) {
    auto response =
        tarsk::app::serve_media_for_app({"GET", "tarsk-media://stored/" + id, {}}, states_);
    if (response.status != 200) std::abort();
    return response.body.size();
  }

  std::size_t get(const std::string& id) {
    tarsk::platform::HttpCall call;
    call.target = "/media/stored/" + id;
    call.headers = {{"Authorization", "Bearer " + host_->bridge().token()}};
    auto reply = client_->send(call);
    if (!reply || reply->status != 200) std::abort();
    return reply->body.size();
  }
  // The same GET by curl into /dev/null: a client that keeps no copy, timed
  // like sha256sum as a process of its own.
  void curl_get(const std::string& id) {
    auto done = tarsk::testing::run_command(
        "curl -sf -o /dev/null -H " +
        tarsk::testing::shell_quote("Authorization: Bearer " + host_->bridge().token()) + " " +
        tarsk::testing::shell_quote(host_->bridge().url() + "/media/stored/" + id));
    if (done.exit_code != 0) std::abort();
  }
  void sha256sum(const std::string& id) {
    auto done = tarsk::testing::run_command(
        "sha256sum " + tarsk::testing::shell_quote(files_[id == "one" ? 0 : 1]) + " > /dev/null");
    if (done.exit_code != 0) std::abort();
  }

 private:
  void add(const std::string& id, std::size_t size, const tarsk::core::DbPool& pool) {
    std::string bytes(size, '\0');
    bytes.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
    for (std::size_t i = 8; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    auto stored = tarsk::core::store_file_bytes(dir_ / "docs", bytes, id + ".png", "image/png");
    auto conn = pool.acquire();
    if (!stored || !conn) std::abort();
    tarsk::core::StoredFile file{id,
                                 stored->hash,
                                 id + ".png",
                                 "image/png",
                                 static_cast<std::int64_t>(size),
                                 stored->storage_path,
                                 std::nullopt,
                                 ""};
    if (!tarsk::core::insert_stored_file(**conn, file)) std::abort();
    files_.push_back((dir_ / "docs" / stored->storage_path).string());
  }

  tarsk::testing::TempDir dir_;
  tarsk::app::ManagedState states_;
  std::vector<std::string> files_;
  std::unique_ptr<tarsk::app::ShellHost> host_;
  std::thread runner_;
  std::unique_ptr<tarsk::platform::LoopbackHttpClient> client_;
};

MediaFixture& fixture() {
  static MediaFixture instance;
  return instance;
}

void BM_ServeMediaWithoutHttp(benchmark::State& state, const std::string& id) {
  fixture();
  std::size_t bytes = 0;
  for (auto _ : state) bytes += fixture().serve(id);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_ServeMediaWithoutHttp, png_1MiB, std::string("one"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ServeMediaWithoutHttp, png_32MiB, std::string("thirty-two"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MediaRouteGet(benchmark::State& state, const std::string& id) {
  fixture();  // set up outside the timed loop
  std::size_t bytes = 0;
  for (auto _ : state) bytes += fixture().get(id);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_MediaRouteGet, png_1MiB, std::string("one"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_MediaRouteGet, png_32MiB, std::string("thirty-two"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Sha256sum(benchmark::State& state, const std::string& id) {
  const std::size_t size = id == "one" ? std::size_t{1} << 20 : std::size_t{32} << 20;
  fixture();
  for (auto _ : state) fixture().sha256sum(id);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK_CAPTURE(BM_Sha256sum, png_1MiB, std::string("one"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Sha256sum, png_32MiB, std::string("thirty-two"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// curl through the route and sha256sum, interleaved so that machine noise
// hits them alike: the ratio of the route's time per file to sha256sum's
// (above 1: the route is slower). Both are whole processes, so the ratio
// compares like with like.
void BM_MediaRouteOverSha256sumRatio(benchmark::State& state, const std::string& id) {
  fixture();
  double route_seconds = 0;
  double hash_seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    fixture().curl_get(id);
    auto t1 = Clock::now();
    fixture().sha256sum(id);
    auto t2 = Clock::now();
    route_seconds += std::chrono::duration<double>(t1 - t0).count();
    hash_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["route_ms"] = route_seconds / n * 1e3;
  state.counters["sha256sum_ms"] = hash_seconds / n * 1e3;
  state.counters["ratio"] = route_seconds / hash_seconds;
  std::fprintf(stderr, "%s: route %.2f ms, sha256sum %.2f ms, ratio %.2f\n", id.c_str(),
               route_seconds / n * 1e3, hash_seconds / n * 1e3, route_seconds / hash_seconds);
}
BENCHMARK_CAPTURE(BM_MediaRouteOverSha256sumRatio, png_1MiB, std::string("one"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);
BENCHMARK_CAPTURE(BM_MediaRouteOverSha256sumRatio, png_32MiB, std::string("thirty-two"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
