/*
 * Ends the process after a fatal error and leaves a report behind. An uncaught exception goes
 * through the terminate handler to report_panic, the cleanups and abort; stop_startup makes the
 * same report and leaves through exit_process. A fatal signal takes a separate route that writes
 * from a fixed buffer and runs no cleanups. Its handler reads flags that must be set before it is
 * installed.
 */
#include "app/startup/fatal_exit.hpp"

#include <execinfo.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "app/startup_diagnostics/log_fields.hpp"
#include "app/startup_diagnostics/startup_phase.hpp"
#include "base/log.hpp"
#include "base/write_all.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kPanicTarget = "tarsk_lib::diagnostics";
constexpr std::string_view kPanicMessage = "Tarsk process panicked";
constexpr const char* kBacktraceOff = "disabled; set TARSK_BACKTRACE=1 to capture it";

std::mutex& cleanup_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::function<void()>>& cleanups() {
  static std::vector<std::function<void()>> list;
  return list;
}

bool backtrace_wanted() {
  const char* value = std::getenv("TARSK_BACKTRACE");
  return value != nullptr && std::string_view(value) == "1";
}

std::string capture_backtrace() {
  if (!backtrace_wanted()) return kBacktraceOff;
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  // Null when memory runs out; each frame then shows as "?". The one free below releases the array
  // and its texts together.
  char** names = ::backtrace_symbols(frames, count);
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (!text.empty()) text += '\n';
    text += names != nullptr ? names[i] : "?";
  }
  std::free(names);
  return text;
}

// ---- the fatal-signal path: only async-signal-safe calls from here on

// What the handler needs, fixed when the handlers are installed.
volatile sig_atomic_t signal_colour = 0;
volatile sig_atomic_t signal_logs = 1;
volatile sig_atomic_t signal_backtrace = 0;

// Text past 1024 bytes is dropped silently, and `bytes` has no terminating zero, so `size` alone
// says how much to write.
struct FixedLine {
  char bytes[1024];
  std::size_t size = 0;

  void add(const char* text) {
    while (*text != '\0' && size < sizeof(bytes)) bytes[size++] = *text++;
  }
  // Digits are collected last first, padded with zeros up to `width`, then copied in reverse: 7
  // with width 2 collects '7', '0' and adds "07". The value must not be negative, as its
  // remainders would not map to digits.
  void add_number(long value, int width) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && n < 24);
    while (n < width && n < 24) digits[n++] = '0';
    while (n > 0 && size < sizeof(bytes)) bytes[size++] = digits[--n];
  }
  void write_to(int fd) const {
    if (fd >= 0) (void)base::write_all(fd, std::string_view(bytes, size));
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

// UTC date and time of `seconds` since 1970 (days to civil date, proleptic
// Gregorian), without the time zone machinery of gmtime_r.
void add_utc_time(FixedLine& line, const timespec& now) {
  const long seconds = now.tv_sec;
  long days = seconds / 86400;
  // 3725 seconds into the day come out as 01:02:05 below.
  long rest = seconds % 86400;
  // Moves the start of the count to 1 March of year 0, so that a leap day is the last day of its
  // year. Day 0 (1970-01-01) becomes 719468, which gives era 4, doe 135080, yoe 369 and doy 306.
  days += 719468;
  const long era = days / 146097;
  const long doe = days - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March: doy 306 gives mp 10, so day 1 and month 1. January and February
  // belong to the next calendar year, hence the 1 added: 369 + 1600 + 1 = 1970.
  const long mp = (5 * doy + 2) / 153;
  const long day = doy - (153 * mp + 2) / 5 + 1;
  const long month = mp < 10 ? mp + 3 : mp - 9;
  const long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  line.add_number(year, 4);
  line.add("-");
  line.add_number(month, 2);
  line.add("-");
  line.add_number(day, 2);
  line.add("T");
  line.add_number(rest / 3600, 2);
  line.add(":");
  line.add_number(rest / 60 % 60, 2);
  line.add(":");
  line.add_number(rest % 60, 2);
  line.add(".");
  line.add_number(now.tv_nsec / 1000, 6);
  line.add("Z");
}

void on_fatal_signal(int sig) {
  // SA_RESETHAND has put the default action back: a fault in here ends the
  // process by that signal.
  const char* name = signal_name(sig);
  // The lines start-up holds, before the report of the signal.
  base::log::write_held_lines_from_signal(STDERR_FILENO);
  base::log::write_held_lines_from_signal(base::log::file_output());
  // With the error level off just the event is left out; the plain line further down is written
  // regardless.
  if (signal_logs) {
    FixedLine event;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const bool colour = signal_colour != 0;
    if (colour) event.add("\x1b[2m");
    add_utc_time(event, now);
    event.add(colour ? "\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mtarsk_lib::diagnostics:\x1b[0m "
                     : " ERROR tarsk_lib::diagnostics: ");
    event.add("Tarsk process panicked location=\"<unknown>\" payload=\"fatal signal ");
    event.add(name);
    event.add("\" backtrace=\"");
    event.add(signal_backtrace ? "written to standard error below" : kBacktraceOff);
    event.add("\"\n");
    event.write_to(STDERR_FILENO);
    event.write_to(base::log::file_output());
  }
  FixedLine line;
  line.add("Tarsk process panicked at <unknown>: fatal signal ");
  line.add(name);
  line.add("\n");
  line.write_to(STDERR_FILENO);
  // The names go straight to the descriptor here, where backtrace_symbols would allocate.
  if (signal_backtrace) {
    void* frames[64];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The handlers run on this stack, so that a thread whose own stack is used
// up can still report.
void install_signal_stack() {
  // Static because the handlers may need it as long as the process lives. sigaltstack applies to
  // the calling thread alone, so this covers just the thread that installs the hook.
  static char stack[64 * 1024];
  stack_t alternate{};
  alternate.ss_sp = stack;
  alternate.ss_size = sizeof(stack);
  (void)::sigaltstack(&alternate, nullptr);
}

void install_signal_handlers() {
  // The flags are set before the first sigaction: a signal may arrive right after it, and the
  // handler cannot call getenv itself.
  signal_colour = base::log::colour() ? 1 : 0;
  signal_logs = base::log::enabled(base::log::Level::Error, kPanicTarget) ? 1 : 0;
  signal_backtrace = backtrace_wanted() ? 1 : 0;
  if (signal_backtrace) {
    // The first call loads the unwinder, which allocates: never in the
    // handler.
    void* frame[1];
    (void)::backtrace(frame, 1);
  }
  install_signal_stack();
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
}

std::string current_exception_payload() {
  auto current = std::current_exception();
  // terminate can also run without an exception, for instance when a joinable std::thread is
  // destroyed.
  if (!current) return "terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text != nullptr ? text : "<non-string panic payload>";
  } catch (const std::string& text) {
    return text;
  } catch (...) {
  }
  return "<non-string panic payload>";
}

}  // namespace

void add_exit_cleanup(std::function<void()> cleanup) {
  std::lock_guard lock(cleanup_mutex());
  cleanups().push_back(std::move(cleanup));
}

void run_exit_cleanups() {
  std::vector<std::function<void()>> list;
  {
    std::lock_guard lock(cleanup_mutex());
    // Taking the list out under the lock lets the cleanups run without it, so one may call
    // add_exit_cleanup without a deadlock, and a second run finds nothing to repeat.
    list.swap(cleanups());
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    // A throwing cleanup must not keep the remaining ones from running.
    try {
      (*it)();
    } catch (...) {
    }
  }
}

void exit_process(int code) {
  base::log::stop_holding_lines();
  run_exit_cleanups();
  // _Exit need not flush stdio buffers, so unwritten output could be lost without this.
  std::fflush(nullptr);
  std::_Exit(code);
}

void report_panic(const std::string& location, const std::string& payload) {
  base::log::error(
      kPanicTarget, "{}",
      log_line(kPanicMessage,
               {{"location", location}, {"payload", payload}, {"backtrace", capture_backtrace()}}));
  (void)base::write_all(STDERR_FILENO,
                        "Tarsk process panicked at " + location + ": " + payload + "\n");
  if (auto startup = process_startup_phase())
    report_startup_failure(*startup, StartupError{payload + " (" + location + ")", {}});
}

void stop_startup(const std::string& message, std::source_location where) {
  report_panic(std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                   std::to_string(where.column()),
               message);
  exit_process(kStartupStoppedExitCode);
}

void install_panic_hook() {
  std::set_terminate([] {
    static std::atomic<bool> reported{false};
    // The abort below is this report's end, not a second fatal error.
    ::signal(SIGABRT, SIG_DFL);
    // When several threads terminate together, the first to swap the flag reports; the others skip
    // to the flush and abort.
    if (!reported.exchange(true)) {
      report_panic("<unknown>", current_exception_payload());
      run_exit_cleanups();
    }
    std::fflush(nullptr);
    std::abort();
  });
  install_signal_handlers();
}

}  // namespace tarsk::app
