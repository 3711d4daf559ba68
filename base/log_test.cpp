#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log_fields.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::base::log {
namespace {

TEST(LogFilter, DirectivesDecideByTheMostSpecificTarget) {
  struct Probe {
    Level level;
    const char* target;
    bool passes;
  };
  static const struct {
    const char* value;
    std::vector<Probe> probes;
  } cases[] = {
      {"info", {{Level::Info, "a", true}, {Level::Debug, "a", false}, {Level::Error, "", true}}},
      {"debug,tarsk_lib::diagnostics=warn",
       {{Level::Debug, "tarsk_lib::run", true},
        {Level::Info, "tarsk_lib::diagnostics", false},
        {Level::Warn, "tarsk_lib::diagnostics", true},
        {Level::Info, "tarsk_lib::diagnostics::x", false},
        {Level::Trace, "tarsk_lib::run", false}}},
      // The order of directives does not matter, only how much they match.
      {"tarsk_lib=trace , Error",
       {{Level::Trace, "tarsk_lib::a", true}, {Level::Warn, "other", false}}},
      {"off", {{Level::Error, "a", false}}},
      {"info,noisy=off", {{Level::Error, "noisy::x", false}, {Level::Info, "quiet", true}}},
      // Only a target directive: other targets log nothing.
      {"tarsk_lib=debug", {{Level::Debug, "tarsk_lib::x", true}, {Level::Error, "other", false}}},
      {"", {{Level::Error, "a", false}}},
      {",,", {{Level::Error, "a", false}}},
  };
  for (const auto& c : cases) {
    auto filter = parse_filter(c.value);
    ASSERT_TRUE(filter) << c.value;
    for (const auto& p : c.probes)
      EXPECT_EQ(filter->passes(p.level, p.target), p.passes)
          << c.value << " / " << p.target << " " << level_name(p.level);
  }
  for (const char* bad : {"bogus", "info,bogus", "=debug", "a=", "a=verbose", "warning"})
    EXPECT_FALSE(parse_filter(bad)) << bad;
}

TEST(LogFilter, TheEnvironmentValueFallsBackToInfoWholeAndIsReported) {
  ::setenv("TARSK_LOG", "debug,bogus", 1);
  EXPECT_FALSE(filter_from_environment().passes(Level::Debug, "x"));
  EXPECT_TRUE(filter_from_environment().passes(Level::Info, "x"));
  EXPECT_EQ(threshold_setting_problem(),
            "TARSK_LOG=\"debug,bogus\" is not a list of log directives (a level, or target=level, "
            "separated by commas; levels error, warn, info, debug, trace, off); logging at info");
  ::setenv("TARSK_LOG", "", 1);
  EXPECT_FALSE(filter_from_environment().passes(Level::Error, "x"));
  EXPECT_EQ(threshold_setting_problem(), std::nullopt);
  ::setenv("TARSK_LOG", "DEBUG", 1);
  EXPECT_TRUE(filter_from_environment().passes(Level::Debug, "x"));
  ::unsetenv("TARSK_LOG");
  EXPECT_TRUE(filter_from_environment().passes(Level::Info, "x"));
  EXPECT_FALSE(filter_from_environment().passes(Level::Debug, "x"));
  EXPECT_EQ(threshold_setting_problem(), std::nullopt);
}

TEST(LogLine, HasTheTimeTheAlignedLevelTheTargetAndTheMessage) {
  // 2026-01-02T03:04:05.000007Z
  const std::int64_t micros = 1767323045LL * 1'000'000 + 7;
  EXPECT_EQ(format_line(Level::Info, "tarsk_lib::run", "hello k=1", micros, false),
            "2026-01-02T03:04:05.000007Z  INFO tarsk_lib::run: hello k=1\n");
  EXPECT_EQ(format_line(Level::Error, "t", "m", micros + 123456, false),
            "2026-01-02T03:04:05.123463Z ERROR t: m\n");
  EXPECT_EQ(format_line(Level::Warn, "t", "m", micros, true),
            "\x1b[2m2026-01-02T03:04:05.000007Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt:\x1b[0m m\n");
}

// A log field's value and a debug listing's text quote alike but for NUL
// and DEL.
TEST(LogLine, QuotedTextsEscapeQuotesBackslashesAndControlCharacters) {
  static const struct {
    std::string text;
    const char* log_value;
    const char* debug_text;
  } cases[] = {
      {"plain \u00e9", "\"plain \u00e9\"", "\"plain \u00e9\""},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u{0}\\u{1}\\u{1f}\x7f\"", R"("\0\u{1}\u{1f}\u{7f}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quote_log_value(c.text), c.log_value);
    EXPECT_EQ(quote_debug_text(c.text), c.debug_text);
  }
}

TEST(LogWriter, LinesOfManyThreadsReachTheFileWholeAndFiltered) {
  testing::TempDir dir;
  const auto path = dir.path() / "log.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Standard error is a pipe nobody reads: each write fails with EPIPE
  // (SIGPIPE ignored), and the file must still get every line.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  const int saved_stderr = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  const Filter before = filter();
  const bool colour_before = colour();
  set_colour(false);
  set_filter(*parse_filter("info,quiet=off"));
  set_file_output(fd);
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        info("writer", "{} {} {}", t, i, payload);
        debug("writer", "not shown");
        error("quiet::x", "not shown");
      }
    });
  for (auto& t : threads) t.join();
  set_file_output(-1);
  set_filter(before);
  set_colour(colour_before);
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(pipe_fds[1]);
  ::signal(SIGPIPE, old_pipe);
  ::close(fd);

  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.substr(27, 15), "  INFO writer: ") << line.substr(0, 80);
    ASSERT_TRUE(line.ends_with(" " + payload)) << line.substr(0, 80);
  }
  EXPECT_EQ(count, 8 * 200);
}

// Held lines reach both outputs together and in order: nothing while they
// are kept, everything kept before a warning or an error with it, what is
// kept before a line that would take it past its bound, and each line at
// once after holding ends. The signal path writes what is kept.
TEST(LogWriter, HeldLinesAreWrittenTogetherInOrder) {
  testing::TempDir dir;
  const auto path = dir.path() / "log.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // Room for everything the test writes, read when it looks.
  ASSERT_GE(::fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  ASSERT_EQ(::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK), 0);
  const int saved_stderr = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  const Filter before = filter();
  const bool colour_before = colour();
  set_colour(false);
  set_filter(Filter::info());
  set_file_output(fd);
  auto file_text = [&] {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  std::string err;
  auto stderr_text = [&] {
    char buffer[8192];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) err.append(buffer, n);
    return err;
  };
  // The messages of the lines in a text, in order.
  auto messages = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(": ") + 2));
    return out;
  };
  using Lines = std::vector<std::string>;

  // Before the file is open even a warning is kept, for the file.
  set_file_output(-1);
  hold_lines();
  EXPECT_TRUE(holding_lines());
  warn("t", "zero");
  EXPECT_EQ(stderr_text(), "");
  set_file_output(fd);
  info("t", "one");
  info("t", "two");
  debug("t", "filtered out");
  EXPECT_EQ(file_text(), "");
  EXPECT_EQ(stderr_text(), "");
  warn("t", "three");
  EXPECT_EQ(messages(file_text()), (Lines{"zero", "one", "two", "three"}));
  info("t", "four");
  write_held_lines_from_signal(fd);
  EXPECT_EQ(messages(file_text()), (Lines{"zero", "one", "two", "three", "four"}));
  write_held_lines();  // the kept line again, as a signal handler may leave it
  EXPECT_EQ(messages(file_text()), (Lines{"zero", "one", "two", "three", "four", "four"}));
  info("t", "five");
  error("t", "six");
  const std::string half(kHeldLineBytes / 2, 'x');
  info("t", "a {}", half);
  info("t", "b {}", half);  // past the bound: "a" goes first
  EXPECT_EQ(messages(file_text()),
            (Lines{"zero", "one", "two", "three", "four", "four", "five", "six", "a " + half}));
  info("t", "c {}", std::string(kHeldLineBytes + 1, 'y'));  // larger than the bound: at once
  EXPECT_EQ(messages(file_text()).size(), 11u);
  info("t", "seven");
  stop_holding_lines();
  EXPECT_FALSE(holding_lines());
  info("t", "eight");
  const Lines all = messages(file_text());
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(all[9].substr(0, 2), "b ");
  EXPECT_EQ(all[10].substr(0, 2), "c ");
  EXPECT_EQ((Lines{all[11], all[12]}), (Lines{"seven", "eight"}));
  // Standard error got the same lines but the one only the signal path wrote.
  Lines on_stderr = messages(stderr_text());
  on_stderr.insert(on_stderr.begin() + 4, "four");
  EXPECT_EQ(on_stderr, all);

  set_file_output(-1);
  set_filter(before);
  set_colour(colour_before);
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(fd);
}

}  // namespace
}  // namespace tarsk::base::log
