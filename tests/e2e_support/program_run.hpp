#pragma once

// The real `tarsk` as a child process with a temporary HOME, for the
// end-to-end tests: its standard output and error are collected, lines can
// be waited for, and it is stopped with SIGTERM (or left to exit by itself).
// Native messages are recorded through TARSK_NOTIFIER_FILE as JSON lines.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process/child_process.hpp"

namespace tarsk::testing {

// Variables set on top of the program's test environment.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

class TarskRun {
 public:
  // Starts `tarsk` with HOME = `home`, TARSK_LOG=info, the notifier file in
  // `home`, and `env` on top (a variable given again replaces the earlier
  // value). A failure to start fails the current test. With a `launcher`,
  // that command line runs the program (its words, then the program and its
  // arguments): a launcher that changes what the process may do and then
  // execs the program, so that the program keeps its process.
  explicit TarskRun(const std::filesystem::path& home, EnvVars env = {},
                    std::vector<std::string> args = {}, std::vector<std::string> launcher = {});
  // Terminates the program if it still runs, and waits for it.
  ~TarskRun();
  TarskRun(const TarskRun&) = delete;
  TarskRun& operator=(const TarskRun&) = delete;

  std::filesystem::path notifier_file() const { return home_ / "notifier.jsonl"; }
  // The program's process id (-1 when it did not start).
  int pid() const { return child_ ? child_->pid() : -1; }
  std::filesystem::path data_dir() const { return home_ / ".tarsk"; }

  // Waits until the output holds `text`; false after `timeout` or once the
  // output has ended without it.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until the program has presented its start-up surface.
  bool wait_ready();

  // The exit status once the program ended by itself; none after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGTERM to the program itself; its exit status.
  std::optional<int> stop();
  // SIGKILL to the program itself (nothing of it runs any more: no exit
  // handling); its exit status.
  std::optional<int> kill();
  // `sig` to the program itself; its exit status.
  std::optional<int> signal(int sig);

  // Standard output and error so far, interleaved as they came.
  std::string output();
  // The native messages shown so far, one JSON text each.
  std::vector<std::string> message_lines() const;
  // The phases in the order the log records them: the first one, then each
  // change.
  std::vector<std::string> phases();

 private:
  void read_loop(int out_fd, int err_fd);

  std::filesystem::path home_;
  std::optional<base::process::ChildProcess> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string output_;
  bool closed_ = false;
};

}  // namespace tarsk::testing
