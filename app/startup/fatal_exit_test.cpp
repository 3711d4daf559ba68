/*
 * Checks the fatal-error reports by letting forked children die and reading what they left.
 * run_child gathers the child's standard error and wait status; each case installs the hook or
 * calls report_panic inside the child, then the parent counts the report lines and checks how the
 * process ended. The parent itself never installs the hook.
 */
#include "app/startup/fatal_exit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.hpp"

namespace tarsk::app {
namespace {

using ::testing::HasSubstr;

struct ChildEnd {
  int status = 0;
  std::string err;  // standard error (the log lines included)
};

// Runs `body` in a forked child whose standard error is collected.
ChildEnd run_child(const std::function<void()>& body) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // Must come before `body`, since install_panic_hook copies both settings. Without colour the
    // searched texts contain no escape codes, and at Info the ERROR event is written.
    base::log::set_colour(false);
    base::log::set_threshold(base::log::Level::Info);
    body();
    // A body that returns ends here with status 0, so the child never goes on to run the parent's
    // remaining tests.
    std::_Exit(0);
  }
  ::close(pipe_fds[1]);
  ChildEnd end;
  char buffer[4096];
  // Reading goes on until the write ends are closed, and before waitpid: a child with more output
  // than the pipe holds would otherwise block while the parent waits for it.
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) end.err.append(buffer, n);
  ::close(pipe_fds[0]);
  ::waitpid(pid, &end.status, 0);
  return end;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  // The search resumes one character later, so overlapping matches count too.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// Each call keeps at least 4096 bytes on the stack: volatile stops the array from being removed,
// and adding frame[0] after the call rules out a plain tail call.
[[gnu::noinline]] int recurse(int depth) {
  volatile int level = depth;
  volatile char frame[4096];
  frame[0] = static_cast<char>(level);
  if (level < 0) return 0;  // never: the stack runs out long before
  return recurse(level + 1) + frame[0];
}

TEST(PanicHook, AFatalSignalIsReportedOnceAndEndsTheProcessByThatSignal) {
  struct Case {
    const char* name;
    int signal;
    std::function<void()> fault;
  };
  const Case cases[] = {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers check every store: the fault is raised instead.
    {"SIGSEGV", SIGSEGV, [] { ::raise(SIGSEGV); }},
#else
    {"SIGSEGV", SIGSEGV,
     [] {
       volatile int* nowhere = nullptr;
       *nowhere = 1;
     }},
    // A stack used up: the handler runs on its own stack.
    {"SIGSEGV", SIGSEGV, [] { (void)recurse(0); }},
#endif
    {"SIGABRT", SIGABRT, [] { std::abort(); }},
    {"SIGFPE", SIGFPE, [] { ::raise(SIGFPE); }},
  };
  for (const Case& c : cases) {
    auto end = run_child([&] {
      install_panic_hook();
      c.fault();
    });
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WIFSIGNALED(end.status)) << end.err;
    EXPECT_EQ(WTERMSIG(end.status), c.signal);
    EXPECT_EQ(count(end.err, std::string("Tarsk process panicked at <unknown>: fatal signal ") +
                                 c.name + "\n"),
              1u)
        << end.err;
    EXPECT_EQ(count(end.err, std::string(" ERROR tarsk_lib::diagnostics: Tarsk process panicked "
                                         "location=\"<unknown>\" payload=\"fatal signal ") +
                                 c.name + "\" backtrace=\""),
              1u)
        << end.err;
  }
}

TEST(PanicHook, AnUncaughtExceptionIsReportedOnceWithItsPayload) {
  struct Case {
    std::function<void()> raise;
    const char* payload;
  };
  const Case cases[] = {
      {[] { throw std::out_of_range("index 7 out of range"); }, "index 7 out of range"},
      {[] { throw "plain text"; }, "plain text"},
      {[] { throw 42; }, "<non-string panic payload>"},
  };
  for (const Case& c : cases) {
    auto end = run_child([&] {
      ::unsetenv("TARSK_BACKTRACE");
      install_panic_hook();
      // On a thread of its own, out of reach of the test's own catch.
      std::thread([&] { c.raise(); }).join();
    });
    SCOPED_TRACE(c.payload);
    ASSERT_TRUE(WIFSIGNALED(end.status)) << end.err;
    EXPECT_EQ(WTERMSIG(end.status), SIGABRT);
    EXPECT_EQ(
        count(end.err, "Tarsk process panicked at <unknown>: " + std::string(c.payload) + "\n"), 1u)
        << end.err;
    // Two mentions: one in the ERROR event, one in the standard-error line. A third would mean the
    // closing abort had been reported as a signal as well.
    EXPECT_EQ(count(end.err, "Tarsk process panicked"), 2u) << end.err;
    EXPECT_THAT(end.err, HasSubstr("backtrace=\"disabled; set TARSK_BACKTRACE=1 to capture it\""));
  }
}

TEST(PanicHook, TheBacktraceIsCapturedWhenAskedFor) {
  auto end = run_child([] {
    ::setenv("TARSK_BACKTRACE", "1", 1);
    // report_panic returns to its caller, so with no hook installed the child ends with status 0.
    report_panic("here.cpp:1:2", "why");
  });
  EXPECT_EQ(end.status, 0);
  EXPECT_THAT(end.err, HasSubstr("Tarsk process panicked at here.cpp:1:2: why\n"));
  EXPECT_THAT(end.err, HasSubstr("location=\"here.cpp:1:2\" payload=\"why\" backtrace=\""));
  EXPECT_THAT(end.err, ::testing::Not(HasSubstr("disabled; set TARSK_BACKTRACE")));
}

}  // namespace
}  // namespace tarsk::app
