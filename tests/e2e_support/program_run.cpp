/*
 * Launches the program with both output streams piped and gathers them on a reader thread into one
 * string. `output_` and `closed_` are shared under `mutex_`; the reader signals `cv_` on each
 * change, which drives `wait_for`. `phases` works on a copy of that output, while `message_lines`
 * reads the notifier file. Ending the program closes its side of the pipes, which lets the reader
 * finish and be joined.
 */
#include "tests/e2e_support/program_run.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/test_paths.hpp"

namespace tarsk::testing {

TarskRun::TarskRun(const std::filesystem::path& home, EnvVars env, std::vector<std::string> args,
                   std::vector<std::string> launcher)
    : home_(home) {
  base::process::SpawnOptions options;
  // The launcher's words come first, so its first word is what gets executed; with an empty
  // launcher that is the program itself.
  options.argv = std::move(launcher);
  options.argv.push_back(tarsk_program());
  for (auto& a : args) options.argv.push_back(a);
  options.env = {{"HOME", home.string()},
                 {"TARSK_LOG", "info"},
                 {"NO_COLOR", "1"},
                 {"TARSK_NOTIFIER_FILE", notifier_file().string()},
                 {"LC_ALL", ""},
                 {"LC_MESSAGES", ""},
                 {"LANG", "en_US.UTF-8"},
                 {"TARSK_LOG_FILE", ""},
                 // The headless tray unless a test names a bus of its own.
                 {"DBUS_SESSION_BUS_ADDRESS", ""}};
  // A known name is overwritten in place, so `{"TARSK_LOG", "debug"}` replaces "info" and does not
  // add a second entry; an unknown name is appended.
  for (auto& [k, v] : env) {
    bool replaced = false;
    for (auto& [k2, v2] : options.env) {
      if (k2 == k) {
        v2 = v;
        replaced = true;
      }
    }
    if (!replaced) options.env.emplace_back(k, v);
  }
  options.stdout_mode = base::process::Stdio::Pipe;
  options.stderr_mode = base::process::Stdio::Pipe;
  auto child = base::process::ChildProcess::spawn(options);
  if (!child) {
    ADD_FAILURE() << "could not start tarsk: " << child.error().message();
    return;
  }
  child_.emplace(std::move(*child));
  // Started last, when all members exist, because the thread uses the mutex, the condition
  // variable and the output through `this`. It also keeps the pipes drained, as a full pipe would
  // block the program.
  reader_ = std::thread(
      [this, out = child_->stdout_fd(), err = child_->stderr_fd()] { read_loop(out, err); });
}

TarskRun::~TarskRun() {
  // Terminating comes before the join: the reader runs until the pipes end, which a live program
  // would prevent.
  if (child_) child_->terminate(std::chrono::seconds(5));
  if (reader_.joinable()) reader_.join();
}

bool TarskRun::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The end of the output also ends the wait, so the text is looked for once more, still under the
  // lock, to tell a match from a closed pipe.
  return cv_.wait_for(lock, timeout, [&] {
    return output_.find(text) != std::string::npos || closed_;
  }) && output_.find(text) != std::string::npos;
}

bool TarskRun::wait_ready() { return wait_for("Tarsk startup surface presented"); }

std::optional<int> TarskRun::wait_exit(std::chrono::milliseconds timeout) {
  if (!child_) return std::nullopt;
  auto code = child_->wait_for(timeout);
  // Joining the reader makes `output()` complete once an exit status is returned. After a timeout
  // it is left running, as the program is still writing.
  if (code && reader_.joinable()) reader_.join();
  return code;
}

std::optional<int> TarskRun::stop() { return signal(SIGTERM); }

std::optional<int> TarskRun::kill() { return signal(SIGKILL); }

std::optional<int> TarskRun::signal(int sig) {
  if (!child_) return std::nullopt;
  ::kill(child_->pid(), sig);
  return wait_exit();
}

std::string TarskRun::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

std::vector<std::string> TarskRun::message_lines() const {
  std::vector<std::string> out;
  std::ifstream in(notifier_file());
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> TarskRun::phases() {
  std::vector<std::string> out;
  std::istringstream in(output());
  std::string line;
  const std::string started = "Tarsk startup phase started startup_phase=\"";
  const std::string changed = "Tarsk startup phase changed startup_phase=\"";
  while (std::getline(in, line)) {
    for (const auto* marker : {&started, &changed}) {
      auto at = line.find(*marker);
      if (at == std::string::npos) continue;
      auto begin = at + marker->size();
      // For `startup_phase="ready"` this takes the five characters up to the closing quote. If
      // that quote has not arrived yet, the length is huge and `substr` stops at the end of the
      // line.
      out.push_back(line.substr(begin, line.find('"', begin) - begin));
    }
  }
  return out;
}

void TarskRun::read_loop(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, 200) < 0) break;
    for (auto& p : fds) {
      // After a poll timeout `revents` is zero and nothing is read. A hang-up still leads to a
      // read, because buffered bytes may remain before the end is reported.
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n <= 0) {
        // `poll` ignores negative descriptors, so the finished stream drops out while the other is
        // still read.
        p.fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mutex_);
      output_.append(buffer, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace tarsk::testing
