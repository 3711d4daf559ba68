// The command runner draining a child that writes 1 GB to standard output
// (200000 bytes kept, the rest read and dropped), beside `cat` of the same
// file into /dev/null, which bounds what any reader of the child can reach.
// bench/command_runner_bench.sh runs both and prints the throughput ratio.
//
//   TARSK_RUNNER_BENCH_FILE  the 1 GB file (made when missing); default in
//                            the system's temporary folder
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/process/child_process.hpp"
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

void BM_CommandRunner_Drain1GB(benchmark::State& state) {
  const std::string& file = source_file();
  for (auto _ : state) {
    auto out = cadrel::run_command_streaming(
        {.program = "cat", .args = {file}, .cwd = {}, .env = {}, .search_path = std::nullopt},
        {.abort = {},
         .description = std::nullopt,
         .tool_name = "Bash",
         .sink = std::nullopt,
         .timeout = std::nullopt,
         .timing = {}});
    if (!out || out->stdout_text.size() != 200000) state.SkipWithError("unexpected output");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_CommandRunner_Drain1GB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommandRunner_CatToDevNull1GB(benchmark::State& state) {
  const std::string& file = source_file();
  namespace process = tarsk::base::process;
  for (auto _ : state) {
    auto child = process::ChildProcess::spawn({.argv = {"sh", "-c", "cat \"$0\" > /dev/null", file},
                                               .cwd = std::nullopt,
                                               .env = {},
                                               .stdin_mode = process::Stdio::Null,
                                               .stdout_mode = process::Stdio::Null,
                                               .stderr_mode = process::Stdio::Null});
    if (!child || child->wait() != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_CommandRunner_CatToDevNull1GB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
