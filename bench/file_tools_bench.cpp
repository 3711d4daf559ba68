// The file tools' heavy paths: `unified_diff` of two 5,000-line files with
// 200 scattered changes, and the Read tool on a 50 MB text file.
// bench/file_tools_bench.sh runs them beside GNU `diff -u` and `cat -n` on
// the same files and prints the ratios.
//
//   TARSK_FILE_BENCH_DIR  where the inputs are written (default: the
//                         system's temporary folder)
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cadrel-kit/tools/diff.hpp"
#include "cadrel-kit/tools/fileread.hpp"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir() {
  const char* set = std::getenv("TARSK_FILE_BENCH_DIR");
  fs::path dir = set != nullptr ? fs::path(set) : fs::temp_directory_path() / "tarsk-file-bench";
  fs::create_directories(dir);
  return dir;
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

void BM_FileTools_UnifiedDiff5000(benchmark::State& state) {
  const auto& inputs = diff_inputs();
  for (auto _ : state) {
    std::string diff = cadrel::unified_diff(inputs.old_text, inputs.new_text, "file.rs");
    benchmark::DoNotOptimize(diff);
  }
}
BENCHMARK(BM_FileTools_UnifiedDiff5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileTools_Read50MB(benchmark::State& state) {
  const fs::path& file = read_input();
  const cadrel::ReadTool tool;
  // The whole file, as the model would page through it in one call.
  const cadrel::Json input = {{"file_path", file.string()}, {"limit", 100000000}};
  for (auto _ : state) {
    cadrel::ToolContext context{.cwd = "/", .shell = {}, .tool_text = "", .abort = {}};
    auto outcome = tool.call(input, context);
    if (!outcome) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_FileTools_Read50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
