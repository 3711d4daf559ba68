// The cost of one more input of the restore_schema fuzz target
// (docs/fuzzing.md), each SQL input of its corpus, beside python3's sqlite3
// doing the database work of that input (bench/restore_schema_peer.py: a
// fresh database of this build copied to a file, the input's SQL run on it,
// its schema read as the check reads it). Ours: the replay program
// (tarsk_fuzz of the same build, which bench/restore_schema_fuzz_bench.sh
// builds) over the input once and over kCopies + 1 copies of it, the
// difference over kCopies, as the program itself times its inputs (its
// start and the target's fixture, made once a process, fall out). Rounds
// interleave ours and the peer's; the ratio is ours over the peer's
// medians, per input. TARSK_FUZZ_PROGRAM names another replay program.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "bench/bench_program.hpp"
#include "bench/side_by_side.hpp"
#include "core/db.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace {

using namespace tarsk;
namespace fs = std::filesystem;

constexpr int kCopies = 40;
constexpr int kRounds = 5;

// The milliseconds a replay of `folder` says it took; none when it failed.
std::optional<double> replay_ms(const fs::path& program, const fs::path& folder) {
  const auto run = testing::run_command(testing::shell_quote(program.string()) +
                                        " restore_schema " + testing::shell_quote(folder.string()));
  const std::size_t line = run.output.rfind("replayed ");
  unsigned long inputs = 0;
  long long ms = 0;
  if (run.exit_code != 0 || line == std::string::npos ||
      std::sscanf(run.output.c_str() + line, "replayed %lu inputs in %lld ms", &inputs, &ms) != 2)
    return std::nullopt;
  return static_cast<double>(ms);
}

// A fresh database of this build, folded into one file as the target's
// own fixture is.
fs::path fresh_database(const testing::TempDir& dir) {
  const fs::path file = dir / "fresh.db";
  {
    auto pool = core::open_database(file.string());
    if (!pool) std::abort();
  }
  auto conn = base::sqlite::Connection::open(file);
  if (!conn || !conn->execute("PRAGMA journal_mode=DELETE")) std::abort();
  return file;
}

void BM_RestoreSchemaFuzzInput(benchmark::State& state) {
  // TARSK_FUZZ_PROGRAM names another replay program (an older build's, to
  // compare).
  const char* other = std::getenv("TARSK_FUZZ_PROGRAM");
  const fs::path program = other != nullptr && *other != '\0'
                               ? fs::path(other)
                               : fs::path(testing::bin_dir()) / "tarsk_fuzz";
  if (!fs::exists(program)) {
    state.SkipWithError("needs tarsk_fuzz: run bench/restore_schema_fuzz_bench.sh");
    return;
  }
  testing::TempDir dir;
  const fs::path fresh = fresh_database(dir);
  bench::LinePeer peer({"python3", testing::source_dir() + "/bench/restore_schema_peer.py",
                        fresh.string(), dir.path().string()});
  if (!peer.started()) {
    state.SkipWithError("the python3 peer did not start");
    return;
  }
  struct Input {
    std::string name;
    fs::path one, many;
    bench::Samples ours, theirs;
  };
  std::vector<Input> inputs;
  for (const auto& entry :
       fs::directory_iterator(fs::path(testing::source_dir()) / "fuzz/corpus/restore_schema")) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("sql-")) continue;
    Input input{name, dir / name / "one", dir / name / "many", {}, {}};
    const std::string bytes = testing::read_file(entry.path());
    testing::write_file(input.one / "input", bytes);
    for (int i = 0; i <= kCopies; ++i)
      testing::write_file(input.many / fmt::format("input-{:02}", i), bytes);
    inputs.push_back(std::move(input));
  }
  std::sort(inputs.begin(), inputs.end(),
            [](const Input& a, const Input& b) { return a.name < b.name; });
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (Input& input : inputs) {
        const auto one = replay_ms(program, input.one);
        const auto many = replay_ms(program, input.many);
        const auto seconds =
            peer.ask_number(fmt::format("rounds {} {}", kCopies, (input.one / "input").string()));
        if (!one || !many || !seconds) {
          std::fprintf(stderr, "%s: replay once %s, of copies %s, peer %s\n", input.name.c_str(),
                       one ? "ran" : "failed", many ? "ran" : "failed", seconds ? "ran" : "failed");
          state.SkipWithError("a replay or the peer failed");
          return;
        }
        input.ours.add((*many - *one) / kCopies);
        input.theirs.add(*seconds * 1e3 / kCopies);
      }
    }
  }
  for (const Input& input : inputs) {
    bench::print_side_by_side("restore_schema input " + input.name + ", one more", input.ours,
                              "python3 sqlite3 doing its database work", input.theirs, "ms");
    state.counters[input.name + "_ratio"] = input.ours.median() / input.theirs.median();
  }
}
BENCHMARK(BM_RestoreSchemaFuzzInput)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
