// The file tools' heavy paths, each beside the program that does the same
// job, in interleaved rounds: `unified_diff` of two 5,000-line files with
// 200 scattered changes beside GNU `diff -u`, and the Read tool on a 50 MB
// text file (the whole file, by its absolute path) beside `cat -n` (both
// programs write to /dev/null; their process start is counted).
//
//   TARSK_FILE_BENCH_DIR  where the inputs are written (default: the
//                         system's temporary folder)
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process/child_process.hpp"
#include "bench/side_by_side.hpp"
#include "cadrel-kit/tools/diff.hpp"
#include "cadrel-kit/tools/fileread.hpp"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir() {
  const char* set = std::getenv("TARSK_FILE_BENCH_DIR");
  fs::path dir = set != nullptr ? fs::path(set) : fs::temp_directory_path() / "tarsk-file-bench";
  fs::create_directories(dir);
  // The Read tool takes absolute paths (a relative one is read from the
  // tool's working folder).
  return fs::absolute(dir);
}

// Runs `argv` with its output into /dev/null; false when it failed.
bool run_to_null(std::vector<std::string> argv) {
  namespace process = tarsk::base::process;
  auto child = process::ChildProcess::spawn({.argv = std::move(argv),
                                             .cwd = std::nullopt,
                                             .env = {},
                                             .stdin_mode = process::Stdio::Null,
                                             .stdout_mode = process::Stdio::Null,
                                             .stderr_mode = process::Stdio::Null});
  return child && child->wait() <= 1;  // diff answers 1 when the files differ
}

struct DiffInputs {
  std::string old_text;
  std::string new_text;
};

const DiffInputs& diff_inputs() {
  static const DiffInputs inputs = [] {
    DiffInputs made;
    for (int i = 0; i < 5000; ++i) {
      const std::string line = "    let value_" + std::to_string(i) + " = compute(" +
                               std::to_string(i * 7 % 113) + ");\n";
      made.old_text += line;
      // Every 25th line changes: 200 changes spread over the file.
      made.new_text += i % 25 == 12 ? "    let changed_" + std::to_string(i) + " = 0;\n" : line;
    }
    const fs::path dir = bench_dir();
    std::ofstream(dir / "diff_old.txt", std::ios::binary) << made.old_text;
    std::ofstream(dir / "diff_new.txt", std::ios::binary) << made.new_text;
    return made;
  }();
  return inputs;
}

const fs::path& read_input() {
  static const fs::path file = [] {
    const fs::path path = bench_dir() / "read_50mb.txt";
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || size < (50u << 20)) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      std::string text;
      for (int i = 0; text.size() < (50u << 20); ++i)
        text += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
      out << text;
    }
    return path;
  }();
  return file;
}

void BM_FileTools_DiffSideBySide(benchmark::State& state) {
  const auto& inputs = diff_inputs();
  const fs::path dir = bench_dir();
  tarsk::bench::Samples ours, peer;
  for (auto _ : state) {
    const std::string diff = ours.time_ms(
        [&] { return cadrel::unified_diff(inputs.old_text, inputs.new_text, "file.rs"); });
    benchmark::DoNotOptimize(diff);
    if (!peer.time_ms([&] {
          return run_to_null(
              {"diff", "-u", (dir / "diff_old.txt").string(), (dir / "diff_new.txt").string()});
        })) {
      state.SkipWithError("diff failed");
      return;
    }
  }
  tarsk::bench::print_side_by_side("unified_diff, 5,000 lines", ours, "diff -u", peer, "ms");
  state.counters["ratio"] = ours.median() / peer.median();
}
BENCHMARK(BM_FileTools_DiffSideBySide)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FileTools_ReadSideBySide(benchmark::State& state) {
  const fs::path& file = read_input();
  const cadrel::ReadTool tool;
  // The whole file, as the model would page through it in one call.
  const cadrel::Json input = {{"file_path", file.string()}, {"limit", 100000000}};
  tarsk::bench::Samples ours, peer;
  for (auto _ : state) {
    cadrel::ToolContext context{.cwd = "/", .shell = {}, .tool_text = "", .abort = {}};
    auto outcome = ours.time_ms([&] { return tool.call(input, context); });
    // A refusal ("File not found", say) would be timed as if it were a read.
    if (!outcome || outcome->is_error || outcome->content.empty()) {
      state.SkipWithError("the Read tool did not read the file");
      return;
    }
    if (!peer.time_ms([&] { return run_to_null({"cat", "-n", file.string()}); })) {
      state.SkipWithError("cat failed");
      return;
    }
  }
  tarsk::bench::print_side_by_side("Read of 50 MB", ours, "cat -n", peer, "ms");
  state.counters["ratio"] = ours.median() / peer.median();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_FileTools_ReadSideBySide)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
