// Start-up of the real program to ready (the headless host reports the main
// window presented): on a fresh home, where every migration runs and the key
// is generated, and on a home whose database already holds 100,000 messages.
// Each iteration starts `tarsk` (the binary beside this one) and stops it
// again with SIGTERM; only the start is timed.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/process/child_process.hpp"
#include "base/sqlite/connection.hpp"
#include "base/sqlite/statement.hpp"
#include "base/sqlite/transaction.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tarsk::base::process::ChildProcess;
using tarsk::base::process::SpawnOptions;
using tarsk::base::process::Stdio;
using tarsk::testing::TempDir;

constexpr std::string_view kReady = "Tarsk startup surface presented";

std::filesystem::path tarsk_binary() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarsk";
}

// Starts the program on `home` and waits until it is ready; the seconds it
// took, or none when it ended or did not get ready within a minute.
std::optional<double> start_until_ready(const std::filesystem::path& home,
                                        std::optional<ChildProcess>& child) {
  SpawnOptions options;
  options.argv = {tarsk_binary().string()};
  options.env = {{"HOME", home.string()},
                 {"TARSK_LOG", "info"},
                 {"TARSK_LOG_FILE", (home / "bench.log").string()}};
  options.stderr_mode = Stdio::Pipe;
  options.stdout_mode = Stdio::Null;
  auto began = std::chrono::steady_clock::now();
  auto spawned = ChildProcess::spawn(options);
  if (!spawned) return std::nullopt;
  child.emplace(std::move(*spawned));
  std::string seen;
  char buffer[8192];
  pollfd fd{child->stderr_fd(), POLLIN, 0};
  while (seen.find(kReady) == std::string::npos) {
    if (std::chrono::steady_clock::now() - began > std::chrono::minutes(1)) return std::nullopt;
    if (::poll(&fd, 1, 1000) <= 0) continue;
    ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    seen.append(buffer, static_cast<std::size_t>(n));
    // Keep only the tail that can still hold a split marker.
    if (seen.size() > 4096 && seen.find(kReady) == std::string::npos)
      seen.erase(0, seen.size() - kReady.size());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

void stop(std::optional<ChildProcess>& child) {
  if (!child) return;
  ::kill(child->pid(), SIGTERM);
  if (!child->wait_for(std::chrono::seconds(10))) child->terminate();
  child.reset();
}

void run_starts(benchmark::State& state,
                const std::function<std::filesystem::path()>& home_for_iteration) {
  for (auto _ : state) {
    state.PauseTiming();
    auto home = home_for_iteration();
    state.ResumeTiming();
    std::optional<ChildProcess> child;
    auto took = start_until_ready(home, child);
    state.PauseTiming();
    stop(child);
    state.ResumeTiming();
    if (!took) {
      state.SkipWithError("tarsk did not become ready");
      return;
    }
    state.SetIterationTime(*took);
  }
}

void BM_StartupFreshHome(benchmark::State& state) {
  std::optional<TempDir> dir;
  run_starts(state, [&] {
    dir.emplace();  // a new, empty HOME each time
    return dir->path();
  });
}
BENCHMARK(BM_StartupFreshHome)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_StartupWith100kMessages(benchmark::State& state) {
  TempDir dir;
  {
    // One start creates the schema; then 100,000 messages in 1,000
    // conversations go in directly.
    std::optional<ChildProcess> child;
    if (!start_until_ready(dir.path(), child)) {
      state.SkipWithError("tarsk did not become ready");
      return;
    }
    stop(child);
    auto conn = tarsk::base::sqlite::Connection::open(dir.path() / ".tarsk" / "tarsk.db");
    if (!conn) {
      state.SkipWithError("cannot open the database");
      return;
    }
    auto tx = tarsk::base::sqlite::Transaction::begin_immediate(*conn);
    auto conversation = conn->prepare(
        "INSERT INTO conversations (id, title, model_id, provider_id, message_count, created_at, "
        "updated_at) "
        "VALUES (?1, 'bench', 'm', 'p', 100, ?2, ?2)");
    auto message = conn->prepare(
        "INSERT INTO messages (id, conversation_id, role, content, parent_message_id, "
        "version_index, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!tx || !conversation || !message) {
      state.SkipWithError("cannot prepare the inserts");
      return;
    }
    for (int c = 0; c < 1000; ++c) {
      std::string cid = "conv-" + std::to_string(c);
      (void)conversation->bind_all(cid, std::int64_t{1700000000} + c);
      (void)conversation->run();
      conversation->reset();
      for (int m = 0; m < 100; ++m) {
        bool user = m % 2 == 0;
        std::string id = cid + "-msg-" + std::to_string(m);
        std::optional<std::string> parent;
        if (!user) parent = cid + "-msg-" + std::to_string(m - 1);
        (void)message->bind_all(id, cid, user ? "user" : "assistant",
                                std::string(user ? 120 : 600, user ? 'q' : 'a'), parent,
                                std::int64_t{0}, std::int64_t{1700000000} + c * 100 + m);
        (void)message->run();
        message->reset();
      }
    }
    if (!tx->commit()) {
      state.SkipWithError("cannot commit the messages");
      return;
    }
  }
  run_starts(state, [&] { return dir.path(); });
  state.counters["messages"] = 100000;
}
BENCHMARK(BM_StartupWith100kMessages)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace
