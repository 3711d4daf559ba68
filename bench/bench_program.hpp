#pragma once

// The real program as the whole-program benchmarks run it: started on a
// home folder, timed to its ready line and to its first answer over the
// bridge, called through the bridge, measured (resident memory), stopped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process/child_process.hpp"
#include "platform/loopback_http.hpp"

namespace tarsk::bench {

// The program beside the benchmark binary.
std::filesystem::path tarsk_program();

// The start-up benchmark's floor beside it (bench/startup_floor/).
std::filesystem::path startup_floor_program();

class BenchProgram {
 public:
  // Starts `program` (`tarsk` by default) on `home` (HOME, its log into
  // home/bench.log at info, plus `env`). Check `started()`.
  explicit BenchProgram(const std::filesystem::path& home,
                        std::vector<std::pair<std::string, std::string>> env = {},
                        const std::filesystem::path& program = tarsk_program());
  // SIGTERM, then waits (kills after 10 s).
  ~BenchProgram();
  BenchProgram(const BenchProgram&) = delete;
  BenchProgram& operator=(const BenchProgram&) = delete;

  bool started() const { return child_.has_value(); }
  int pid() const;

  // Seconds from the start to the ready line on standard error (which a
  // thread of this object reads all along); none when the program ended or
  // a minute passed.
  std::optional<double> wait_ready();
  // Seconds from the start to the first successful answer of `command`
  // (called as soon as the bridge file names a listening bridge, again
  // until it answers 200); none after a minute.
  std::optional<double> wait_first_answer(const std::string& command, const std::string& body);

  // One command over the bridge (connected by wait_first_answer): status
  // and body, status 0 when the exchange failed.
  platform::HttpReply call(const std::string& command, const std::string& body);

  // Waits until the program has used no CPU for a whole second (start-up's
  // background work is over), at most a minute.
  void wait_until_idle() const;

  // VmRSS of the program in bytes (0 when unreadable).
  std::uint64_t resident_bytes() const;
  // VmHWM (the peak of VmRSS so far) of the program in bytes (0 when
  // unreadable).
  std::uint64_t peak_resident_bytes() const;
  // The program's log so far (home/bench.log).
  std::string log() const;

 private:
  std::filesystem::path home_;
  std::chrono::steady_clock::time_point began_;
  std::optional<base::process::ChildProcess> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<double> ready_after_;
  bool output_ended_ = false;
  std::string token_;
  std::unique_ptr<platform::LoopbackHttpClient> client_;
};

// A peer program that answers one line per line it is sent (python3 or node
// running a benchmark's peer script), started once and kept for all rounds.
class LinePeer {
 public:
  explicit LinePeer(std::vector<std::string> argv,
                    std::vector<std::pair<std::string, std::string>> env = {});
  bool started() const { return child_.has_value(); }
  int pid() const { return child_ ? child_->pid() : -1; }
  // Sends `line` and gives the answer line; none when the peer is gone.
  std::optional<std::string> ask(const std::string& line);
  // Sends `line` and waits for no answer; false when the peer is gone.
  bool send(const std::string& line);
  // The next line the peer writes, unasked.
  std::optional<std::string> read_line();
  // `ask`, with the answer read as a number.
  std::optional<double> ask_number(const std::string& line);

 private:
  std::optional<base::process::ChildProcess> child_;
  std::string pending_;
};

// bench/sqlite_peer.py (python3's sqlite3) on `database`, its connection set
// up as the pool sets up each of its own: the same page cache and busy wait,
// foreign keys on.
std::vector<std::string> sqlite_peer_argv(const std::filesystem::path& database);

// A child that stops this process for `stopped_ms` of every `period_ms`
// until it is dropped, as a loaded container is throttled. The child only
// signals and sleeps (all a child of a threaded process may do); it is
// killed while this process runs, so that this process is never left
// stopped.
class Throttle {
 public:
  Throttle(long stopped_ms, long period_ms);
  ~Throttle();
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

 private:
  int child_ = -1;
};

}  // namespace tarsk::bench
