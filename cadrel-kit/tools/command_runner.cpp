#include "cadrel-kit/tools/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/process/child_process.hpp"
#include "base/unicode.hpp"
#include "cadrel-kit/utils/utf8_lossy.hpp"

namespace cadrel {

namespace {

namespace log = tarsk::base::log;
namespace process = tarsk::base::process;
namespace unicode = tarsk::base::unicode;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kCommandRunnerLogTarget = "cadrel::tools::command_runner";
constexpr std::size_t kKeptBytes = 200000;
constexpr std::string_view kStdoutNote = "\n... (stdout truncated)";
constexpr std::string_view kStderrNote = "\n... (stderr truncated)";
constexpr std::size_t kReadBuffer = 65536;
constexpr std::size_t kChunkQueue = 64;
constexpr std::size_t kStatusLineLimit = 50;
constexpr std::size_t kStatusLineKept = 47;
constexpr std::size_t kProgressTail = 500;
constexpr std::uint64_t kStallAfterSeconds = 89;
// How often the runner looks at the command's keeper between its ticks.
constexpr std::chrono::milliseconds kKeeperLook{20};
constexpr std::string_view kReceiverDropped =
    "event receiver dropped while sending final command events";
constexpr std::string_view kChannelFull =
    "event channel remained full while sending final command events";

enum class Stream { Out, Err };

std::string_view stream_name(Stream stream) { return stream == Stream::Out ? "stdout" : "stderr"; }

// What a reader thread hands to the runner: some bytes, or the failure of
// a read.
struct OutputChunk {
  Stream stream = Stream::Out;
  std::string bytes;
  std::optional<std::string> read_error;
};

// The bounded queue between the two readers and the runner. It closes for
// the runner once both readers are done; it closes for the readers once the
// runner has gone (their pushes then fail at once).
class ChunkQueue {
 public:
  enum class Pop { Item, Closed, Timeout, Stopped };

  bool push(OutputChunk chunk) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return consumer_gone_ || queue_.size() < kChunkQueue; });
    if (consumer_gone_) return false;
    queue_.push_back(std::move(chunk));
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  void producer_done() {
    {
      std::lock_guard lock(mutex_);
      --producers_;
    }
    changed_.notify_all();
  }

  Pop pop(OutputChunk& out, SteadyClock::time_point deadline, std::stop_token abort) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, abort, deadline, [&] { return !queue_.empty() || producers_ == 0; });
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      changed_.notify_all();
      return Pop::Item;
    }
    if (producers_ == 0) return Pop::Closed;
    return abort.stop_requested() ? Pop::Stopped : Pop::Timeout;
  }

  void consumer_close() {
    {
      std::lock_guard lock(mutex_);
      consumer_gone_ = true;
      queue_.clear();
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<OutputChunk> queue_;
  int producers_ = 2;
  bool consumer_gone_ = false;
};

// A pipe whose write end wakes the readers when the runner leaves early.
class WakePipe {
 public:
  WakePipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~WakePipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  void wake() const {
    const char byte = 1;
    if (fds_[1] >= 0) (void)!::write(fds_[1], &byte, 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

void read_output_stream(int fd, int wake_fd, Stream stream, ChunkQueue& queue) {
  char buffer[kReadBuffer];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const std::string error = std::error_code(errno, std::generic_category()).message();
      if (!queue.push({.stream = stream, .bytes = {}, .read_error = error}))
        log::debug(kCommandRunnerLogTarget, "command runner dropped before {} read error",
                   stream_name(stream));
      break;
    }
    if (fds[1].revents != 0) break;  // the runner has gone
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      const std::string error = std::error_code(errno, std::generic_category()).message();
      if (!queue.push({.stream = stream, .bytes = {}, .read_error = error}))
        log::debug(kCommandRunnerLogTarget, "command runner dropped before {} read error",
                   stream_name(stream));
      break;
    }
    if (!queue.push({.stream = stream,
                     .bytes = std::string(buffer, static_cast<std::size_t>(got)),
                     .read_error = std::nullopt}))
      break;
  }
  queue.producer_done();
}

// One stream's kept bytes.
struct Kept {
  std::string bytes;
  bool truncated = false;

  // Appends what fits of the chunk (the note closes a cut); true when
  // anything was appended.
  bool append(std::string_view chunk, std::string_view note) {
    if (truncated) return false;
    const std::size_t limit = kKeptBytes - note.size();
    const std::size_t room = bytes.size() < limit ? limit - bytes.size() : 0;
    if (chunk.size() > room) {
      bytes.append(chunk.substr(0, room));
      bytes.append(note);
      truncated = true;
      return true;
    }
    bytes.append(chunk);
    return !chunk.empty();
  }
};

// The byte offset at which the last `count` characters of `text` begin.
std::size_t last_code_points_offset(std::string_view text, std::size_t count) {
  const std::size_t total = unicode::count_code_points(text);
  if (total <= count) return 0;
  return unicode::first_code_points(text, total - count).size();
}

std::uint64_t whole_seconds(SteadyClock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void send_command_event(const SdkSender& events, SDKMessage message, std::string_view event_name) {
  switch (events.try_send(std::move(message))) {
    case SendStatus::Sent:
      return;
    case SendStatus::Full:
      log::debug(kCommandRunnerLogTarget, "{}",
                 log::log_line("event channel full; dropping command update",
                               {{"event_name", event_name}}));
      return;
    default:
      log::debug(kCommandRunnerLogTarget, "{}",
                 log::log_line("event receiver dropped during command execution",
                               {{"event_name", event_name}}));
      return;
  }
}

// The text of a final send that did not go through, or none.
std::optional<std::string_view> final_send(const SdkSender& events, SDKMessage message,
                                           std::chrono::milliseconds limit) {
  switch (events.send_within(std::move(message), limit)) {
    case SendStatus::Sent:
      return std::nullopt;
    case SendStatus::TimedOut:
    case SendStatus::Full:
      return kChannelFull;
    default:
      return kReceiverDropped;
  }
}

std::optional<std::string> resolve_in(std::string_view program, std::string_view path) {
  while (true) {
    const auto colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    std::filesystem::path candidate =
        dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
    candidate /= std::string(program);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

class Runner {
 public:
  Runner(const CommandSpec& command, const CommandRun& run) : command_(command), run_(run) {
    if (run.sink) events_ = run.sink->events;
    if (run.sink && !run.sink->tool_use_id.empty()) tool_use_id_ = run.sink->tool_use_id;
  }

  std::expected<CommandOutput, std::string> go() {
    if (run_.abort.stop_requested()) return finish_with_error(run_.tool_name + " aborted");

    auto child = spawn();
    if (!child) {
      return std::unexpected(
          fmt::format("Failed to spawn {}: {}", run_.tool_name, child.error().message()));
    }
    // Larger pipes let a fast writer run longer between our reads; where the
    // system refuses, the default size serves.
    for (int fd : {child->stdout_fd(), child->stderr_fd()})
      (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    if (!wake_.ok()) {
      child->terminate(std::chrono::milliseconds(0));
      return std::unexpected(
          fmt::format("Failed to spawn {}: {}", run_.tool_name, "no pipe for the output readers"));
    }

    ChunkQueue queue;
    std::jthread out_reader([&, fd = child->stdout_fd()] {
      read_output_stream(fd, wake_.read_end(), Stream::Out, queue);
    });
    std::jthread err_reader([&, fd = child->stderr_fd()] {
      read_output_stream(fd, wake_.read_end(), Stream::Err, queue);
    });
    // Whatever way the run ends, the readers are told to stop and joined
    // before the queue and the pipes go.
    struct StopReaders {
      ChunkQueue& queue;
      const WakePipe& wake;
      std::jthread& a;
      std::jthread& b;
      ~StopReaders() {
        queue.consumer_close();
        wake.wake();
        a.join();
        b.join();
      }
    } stop_readers{queue, wake_, out_reader, err_reader};

    start_ = now();
    last_output_ = start_;
    last_tool_output_ = start_;
    const auto real_start = SteadyClock::now();
    std::optional<SteadyClock::time_point> deadline;
    if (run_.timeout) deadline = real_start + *run_.timeout;
    auto next_status = real_start + run_.timing.status_period;
    auto next_progress = real_start + run_.timing.progress_period;

    for (;;) {
      if (run_.abort.stop_requested()) {
        kill(*child);
        return finish_with_error(run_.tool_name + " aborted");
      }
      if (deadline && SteadyClock::now() >= *deadline) {
        kill(*child);
        return finish_with_error(
            fmt::format("{} timed out after {}s", run_.tool_name, whole_seconds(now() - start_)));
      }
      // A keeper its command stopped or killed ends the call at once, with
      // whatever the command started.
      if (auto trouble = child->keeper_trouble()) {
        kill(*child);
        return finish_with_error(keeper_trouble_text(*trouble));
      }
      auto wake_at = std::min({next_status, next_progress, SteadyClock::now() + kKeeperLook});
      if (deadline) wake_at = std::min(wake_at, *deadline);
      OutputChunk chunk;
      switch (queue.pop(chunk, wake_at, run_.abort)) {
        case ChunkQueue::Pop::Item:
          if (chunk.read_error) {
            kill(*child);
            return finish_with_error(fmt::format("Failed to read {} from {}: {}",
                                                 stream_name(chunk.stream), run_.tool_name,
                                                 *chunk.read_error));
          }
          take(chunk);
          continue;
        case ChunkQueue::Pop::Closed:
          return normal_end(*child);
        case ChunkQueue::Pop::Stopped:
          continue;
        case ChunkQueue::Pop::Timeout:
          break;
      }
      const auto real_now = SteadyClock::now();
      if (real_now >= next_status) {
        next_status = next_tick(next_status, run_.timing.status_period, real_now);
        if (events_) send_command_event(events_, sdk::Status{status_message()}, "status");
      }
      if (real_now >= next_progress) {
        next_progress = next_tick(next_progress, run_.timing.progress_period, real_now);
        if (events_) send_command_event(events_, sdk::Progress{progress_message()}, "progress");
      }
    }
  }

 private:
  SteadyClock::time_point now() const {
    return run_.timing.clock ? run_.timing.clock() : SteadyClock::now();
  }

  static SteadyClock::time_point next_tick(SteadyClock::time_point tick,
                                           std::chrono::milliseconds period,
                                           SteadyClock::time_point real_now) {
    tick += period;
    return tick <= real_now ? real_now + period : tick;
  }

  std::expected<process::ChildProcess, std::error_code> spawn() const {
    process::SpawnOptions options;
    std::string program = command_.program;
    if (command_.search_path && program.find('/') == std::string::npos) {
      auto found = resolve_in(program, *command_.search_path);
      if (!found) return std::unexpected(std::error_code(ENOENT, std::generic_category()));
      program = std::move(*found);
    }
    options.argv.push_back(std::move(program));
    options.argv.insert(options.argv.end(), command_.args.begin(), command_.args.end());
    if (!command_.cwd.empty()) options.cwd = command_.cwd;
    options.cwd_fd = command_.cwd_fd;
    options.read_confinement = command_.read_confinement;
    options.env = command_.env;
    options.stdin_mode = process::Stdio::Null;
    options.stdout_mode = process::Stdio::Pipe;
    options.stderr_mode = process::Stdio::Pipe;
    // Nothing the command starts in its group outlives the command, nor the
    // program, however the program ends.
    options.keeper = true;
    return process::ChildProcess::spawn(options);
  }

  // The child's whole process group killed at once (through its keeper),
  // then the child reaped.
  static void kill(process::ChildProcess& child) { child.terminate(std::chrono::milliseconds(0)); }

  void take(const OutputChunk& chunk) {
    const bool appended = chunk.stream == Stream::Out ? out_.append(chunk.bytes, kStdoutNote)
                                                      : err_.append(chunk.bytes, kStderrNote);
    const auto at = now();
    last_output_ = at;
    if (appended && events_ && tool_use_id_ && at - last_tool_output_ >= run_.timing.output_gap) {
      last_tool_output_ = at;
      send_command_event(
          events_,
          sdk::ToolOutput{
              .tool_use_id = *tool_use_id_, .tool_name = run_.tool_name, .content = combined()},
          "tool_output");
    }
  }

  std::string combined() const {
    return combine_output(command_text(out_.bytes), command_text(err_.bytes));
  }

  std::string status_message() const {
    const std::string& label = run_.description ? *run_.description : run_.tool_name;
    return command_status_line(label, whole_seconds(now() - start_), combined());
  }

  std::string progress_message() const {
    const auto at = now();
    return command_progress_message(run_.tool_name, run_.description, whole_seconds(at - start_),
                                    out_.bytes.size() + err_.bytes.size(), combined(),
                                    whole_seconds(at - last_output_));
  }

  std::string keeper_trouble_text(const process::KeeperTrouble& trouble) const {
    return fmt::format("{} ended: {}; the command and everything it started were ended",
                       run_.tool_name, trouble.text);
  }

  std::expected<CommandOutput, std::string> normal_end(process::ChildProcess& child) {
    // A keeper stopped after the command's streams closed would never end.
    int status = 0;
    for (;;) {
      if (auto ended = child.wait_for(kKeeperLook)) {
        status = *ended;
        break;
      }
      if (auto trouble = child.keeper_trouble()) {
        kill(child);
        return finish_with_error(keeper_trouble_text(*trouble));
      }
      if (run_.abort.stop_requested()) {
        kill(child);
        return finish_with_error(run_.tool_name + " aborted");
      }
    }
    // The streams closed with the keeper gone: the call ends as above. A
    // keeper that could not see what left the command's group says so
    // beside the output (the program has ended what was left).
    std::string keeper_note;
    if (auto trouble = child.keeper_trouble()) {
      if (trouble->kind != process::KeeperTrouble::Kind::Blind)
        return finish_with_error(keeper_trouble_text(*trouble));
      keeper_note = "\n" + trouble->text;
    }
    if (events_) {
      if (tool_use_id_) {
        if (auto failed = final_send(events_,
                                     sdk::ToolOutput{.tool_use_id = *tool_use_id_,
                                                     .tool_name = run_.tool_name,
                                                     .content = combined()},
                                     run_.timing.final_send_limit))
          return std::unexpected(std::string(*failed));
      }
      if (auto failed = final_send(events_, sdk::Status{""}, run_.timing.final_send_limit))
        return std::unexpected(std::string(*failed));
    }
    return CommandOutput{.stdout_text = command_text(out_.bytes),
                         .stderr_text = command_text(err_.bytes) + keeper_note,
                         .exit_code = status,
                         .stdout_bytes = command_.keep_stdout_bytes
                                             ? std::optional<std::string>(out_.bytes)
                                             : std::nullopt};
  }

  std::unexpected<std::string> finish_with_error(std::string text) const {
    if (events_) {
      if (auto failed = final_send(events_, sdk::Status{""}, run_.timing.final_send_limit))
        return std::unexpected(text + "; " + std::string(*failed));
    }
    return std::unexpected(std::move(text));
  }

  const CommandSpec& command_;
  const CommandRun& run_;
  SdkSender events_;
  std::optional<std::string> tool_use_id_;
  WakePipe wake_;
  Kept out_;
  Kept err_;
  SteadyClock::time_point start_{};
  SteadyClock::time_point last_output_{};
  SteadyClock::time_point last_tool_output_{};
};

}  // namespace

std::expected<CommandOutput, std::string> run_command_streaming(const CommandSpec& command,
                                                                const CommandRun& run) {
  return Runner(command, run).go();
}

std::optional<std::string> find_command(std::string_view program,
                                        const std::optional<std::string>& search_path) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  if (search_path) return resolve_in(program, *search_path);
  return process::find_program(program, process::ProgramSearch::ExecutableFiles);
}

std::string command_text(std::string_view bytes) {
  const std::string decoded = utf8_lossy(bytes);
  std::string text;
  text.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r') {
      text += '\n';
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else {
      text += decoded[i];
    }
  }
  return text;
}

std::string combine_output(std::string_view out, std::string_view err) {
  if (err.empty()) return std::string(out);
  std::string text(out);
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += "STDERR:\n";
  text.append(err);
  return text;
}

std::string format_elapsed(std::uint64_t s) {
  if (s < 60) return fmt::format("运行{}秒", s);
  if (s < 3600) return fmt::format("运行{}分{}秒", s / 60, s % 60);
  if (s < 86400) return fmt::format("运行{}小时{}分{}秒", s / 3600, (s % 3600) / 60, s % 60);
  return fmt::format("运行{}天{}小时{}分{}秒", s / 86400, (s % 86400) / 3600, (s % 3600) / 60,
                     s % 60);
}

std::string command_status_line(std::string_view label, std::uint64_t elapsed_seconds,
                                std::string_view combined) {
  std::string_view line;
  std::string_view rest = combined;
  while (!rest.empty()) {
    const auto end = rest.rfind('\n');
    const std::string_view piece = end == std::string_view::npos ? rest : rest.substr(end + 1);
    if (!piece.empty()) {
      line = piece;
      break;
    }
    if (end == std::string_view::npos) break;
    rest = rest.substr(0, end);
  }
  const std::string time = format_elapsed(elapsed_seconds);
  if (line.empty()) return fmt::format("{}({})--运行中...", label, time);
  if (unicode::count_code_points(line) > kStatusLineLimit) {
    return fmt::format("{}({})--{}...", label, time,
                       unicode::first_code_points(line, kStatusLineKept));
  }
  return fmt::format("{}({})--{}", label, time, line);
}

std::string command_progress_message(std::string_view tool_name,
                                     const std::optional<std::string>& description,
                                     std::uint64_t elapsed_seconds, std::uint64_t kept_bytes,
                                     std::string_view combined, std::uint64_t stalled_seconds) {
  std::string message = fmt::format("[{}]", tool_name);
  if (description) message += fmt::format(" ({})", *description);
  message += fmt::format(" 运行中 ({}s) — 累积 {}KB\n", elapsed_seconds, kept_bytes / 1024);
  const std::size_t tail = last_code_points_offset(combined, kProgressTail);
  if (tail > 0) message += "...";
  message.append(combined.substr(tail));
  if (stalled_seconds > kStallAfterSeconds)
    message +=
        fmt::format("\n\n[⚠️ 输出已 {} 秒无变化，可能已卡住]", stalled_seconds);
  return message;
}

const std::string& cached_process_path() {
  static const std::string path = [] {
    const char* value = std::getenv("PATH");
    if (value == nullptr || !unicode::validate_utf8(value)) return std::string();
    return std::string(value);
  }();
  return path;
}

bool command_exists(std::string_view name, std::string_view path) {
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos) {
    const std::string file(name);
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(file.c_str(), X_OK) == 0;
  }
  if (path.empty()) return false;
  return resolve_in(name, path).has_value();
}

}  // namespace cadrel
