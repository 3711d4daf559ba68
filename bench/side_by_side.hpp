#pragma once

// What the side-by-side benchmarks share: figures taken in interleaved
// rounds (ours, then the peer's, round after round, so that the load of a
// shared machine falls on both alike), reported as minimum and median.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarsk::bench {

// A positive count from the environment (rounds, files), else `fallback`.
inline int env_number(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

class Samples {
 public:
  void add(double value) { values_.push_back(value); }
  // Adds the milliseconds `work` took; gives what it returned.
  template <typename Work>
  auto time_ms(Work&& work) {
    const auto began = std::chrono::steady_clock::now();
    auto result = work();
    add(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
            .count());
    return result;
  }

  bool empty() const { return values_.empty(); }
  // The value added last (0 when none).
  double last() const { return empty() ? 0 : values_.back(); }
  std::size_t size() const { return values_.size(); }
  double min() const { return empty() ? 0 : *std::min_element(values_.begin(), values_.end()); }
  double max() const { return empty() ? 0 : *std::max_element(values_.begin(), values_.end()); }
  double median() const { return percentile(50); }
  // The value `p` percent of the values are at or below (nearest rank).
  double percentile(double p) const {
    if (empty()) return 0;
    std::vector<double> sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size()));
    return sorted[std::min(rank, sorted.size() - 1)];
  }

 private:
  std::vector<double> values_;
};

// Sums the 64-bit words [first, last) of `data` in eight lanes.
inline void sum_words(const std::vector<std::uint64_t>& data, std::size_t first, std::size_t last) {
  std::uint64_t sums[8] = {};
  for (std::size_t i = first; i + 8 <= last; i += 8)
    for (int l = 0; l < 8; ++l) sums[l] += data[i + l];
  benchmark::DoNotOptimize(sums);
}

// Threads parked between passes, woken for each, as the program's scans
// of its copies keep theirs (base/sqlite/vec0_copy.cpp): a thread started
// for each pass can wait milliseconds for a core the pass already keeps
// busy. Made on first use, never destroyed (parked until the process ends).
class ParkedHelpers {
 public:
  static ParkedHelpers& instance() {
    static ParkedHelpers* const helpers = new ParkedHelpers;
    return *helpers;
  }
  // `work` on the calling thread and on `helpers` parked ones (at most
  // three), returning once all of them have.
  template <typename Work>
  void run(std::size_t helpers, Work&& work) {
    std::lock_guard lock(mu_);
    helpers = std::min<std::size_t>(helpers, 3);
    while (made_ < helpers) {
      threads_[made_] = std::thread([this, index = made_] { serve(index); });
      ++made_;
    }
    const std::function<void()> job = std::forward<Work>(work);
    job_ = &job;
    left_.store(helpers, std::memory_order_relaxed);
    for (std::size_t i = 0; i < helpers; ++i) go_[i].release();
    job();
    for (std::size_t n; (n = left_.load(std::memory_order_acquire)) != 0;)
      left_.wait(n, std::memory_order_acquire);
  }

 private:
  ParkedHelpers() = default;
  [[noreturn]] void serve(std::size_t index) {
    for (;;) {
      go_[index].acquire();
      (*job_)();
      if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) left_.notify_one();
    }
  }
  std::mutex mu_;
  std::size_t made_ = 0;
  std::thread threads_[3];
  std::binary_semaphore go_[3]{std::binary_semaphore(0), std::binary_semaphore(0),
                               std::binary_semaphore(0)};
  const std::function<void()>* job_ = nullptr;
  std::atomic<std::size_t> left_{0};
};

// Seconds of one pass over `data`, summing its 64-bit words in eight lanes:
// the floor of a scan of as many bytes of memory. With `threads` above one,
// the pass is shared out as a scan of that many threads shares it: in four
// runs for each thread, taken in turn by whichever is free, the calling
// thread and parked helpers (above) for the others, up to four in all.
inline double seconds_of_read(const std::vector<std::uint64_t>& data, std::size_t threads = 1) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t runs = threads == 1 ? 1 : threads * 4;
  // Whole lanes of eight words.
  const auto end_of = [&](std::size_t run) { return data.size() / 8 * (run + 1) / runs * 8; };
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t run; (run = next.fetch_add(1, std::memory_order_relaxed)) < runs;)
      sum_words(data, run == 0 ? 0 : end_of(run - 1), end_of(run));
  };
  if (threads > 1)
    ParkedHelpers::instance().run(threads - 1, work);
  else
    work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A line of /proc/PID/status in bytes ("VmHWM:", "VmRSS:"); 0 when
// unreadable. `pid` 0: this process.
inline std::uint64_t status_bytes(int pid, std::string_view key) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

// Sets the process's peak resident size (VmHWM) back to what it holds now.
inline void reset_peak(int pid) {
  std::ofstream(pid == 0 ? std::string("/proc/self/clear_refs")
                         : "/proc/" + std::to_string(pid) + "/clear_refs")
      << "5";
}

// The machine's load averages over 1, 5 and 15 minutes, "load 1.20 0.90
// 0.70" (printed beside each figure: on a shared machine it says how far
// the figure can be trusted).
inline std::string load_average_text() {
  std::ifstream file("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  if (!(file >> one >> five >> fifteen)) return "load unknown";
  char text[64];
  std::snprintf(text, sizeof text, "load %.2f %.2f %.2f", one, five, fifteen);
  return text;
}

// "  delay per chunk, WHO mean M us, p50 P us, p99 Q us" on standard error,
// `who` padded to `width`, for the paced streams' per-chunk delays (the
// percentiles interpolate no value: the one at p × (n - 1) in sorted order).
inline void print_chunk_delays(const char* who, int width, std::vector<double> delays_us) {
  std::sort(delays_us.begin(), delays_us.end());
  const auto at = [&](double p) {
    return delays_us.empty()
               ? 0.0
               : delays_us[static_cast<std::size_t>(p * static_cast<double>(delays_us.size() - 1))];
  };
  double sum = 0;
  for (double value : delays_us) sum += value;
  std::fprintf(stderr, "  delay per chunk, %-*s mean %7.1f us, p50 %7.1f us, p99 %7.1f us\n", width,
               who, delays_us.empty() ? 0 : sum / static_cast<double>(delays_us.size()), at(0.50),
               at(0.99));
}

// "name: ours min M median D unit; peer min M median D unit; ratio R; load
// L" on standard error, the ratio being ours over the peer's medians (for
// times: how many times slower we are). With `with_max`, each side's
// maximum follows its median ("median D max X unit"), for figures whose
// rounds may fall in two groups, which a median alone hides.
inline void print_side_by_side(const std::string& name, const Samples& ours,
                               const std::string& peer_name, const Samples& peer, const char* unit,
                               bool with_max = false) {
  const auto side = [&](const Samples& samples) {
    char text[96];
    if (with_max) {
      std::snprintf(text, sizeof text, "min %.2f median %.2f max %.2f %s", samples.min(),
                    samples.median(), samples.max(), unit);
    } else {
      std::snprintf(text, sizeof text, "min %.2f median %.2f %s", samples.min(), samples.median(),
                    unit);
    }
    return std::string(text);
  };
  std::fprintf(stderr, "%s: ours %s; %s %s; ours/peer (medians) %.2f; %s\n", name.c_str(),
               side(ours).c_str(), peer_name.c_str(), side(peer).c_str(),
               peer.median() == 0 ? 0.0 : ours.median() / peer.median(),
               load_average_text().c_str());
}

// The same with the 95th percentile beside the median, and both ratios:
// "name: ours min M median D p95 P unit; peer ...; ours/peer p50 R p95 S;
// load L", for figures where the slow tail matters as much as the typical
// call.
inline void print_side_by_side_p95(const std::string& name, const Samples& ours,
                                   const std::string& peer_name, const Samples& peer,
                                   const char* unit) {
  const auto ratio = [](double a, double b) { return b == 0 ? 0.0 : a / b; };
  std::fprintf(stderr,
               "%s: ours min %.2f median %.2f p95 %.2f %s; %s min %.2f median %.2f p95 %.2f %s; "
               "ours/peer p50 %.2f p95 %.2f; %s\n",
               name.c_str(), ours.min(), ours.median(), ours.percentile(95), unit,
               peer_name.c_str(), peer.min(), peer.median(), peer.percentile(95), unit,
               ratio(ours.median(), peer.median()), ratio(ours.percentile(95), peer.percentile(95)),
               load_average_text().c_str());
}

}  // namespace tarsk::bench
