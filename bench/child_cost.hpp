#pragma once

// Running one side of a benchmark in a child process of its own, so that
// its wall time and its peak resident memory are its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace tarsk::bench {

// A figure of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); 0 when absent.
inline std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return 0;
}

struct ChildCost {
  double seconds = 0;
  double peak_rss_mb = 0;
};

// Runs `work` in a child process (its exit status is `work`'s result) and
// aborts when the child fails.
inline ChildCost in_child(const std::function<int()>& work) {
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) ::_exit(work());
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::abort();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
          static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// The same for work that times a part of itself: `work(seconds)` sets the
// seconds of that part (its operation, after its set-up), which the child
// hands back through a pipe and which become ChildCost::seconds; the peak
// resident memory is still the whole child's.
inline ChildCost in_child_timing_itself(const std::function<int(double& seconds)>& work) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  ChildCost cost = in_child([&] {
    ::close(fds[0]);
    double seconds = 0;
    const int status = work(seconds);
    const bool written = ::write(fds[1], &seconds, sizeof seconds) == sizeof seconds;
    return written ? status : 126;
  });
  ::close(fds[1]);
  double seconds = 0;
  const bool read = ::read(fds[0], &seconds, sizeof seconds) == sizeof seconds;
  ::close(fds[0]);
  if (!read) std::abort();
  cost.seconds = seconds;
  return cost;
}

}  // namespace tarsk::bench
