// One log line through the log beside a bare write(2) of the same bytes to
// the same descriptors (/dev/null, then a file), and one line the filter
// refuses. The filtered-out line should cost under 20 ns; a line that is
// written costs its formatting (time, level, target) on top of the writes.
// The counter "ratio" is the line's time over the bare write's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/log.hpp"
#include "base/write_all.hpp"

namespace {

namespace tlog = tarsk::base::log;
using Clock = std::chrono::steady_clock;

const std::string kMessage =
    "Tarsk startup phase changed startup_phase=\"setup.storage\" elapsed_ms=12 phase_elapsed_ms=3";

// Standard error and the log file both go to `path` while the benchmark runs.
struct Outputs {
  int fd;
  int saved_stderr;
  explicit Outputs(const char* path) {
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    saved_stderr = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    tlog::set_file_output(fd);
    tlog::set_colour(false);
    tlog::set_threshold(tlog::Level::Info);
  }
  ~Outputs() {
    tlog::set_file_output(-1);
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    ::close(fd);
  }
};

// Arg 0: /dev/null; 1: a file in the temporary folder. Interleaved rounds of
// the log line and the bare writes, so a loaded machine slows both alike.
void BM_LogLineBesideBareWrite(benchmark::State& state) {
  const std::string file =
      (std::filesystem::temp_directory_path() / "tarsk-log-bench.txt").string();
  Outputs outputs(state.range(0) == 0 ? "/dev/null" : file.c_str());
  const std::string line =
      tlog::format_line(tlog::Level::Info, "tarsk_lib::startup", kMessage, 0, false);
  constexpr int kRound = 1000;
  double line_ns = 0, bare_ns = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRound; ++i) tlog::info("tarsk_lib::startup", "{}", kMessage);
    auto t1 = Clock::now();
    for (int i = 0; i < kRound; ++i) {
      (void)tarsk::base::write_all(STDERR_FILENO, line);
      (void)tarsk::base::write_all(outputs.fd, line);
    }
    auto t2 = Clock::now();
    line_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++rounds;
  }
  state.counters["line_ns"] = line_ns / static_cast<double>(rounds * kRound);
  state.counters["bare_write_ns"] = bare_ns / static_cast<double>(rounds * kRound);
  state.counters["ratio"] = line_ns / bare_ns;
  if (state.range(0) == 1) std::filesystem::remove(file);
}
BENCHMARK(BM_LogLineBesideBareWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LogLineFilteredOut(benchmark::State& state) {
  tlog::set_filter(*tlog::parse_filter("info,tarsk_lib::noisy=warn"));
  for (auto _ : state) {
    tlog::debug("tarsk_lib::startup", "{}", kMessage);
    tlog::info("tarsk_lib::noisy::part", "{}", kMessage);
  }
  // Two refused lines per iteration.
  state.counters["ns_per_line"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  tlog::set_threshold(tlog::Level::Info);
}
BENCHMARK(BM_LogLineFilteredOut);

}  // namespace
