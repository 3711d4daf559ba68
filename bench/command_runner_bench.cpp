// The command runner draining a child that writes 1 GB to standard output
// (200000 bytes kept, the rest read and dropped), beside `cat f | cat` into
// /dev/null: the same child, drained through a pipe by the simplest reader
// there is. Rounds interleave the two.
//
//   TARSK_RUNNER_BENCH_FILE  the 1 GB file (made when missing); default in
//                            the system's temporary folder
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/process/child_process.hpp"
#include "bench/side_by_side.hpp"
#include "cadrel-kit/tools/command_runner.hpp"

namespace {

constexpr std::uint64_t kBytes = 1ull << 30;

const std::string& source_file() {
  static const std::string path = [] {
    const char* set = std::getenv("TARSK_RUNNER_BENCH_FILE");
    std::string file =
        set != nullptr
            ? std::string(set)
            : (std::filesystem::temp_directory_path() / "tarsk-runner-bench-1g.txt").string();
    std::error_code error;
    if (std::filesystem::file_size(file, error) != kBytes) {
      // Log-like lines, as a noisy build would print them.
      std::string block;
      for (int i = 0; block.size() < (1u << 20); ++i)
        block += "[build] compiling unit " + std::to_string(i) + " of the project ... ok\n";
      block.resize(1u << 20);
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      for (std::uint64_t written = 0; written < kBytes; written += block.size())
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return file;
  }();
  return path;
}

void BM_CommandRunner_SideBySide(benchmark::State& state) {
  const std::string& file = source_file();
  namespace process = tarsk::base::process;
  tarsk::bench::Samples ours, peer;  // MiB/s
  const double mib = static_cast<double>(kBytes) / (1 << 20);
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto out = cadrel::run_command_streaming(
        {.program = "cat", .args = {file}, .cwd = {}, .env = {}, .search_path = std::nullopt},
        {.abort = {},
         .description = std::nullopt,
         .tool_name = "Bash",
         .sink = std::nullopt,
         .timeout = std::nullopt,
         .timing = {}});
    const auto drained = std::chrono::steady_clock::now();
    if (!out || out->stdout_text.size() != 200000) {
      state.SkipWithError("unexpected output");
      return;
    }
    auto child =
        process::ChildProcess::spawn({.argv = {"sh", "-c", "cat \"$0\" | cat > /dev/null", file},
                                      .cwd = std::nullopt,
                                      .env = {},
                                      .stdin_mode = process::Stdio::Null,
                                      .stdout_mode = process::Stdio::Null,
                                      .stderr_mode = process::Stdio::Null});
    if (!child || child->wait() != 0) {
      state.SkipWithError("cat | cat failed");
      return;
    }
    const auto piped = std::chrono::steady_clock::now();
    ours.add(mib / std::chrono::duration<double>(drained - began).count());
    peer.add(mib / std::chrono::duration<double>(piped - drained).count());
  }
  tarsk::bench::print_side_by_side("draining 1 GB of output", ours, "cat f | cat", peer, "MiB/s");
  state.counters["ours_mib_s"] = ours.median();
  state.counters["peer_mib_s"] = peer.median();
}
BENCHMARK(BM_CommandRunner_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
