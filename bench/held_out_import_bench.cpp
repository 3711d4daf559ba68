// The Kelivo and Cherry Studio imports through the bridge of the real
// program, on inputs no test fixture resembles (bench/held_out_imports.hpp,
// made at run time): a Kelivo zip whose chats.json passes 240 MB (230 MiB) with 2,500
// attachments of 8 to 128 KiB named through Windows paths, and a Cherry
// Studio zip of 12,000 topics and 3,000 files named by `image` and `file`
// blocks, CJK names in both.
//
// Ours: the command timed from its request to its answer, each on a
// freshly started program on a fresh home (start-up not counted), with the
// program's peak resident memory over it (VmHWM, reset first) beside what
// it held before. The floor, in this process: exactly the rows the import
// stored, copied from its database by INSERT ... SELECT, table after table
// in the order their foreign keys need, into a fresh database of the same
// schema (its full-text trigger and indexes firing) on a connection set up
// as the pool's are, in one BEGIN IMMEDIATE transaction; and the files its
// stored-file rows name written again under the same names, each written
// whole with its write-back started, then all flushed side by side on
// eight threads, then each folder flushed once: the least a durable write of
// the same rows and files takes, with no reading and no conversion.
//
// Rounds (TARSK_HELD_OUT_ROUNDS, 3 by default) rotate the order of the
// sides: ours then the floor in even rounds, the floor then ours in odd
// ones, the floor copying the rows of the import run last (every import of
// an input stores the same rows). TARSK_HELD_OUT_BASELINE names another
// build's `tarsk` (an earlier one, say), whose import then runs in each
// round too, the three sides' order rotating round by round. Printed: each
// round with the machine's load and the cores the bench may use, each
// side's minimum and median, the ratio of the medians and the rounds' own
// ratios. Run it pinned (`taskset -c 8-11 scripts/bench
// --benchmark_filter=HeldOut`); TARSK_HELD_OUT_DIR keeps the inputs in that
// folder for the next run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "bench/bench_program.hpp"
#include "bench/held_out_imports.hpp"
#include "bench/import_bench_support.hpp"
#include "bench/side_by_side.hpp"
#include "core/db.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarsk;
namespace fs = std::filesystem;

constexpr std::size_t kKelivoChatsBytes = std::size_t{230} << 20;
constexpr std::size_t kKelivoFiles = 2500;
constexpr std::size_t kCherryTopics = 12'000;
constexpr std::size_t kCherryFiles = 3000;

int rounds() {
  const char* text = std::getenv("TARSK_HELD_OUT_ROUNDS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 3;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::string cores_text() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "cores unknown";
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(c);
  }
  return fmt::format("{} cores ({})", CPU_COUNT(&set), out);
}

std::uint64_t status_bytes(int pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  return 0;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "held-out import bench: %s\n", why.c_str());
  std::abort();
}

// The inputs, made once a run (or kept in TARSK_HELD_OUT_DIR).
class Inputs {
 public:
  Inputs() {
    const char* kept = std::getenv("TARSK_HELD_OUT_DIR");
    dir_ = kept != nullptr && *kept != '\0' ? fs::absolute(kept) : temp_.path();
    fs::create_directories(dir_);
    kelivo_ = made("kelivo", [&] {
      return bench::write_held_out_kelivo(dir_ / "kelivo", kKelivoChatsBytes, kKelivoFiles);
    });
    cherry_ = made("cherry", [&] {
      return bench::write_held_out_cherry(dir_ / "cherry", kCherryTopics, kCherryFiles);
    });
  }
  fs::path zip(const std::string& name) const { return dir_ / (name + ".zip"); }
  const bench::HeldOutCounts& kelivo() const { return kelivo_; }
  const bench::HeldOutCounts& cherry() const { return cherry_; }

 private:
  template <typename Make>
  bench::HeldOutCounts made(const std::string& name, Make&& make) {
    const fs::path noted = dir_ / (name + ".counts");
    bench::HeldOutCounts counts;
    if (std::ifstream in(noted); in >> counts.bytes >> counts.conversations >> counts.messages >>
                                 counts.files >> counts.file_bytes)
      return counts;
    counts = make();
    if (!bench::zip_held_out_folder(dir_ / name, zip(name))) fail("zipping " + name);
    fs::remove_all(dir_ / name);
    std::ofstream(noted) << counts.bytes << ' ' << counts.conversations << ' ' << counts.messages
                         << ' ' << counts.files << ' ' << counts.file_bytes << '\n';
    return counts;
  }

  testing::TempDir temp_;
  fs::path dir_;
  bench::HeldOutCounts kelivo_, cherry_;
};

struct ImportCase {
  ImportCase(std::string name, const char* command, fs::path zip, std::size_t input_bytes)
      : name(std::move(name)), command(command), zip(std::move(zip)), input_bytes(input_bytes) {}
  std::string name;
  const char* command;
  fs::path zip;
  std::size_t input_bytes;  // chats.json or data.json
  bench::Samples ours, floor, ratio, peak_over_idle;
  bench::Samples baseline, baseline_ratio, baseline_peak;
  std::optional<bench::ImportFloor> last;
  // The home of the import run last, whose database `last` copies.
  std::unique_ptr<testing::TempDir> last_home;
};

// One import through the bridge on a fresh home; its rows and files are
// read for the floor after.
double time_import(ImportCase& c, const fs::path& tarsk, bench::Samples& peaks) {
  auto kept = std::make_unique<testing::TempDir>();
  const testing::TempDir& home = *kept;
  double ms = 0;
  {
    bench::BenchProgram program(home.path(), {}, tarsk);
    if (!program.wait_first_answer("get_settings", "{}")) fail("tarsk did not answer");
    program.wait_until_idle();
    const std::uint64_t idle = status_bytes(program.pid(), "VmRSS:");
    std::ofstream("/proc/" + std::to_string(program.pid()) + "/clear_refs") << "5";
    const std::string body =
        R"({"path":")" + c.zip.string() + R"(","options":{"importProviderKeys":true}})";
    bench::Samples one;
    const auto reply = one.time_ms([&] { return program.call(c.command, body); });
    ms = one.min();
    const std::uint64_t peak = status_bytes(program.pid(), "VmHWM:");
    if (reply.status != 200) fail(c.name + ": " + reply.body.substr(0, 400));
    peaks.add(mib(peak > idle ? peak - idle : 0));
    std::fprintf(stderr, "  %s (%s): %s; idle %.0f MiB, peak %.0f MiB\n", c.name.c_str(),
                 tarsk.c_str(), reply.body.substr(0, 200).c_str(), mib(idle), mib(peak));
  }
  c.last.reset();
  c.last_home = std::move(kept);
  c.last = bench::read_import_floor(home / ".tarsk" / "tarsk.db", home / "Documents" / "tarsk");
  return ms;
}

void BM_HeldOutImportsThroughTheBridgeBesideInsertSelect(benchmark::State& state) {
  const Inputs inputs;
  ImportCase cases[] = {
      ImportCase{
          fmt::format(
              "Kelivo zip, held out: chats.json {:.0f} MB, {} messages, {} files of {:.0f} MB",
              inputs.kelivo().bytes / 1e6, inputs.kelivo().messages, inputs.kelivo().files,
              inputs.kelivo().file_bytes / 1e6),
          "import_kelivo_backup", inputs.zip("kelivo"), inputs.kelivo().bytes},
      ImportCase{
          fmt::format(
              "Cherry Studio zip, held out: data.json {:.0f} MB, {} topics, {} messages, {} "
              "files of {:.0f} MB",
              inputs.cherry().bytes / 1e6, inputs.cherry().conversations, inputs.cherry().messages,
              inputs.cherry().files, inputs.cherry().file_bytes / 1e6),
          "import_cherry_studio_backup", inputs.zip("cherry"), inputs.cherry().bytes},
  };
  std::fprintf(stderr, "held-out imports: %s, %s\n", cores_text().c_str(),
               bench::load_average_text().c_str());
  const char* baseline_text = std::getenv("TARSK_HELD_OUT_BASELINE");
  const std::optional<fs::path> baseline =
      baseline_text != nullptr && *baseline_text != '\0'
          ? std::optional<fs::path>(fs::absolute(baseline_text))
          : std::nullopt;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      for (ImportCase& c : cases) {
        // The sides in this round's order: 0 ours, 1 the floor, 2 the
        // baseline; the floor never before the first import.
        std::vector<int> sides = {0, 1};
        if (baseline) sides.push_back(2);
        std::rotate(sides.begin(),
                    sides.begin() +
                        static_cast<std::ptrdiff_t>(static_cast<std::size_t>(round) % sides.size()),
                    sides.end());
        if (!c.last && sides.front() == 1)
          std::rotate(sides.begin(), sides.begin() + 1, sides.end());
        double ours = 0, floor = 0, before = 0;
        std::string order;
        for (const int side : sides) {
          order += std::string(order.empty() ? "" : ", ") + (side == 0   ? "ours"
                                                             : side == 1 ? "floor"
                                                                         : "baseline");
          if (side == 0) ours = time_import(c, bench::tarsk_program(), c.peak_over_idle);
          if (side == 1) floor = bench::time_import_floor(*c.last);
          if (side == 2) before = time_import(c, *baseline, c.baseline_peak);
        }
        c.ours.add(ours);
        c.floor.add(floor);
        c.ratio.add(ours / floor);
        if (baseline) {
          c.baseline.add(before);
          c.baseline_ratio.add(before / floor);
        }
        std::fprintf(
            stderr, "round %d (%s) %s: ours %.0f ms, floor %.0f ms, %.2f x%s; %s; %s\n", round + 1,
            order.c_str(), c.command, ours, floor, ours / floor,
            baseline ? fmt::format("; baseline {:.0f} ms, {:.2f} x", before, before / floor).c_str()
                     : "",
            cores_text().c_str(), bench::load_average_text().c_str());
      }
    }
  }
  for (const ImportCase& c : cases) {
    bench::print_side_by_side(c.name, c.ours, "INSERT ... SELECT of its rows and its files written",
                              c.floor, "ms");
    std::fprintf(stderr,
                 "%s: ratio of a round min %.2f median %.2f max %.2f over %zu rounds; peak over "
                 "idle min %.0f median %.0f MiB, %.2f x the input (%.0f MiB), %.0f MiB beside "
                 "it\n",
                 c.name.c_str(), c.ratio.min(), c.ratio.median(), c.ratio.max(), c.ratio.size(),
                 c.peak_over_idle.min(), c.peak_over_idle.median(),
                 c.peak_over_idle.median() / mib(c.input_bytes), mib(c.input_bytes),
                 c.peak_over_idle.median() - mib(c.input_bytes));
    if (baseline) {
      std::fprintf(stderr,
                   "%s, the baseline: min %.0f median %.0f ms; ratio of a round min %.2f median "
                   "%.2f max %.2f; peak over idle median %.0f MiB\n",
                   c.name.c_str(), c.baseline.min(), c.baseline.median(), c.baseline_ratio.min(),
                   c.baseline_ratio.median(), c.baseline_ratio.max(), c.baseline_peak.median());
    }
  }
  const char* const keys[] = {"kelivo", "cherry"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string key = keys[i];
    state.counters[key + "_ms"] = cases[i].ours.median();
    state.counters[key + "_floor_ms"] = cases[i].floor.median();
    state.counters[key + "_round_ratio"] = cases[i].ratio.median();
    state.counters[key + "_peak_mib"] = cases[i].peak_over_idle.median();
  }
}
BENCHMARK(BM_HeldOutImportsThroughTheBridgeBesideInsertSelect)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
