#pragma once

// Ending the process from the middle of start-up.
//
// `stop_startup` is what an unrecoverable start-up error does: it logs
// "Tarsk process panicked at {file}:{line}:{col}: {message}", reports the
// start-up failure (the localized native message while start-up is
// unfinished) and ends the process with status 101. `exit_process` ends it
// with a given status. Both first run the exit cleanups registered by the
// process entry (last registered first) — stopping the bridge so that
// bridge.json does not outlive the process, ending child process groups —
// then flush standard streams and leave without running static destructors
// while other threads may still be running.

#include <functional>
#include <source_location>
#include <string>

namespace tarsk::app {

// The exit status of a stopped start-up (an unrecoverable error).
inline constexpr int kStartupStoppedExitCode = 101;
// The exit status when the database cannot be opened or migrated, and when
// the application cannot be built.
inline constexpr int kStartupFailedExitCode = 1;

void add_exit_cleanup(std::function<void()> cleanup);
// Runs and forgets the registered cleanups; for the normal exit path.
void run_exit_cleanups();

[[noreturn]] void exit_process(int code);

[[noreturn]] void stop_startup(const std::string& message,
                               std::source_location where = std::source_location::current());

// The panic report: the ERROR event "Tarsk process panicked" (target
// tarsk_lib::diagnostics; fields location, payload, backtrace), the line
// "Tarsk process panicked at {location}: {payload}" on standard error, then,
// while start-up is unfinished, the start-up failure report with
// "{payload} ({location})". The backtrace is captured only when
// TARSK_BACKTRACE=1.
void report_panic(const std::string& location, const std::string& payload);

// Installs the fatal-error handlers. An exception nobody caught runs the
// panic report once (payload: its what() or a string payload, else
// "<non-string panic payload>"; location "<unknown>") and aborts. The fatal
// signals SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT write the event line
// and the standard-error line ("fatal signal SIGSEGV"…) from a fixed buffer,
// without locks or allocation, and end the process by the same signal, so
// the session marker stays for the next start. The handlers run on an
// alternate signal stack (this thread's), so a stack overflow is reported
// too.
void install_panic_hook();

}  // namespace tarsk::app
