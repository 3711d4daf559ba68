/*
 * Turns log events into lines on standard error and, when a descriptor is set, in a file. An event
 * entering through `write` goes to the sink if one is set, then meets the filter, is formatted,
 * and is either kept in the held buffer or written out. The filter in force is replaced whole
 * through an atomic pointer, so checking an event takes no lock. Where the held lock and an output
 * lock are both needed, the held lock is taken first; the two output locks are never held
 * together.
 */
#include "base/log.hpp"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/write_all.hpp"

namespace tarsk::base::log {
namespace {

constexpr const char* kFilterVariable = "TARSK_LOG";

std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A directive's level: a level name or "off".
std::optional<std::optional<Level>> directive_level(std::string_view text) {
  text = trim_blanks(text);
  // Refused here because `level_from_name` reads blank text as info; without this, "net=" would
  // count as a valid directive.
  if (text.empty()) return std::nullopt;
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The outer optional holds an empty inner one, which means off; a bare nullopt would say that
  // the text is no level at all.
  if (lower == "off") return std::optional<std::optional<Level>>(std::in_place);
  if (auto level = level_from_name(lower)) return std::optional<Level>{*level};
  return std::nullopt;
}

// An installed filter with the most verbose level any directive lets
// through, so that most disabled events are refused by one comparison.
struct Installed {
  Filter filter;
  // Stays -1 when no directive names a level, as with "off" alone. For "info,net=debug" it is
  // Debug, although only targets starting with "net" get that far.
  int most_verbose = -1;
};

// Installed filters are few (the start-up one, and tests that change it)
// and are never freed, so a reader may use the pointer it loaded without a
// lock or a reference count.
std::mutex& installed_mutex() {
  static std::mutex m;
  return m;
}

// The entry is finished before the lock is taken, which guards only the list. The list holds
// owning pointers, so an entry's address stays the same as others are added.
const Installed* install(Filter filter) {
  static std::deque<std::unique_ptr<Installed>> kept;
  auto made = std::make_unique<Installed>();
  for (const auto& d : filter.directives)
    if (d.level) made->most_verbose = std::max(made->most_verbose, static_cast<int>(*d.level));
  made->filter = std::move(filter);
  std::lock_guard lock(installed_mutex());
  kept.push_back(std::move(made));
  return kept.back().get();
}

// Set up on first use, so code that logs during static initialization finds a filter in place. The
// environment is read only then; a later change of the variable has no effect.
std::atomic<const Installed*>& current() {
  static std::atomic<const Installed*> value{install(filter_from_environment())};
  return value;
}

std::atomic<int>& colour_flag() {
  static std::atomic<int> value{[] {
    const char* no_colour = std::getenv("NO_COLOR");
    // An unset or empty variable leaves colour on; any other text turns it off, even "0".
    return no_colour == nullptr || *no_colour == '\0' ? 1 : 0;
  }()};
  return value;
}

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

Sink& sink() {
  static Sink s;
  return s;
}

// Tells whether `sink()` holds a function, so that the usual case without one costs an atomic load
// and no lock.
std::atomic<bool> sink_set{false};

std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<int> file_fd{-1};

// The held lines: a fixed buffer, so that a signal handler can write it
// without a lock; `held_size` is stored after the bytes it covers.
std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
char held_bytes[kHeldLineBytes];
std::atomic<std::size_t> held_size{0};
std::atomic<bool> holding{false};

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::optional<Level> level_from_name(std::string_view text) {
  text = trim_blanks(text);
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info" || lower.empty()) return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// The longest directive target that is a prefix of `target` decides, and among equal ones the
// last. With "info,net=debug,net=off", "net.http" is off and "disk" is at info. The match is on
// characters, so "net" also covers "network". A target that no directive matches is refused.
bool Filter::passes(Level level, std::string_view target) const {
  const Directive* decides = nullptr;
  for (const auto& d : directives) {
    if (!target.starts_with(d.target)) continue;
    if (decides == nullptr || d.target.size() >= decides->target.size()) decides = &d;
  }
  return decides != nullptr && decides->level && level <= *decides->level;
}

Filter Filter::info() { return Filter{{Directive{"", Level::Info}}}; }

// One bad piece rejects the whole text, while blank pieces are skipped: "info, net=debug,," gives
// two directives. Blank text gives a filter with no directives, which passes nothing.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view piece = trim_blanks(text.substr(0, comma));
    if (!piece.empty()) {
      std::size_t equals = piece.find('=');
      if (equals == std::string_view::npos) {
        auto level = directive_level(piece);
        if (!level) return std::nullopt;
        filter.directives.push_back({"", *level});
      } else {
        std::string_view target = trim_blanks(piece.substr(0, equals));
        auto level = directive_level(piece.substr(equals + 1));
        if (target.empty() || !level) return std::nullopt;
        filter.directives.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

Filter filter_from_environment() {
  const char* value = std::getenv(kFilterVariable);
  if (value == nullptr || !unicode::validate_utf8(value)) return Filter::info();
  return parse_filter(value).value_or(Filter::info());
}

std::optional<std::string> threshold_setting_problem() {
  const char* value = std::getenv(kFilterVariable);
  if (value == nullptr || !unicode::validate_utf8(value) || parse_filter(value))
    return std::nullopt;
  return fmt::format(
      "TARSK_LOG=\"{}\" is not a list of log directives (a level, or target=level, separated by "
      "commas; levels error, warn, info, debug, trace, off); logging at info",
      std::string_view(value));
}

Filter filter() { return current().load()->filter; }

void set_filter(Filter filter) { current().store(install(std::move(filter))); }

Level threshold() {
  for (const auto& d : current().load()->filter.directives)
    if (d.target.empty()) return d.level.value_or(Level::Error);
  return Level::Error;
}

void set_threshold(Level level) { set_filter(Filter{{Directive{"", level}}}); }

bool enabled(Level level, std::string_view target) {
  // A sink receives events before the filter is applied, so while one is set no event may be
  // refused here.
  if (sink_set.load(std::memory_order_relaxed)) return true;
  const Installed* installed = current().load(std::memory_order_acquire);
  if (static_cast<int>(level) > installed->most_verbose) return false;
  return installed->filter.passes(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::int64_t unix_micros, bool colour) {
  std::int64_t seconds = unix_micros / 1'000'000;
  std::int64_t micros = unix_micros % 1'000'000;
  // Division rounds toward zero, so times before 1970 are moved to the second below: -1 gives
  // second -1 and 999999 microseconds, printed as 23:59:59.999999 on the last day of 1969.
  if (micros < 0) {
    micros += 1'000'000;
    --seconds;
  }
  const time::UtcFields utc = time::utc_fields(seconds);
  std::string line;
  // With a four-digit year, the coloured form adds 62 bytes to the target and message (37 of text
  // and 25 of escapes), so 64 avoids a second allocation.
  line.reserve(64 + target.size() + message.size());
  auto out = std::back_inserter(line);
  if (colour) line += kDim;
  fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.year, utc.month, utc.day,
                 utc.hour, utc.minute, utc.second, micros);
  if (colour) {
    fmt::format_to(out, "{} {}{:>5}{} {}{}:{} ", kReset, level_colour(level), level_name(level),
                   kReset, kDim, target, kReset);
  } else {
    fmt::format_to(out, " {:>5} {}: ", level_name(level), target);
  }
  line += message;
  line += '\n';
  return line;
}

bool colour() { return colour_flag().load() != 0; }

void set_colour(bool on) { colour_flag().store(on ? 1 : 0); }

namespace {

// One line or a run of them to standard error, then the file. A standard
// error that is closed, whose reader went away or whose terminal hung up
// counts as written: the file still gets the bytes. Any other failure loses
// them for both outputs.
void write_out(std::string_view bytes) {
  if (bytes.empty()) return;
  {
    // Each output has its own lock, which keeps its lines whole. Two threads writing at once may
    // still leave their lines in a different order in the two outputs.
    std::lock_guard lock(stderr_mutex());
    if (auto written = write_all(STDERR_FILENO, bytes); !written) {
      const int error = written.error().value();
      if (error != EBADF && error != EPIPE && error != EIO) return;
    }
  }
  std::lock_guard lock(file_mutex());
  const int fd = file_fd.load();
  if (fd >= 0) (void)write_all(fd, bytes);
}

// Under held_mutex: writes what is kept and empties it.
void write_kept() {
  // Written before the size is cleared: a signal arriving in between may write the lines a second
  // time, but does not lose them.
  write_out(std::string_view(held_bytes, held_size.load(std::memory_order_relaxed)));
  held_size.store(0, std::memory_order_release);
}

// While lines are held: keeps `line`, or writes it (after what is kept) when
// it must go at once. False when holding had ended.
bool hold_or_write(Level level, const std::string& line) {
  std::lock_guard lock(held_mutex());
  // Checked again under the lock, since holding may have ended after the caller looked; the caller
  // then writes the line itself.
  if (!holding.load(std::memory_order_relaxed)) return false;
  const std::size_t kept = held_size.load(std::memory_order_relaxed);
  // A warning or an error goes at once, but not before the file is open.
  const bool at_once = level <= Level::Warn && file_fd.load() >= 0;
  // If the buffer took 100 bytes and held 80, a line of 30 would send out the 80 and then be kept,
  // while a line of 120 would follow them out directly.
  if (at_once || kept + line.size() > kHeldLineBytes) {
    write_kept();
    if (at_once || line.size() > kHeldLineBytes) {
      write_out(line);
      return true;
    }
  }
  // Read again because `write_kept` may just have set it to zero.
  const std::size_t at = held_size.load(std::memory_order_relaxed);
  std::memcpy(held_bytes + at, line.data(), line.size());
  held_size.store(at + line.size(), std::memory_order_release);
  return true;
}

}  // namespace

void hold_lines() {
  std::lock_guard lock(held_mutex());
  holding.store(true);
}

void write_held_lines() {
  std::lock_guard lock(held_mutex());
  write_kept();
}

void stop_holding_lines() {
  // The kept lines go out before the flag drops, all under the lock, so a line that is written
  // directly because holding ended comes after them.
  std::lock_guard lock(held_mutex());
  write_kept();
  holding.store(false);
}

bool holding_lines() { return holding.load(); }

// Takes no lock, since the interrupted thread may own it. The acquire load pairs with the release
// store in `hold_or_write`, so the bytes counted are already in place. The size is left as it was.
void write_held_lines_from_signal(int fd) {
  const std::size_t size = held_size.load(std::memory_order_acquire);
  if (fd >= 0 && size > 0) (void)write_all(fd, std::string_view(held_bytes, size));
}

void write(Level level, std::string_view target, std::string_view message) {
  if (sink_set.load()) {
    Sink copy;
    {
      std::lock_guard lock(sink_mutex());
      // Copied so that the sink runs without the lock and may itself replace the sink. The copy
      // can be empty if the sink was removed after the flag was read.
      copy = sink();
    }
    if (copy) copy(level, target, message);
  }
  const Installed* installed = current().load(std::memory_order_acquire);
  if (!installed->filter.passes(level, target)) return;
  const std::string line =
      format_line(level, target, message, time::now_unix_nanos() / 1000, colour());
  if (holding.load(std::memory_order_acquire) && hold_or_write(level, line)) return;
  write_out(line);
}

void set_file_output(int fd) {
  // Waits for a file write in progress, so once this returns `write_out` no longer uses the former
  // descriptor.
  std::lock_guard lock(file_mutex());
  file_fd.store(fd);
}

int file_output() { return file_fd.load(); }

void set_sink_for_testing(Sink s) {
  std::lock_guard lock(sink_mutex());
  // Set before the move, which leaves `s` in an unspecified state.
  sink_set.store(static_cast<bool>(s));
  sink() = std::move(s);
}

}  // namespace tarsk::base::log
