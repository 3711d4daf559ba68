// `list_skills` and `inspect_skills` through the real program's bridge over
// 2,000 skills spread over the four skill roots (half of them directly under
// a root, half inside group folders two levels down), beside the floor of
// reading the same files: `find <roots> -name SKILL.md -exec cat {} +`.
// Each round runs the two commands and find one after the other, so that
// load on the shared machine hits all three alike:
//   list_ms, inspect_ms, find_ms   mean time per call
//   list_ratio, inspect_ratio      the command over find (process start of
//                                  find included, bridge round trip of the
//                                  command included)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/program_run.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tarsk;

constexpr int kSkills = 2000;
constexpr const char* kRoots[] = {".tarsk", ".claude", ".agents", ".codex"};

void write_skills(const fs::path& home) {
  for (int i = 0; i < kSkills; ++i) {
    const fs::path root = home / kRoots[i % 4] / "skills";
    const std::string name = "skill-" + std::to_string(i);
    // Odd skills sit in group folders of ten, one folder down inside them.
    const fs::path folder =
        i % 2 == 0 ? root / name : root / ("group-" + std::to_string(i / 20)) / "set" / name;
    fs::create_directories(folder);
    std::ofstream(folder / "SKILL.md")
        << "---\nname: " << name << "\ndescription: Skill number " << i
        << " for the benchmark\nmetadata:\n  author: Bench\n  version: \"1.0\"\n"
        << "when-to-use: when asked for " << name << "\n---\n\n# " << name << "\n\n"
        << std::string(600, 'x') << "\n";
  }
}

std::string find_command(const fs::path& home) {
  std::string command = "find";
  for (const char* root : kRoots) {
    command += " " + testing::shell_quote((home / root / "skills").string());
  }
  return command + " -name SKILL.md -exec cat {} + > /dev/null";
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SkillCatalogueThroughTheBridge(benchmark::State& state) {
  testing::TempDir home;
  write_skills(home.path());
  const std::string find = find_command(home.path());

  testing::TarskRun run(home.path());
  platform::BridgeInfo info;
  testing::connect_bridge(run, info);
  auto call = [&](const char* command) {
    auto reply = testing::post_command(info, command, "{}", std::chrono::seconds(120));
    if (reply.status != 200) state.SkipWithError(reply.body.c_str());
    return reply.body.size();
  };
  // The answers are checked for size once: every skill is listed.
  if (call("list_skills") < static_cast<std::size_t>(kSkills) * 200) {
    state.SkipWithError("list_skills did not list every skill");
    return;
  }

  double list_seconds = 0;
  double inspect_seconds = 0;
  double find_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(call("list_skills"));
    list_seconds += seconds_since(start);
    start = Clock::now();
    benchmark::DoNotOptimize(call("inspect_skills"));
    inspect_seconds += seconds_since(start);
    start = Clock::now();
    if (testing::run_command(find).exit_code != 0) state.SkipWithError("find failed");
    find_seconds += seconds_since(start);
  }
  run.stop();

  const double n = static_cast<double>(state.iterations());
  state.counters["skills"] = kSkills;
  state.counters["list_ms"] = list_seconds / n * 1e3;
  state.counters["inspect_ms"] = inspect_seconds / n * 1e3;
  state.counters["find_ms"] = find_seconds / n * 1e3;
  state.counters["list_ratio"] = list_seconds / find_seconds;
  state.counters["inspect_ratio"] = inspect_seconds / find_seconds;
  std::fprintf(stderr,
               "skills %d: list_skills %.2f ms, inspect_skills %.2f ms, find+cat %.2f ms, "
               "ratios %.2f and %.2f\n",
               kSkills, list_seconds / n * 1e3, inspect_seconds / n * 1e3, find_seconds / n * 1e3,
               list_seconds / find_seconds, inspect_seconds / find_seconds);
}
BENCHMARK(BM_SkillCatalogueThroughTheBridge)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
