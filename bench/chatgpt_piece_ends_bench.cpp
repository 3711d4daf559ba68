// ChatGPT exports whose escapes and multi-byte characters fall at the ends
// of the pieces the export is read in (64 KiB): a one-conversation export
// with "\n", "\"", "\\", a "\u00e9" sequence or a four-byte character
// beginning at byte 65,534, 65,535 or 131,071, scanned (`scan_chatgpt_import`)
// and imported (`import_chatgpt_export_work`) each on a fresh database.
// Each run answers in some milliseconds; a watchdog ends the benchmark,
// naming the export and the command, when one is still going after 30 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "bench/import_bench_support.hpp"
#include "bench/side_by_side.hpp"
#include "core/repo/import/chatgpt_export_import.hpp"
#include "core/repo/import/import_scans.hpp"
#include "core/testing/real_shaped_exports.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarsk;

// Runs `work`; ends the process, saying what hung, when it has not
// returned after `limit`.
template <typename Work>
auto under_watchdog(const std::string& label, std::chrono::seconds limit, Work&& work) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return done; })) {
      std::fprintf(stderr, "chatgpt_piece_ends_bench: %s still runs after %lld s\n", label.c_str(),
                   static_cast<long long>(limit.count()));
      std::abort();
    }
  });
  auto result = work();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_one();
  watchdog.join();
  return result;
}

struct Cut {
  const char* name;
  std::string_view text;
};

constexpr Cut kCuts[] = {
    {"line feed", R"(\n)"},
    {"quote", R"(\")"},
    {"backslash", R"(\\)"},
    {"\\u sequence", R"(\u00e9)"},
    {"four-byte character", "\xF0\x9F\x98\x80"},
};
constexpr std::size_t kOffsets[] = {65'534, 65'535, 131'071};

void BM_ChatGptExportsCutAtAnEscape(benchmark::State& state) {
  tarsk::testing::TempDir inputs;
  bench::Samples scans, imports;
  for (auto _ : state) {
    for (const Cut& cut : kCuts) {
      for (const std::size_t offset : kOffsets) {
        const std::string label = fmt::format("the export with a {} at byte {}", cut.name, offset);
        const auto file = inputs / fmt::format("cut-{}.json", scans.size());
        tarsk::testing::write_file(
            file, core::import_testing::chatgpt_export_with_text_at(offset, cut.text));
        tarsk::testing::TempDir dir;
        const core::DbPool pool = bench::fresh_import_database(dir);
        const bool scanned = scans.time_ms([&] {
          auto lease = pool.acquire();
          if (!lease) std::abort();
          return under_watchdog("the scan of " + label, std::chrono::seconds(30), [&] {
            auto report = core::scan_chatgpt_import(**lease, file);
            return report && report->message_count == 1;
          });
        });
        const bool imported = imports.time_ms([&] {
          return under_watchdog("the import of " + label, std::chrono::seconds(30), [&] {
            auto summary = core::import_chatgpt_export_work(pool, dir / "documents", file);
            return summary && summary->imported_message_count == 1;
          });
        });
        if (!scanned || !imported) {
          state.SkipWithError(("a wrong answer for " + label).c_str());
          return;
        }
      }
    }
  }
  std::fprintf(stderr,
               "ChatGPT exports cut at an escape (%zu): scan min %.2f median %.2f max %.2f ms; "
               "import min %.2f median %.2f max %.2f ms; %s\n",
               scans.size(), scans.min(), scans.median(), scans.max(), imports.min(),
               imports.median(), imports.max(), bench::load_average_text().c_str());
  state.counters["scan_max_ms"] = scans.max();
  state.counters["import_max_ms"] = imports.max();
}
BENCHMARK(BM_ChatGptExportsCutAtAnEscape)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
