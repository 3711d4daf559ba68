/*
 * Runs real shell commands through one reused ChildRun, changing its arguments and bounds between
 * runs, to check the kept output, the exit status and two of the error kinds.
 */
#include "base/process/child_run.hpp"

#include <gtest/gtest.h>

namespace tarsk::base::process {
namespace {

TEST(ChildRunTest, OutputBoundsAndStatus) {
  ChildRun run{.argv = {"sh", "-c", "head -c 5000 /dev/zero >&2; printf abc; exit 3"},
               .cwd = {},
               .env = {},
               .max_stderr_bytes = 10};
  auto output = run_child_to_end(run, {});
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->stdout_bytes, "abc");
  EXPECT_EQ(output->stderr_bytes, std::string(10, '\0'));  // the rest was read and dropped
  EXPECT_EQ(output->status, 3);

  // The sleep keeps the pipe open for 30 seconds after the output, so returning in under 20 shows
  // that the child was stopped and not waited for.
  run.argv = {"sh", "-c", "head -c 100000 /dev/zero; sleep 30"};
  run.max_stdout_bytes = 1000;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_child_to_end(run, {}).error().kind, ChildRunError::Kind::OutputTooLarge);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  run.argv = {"no-such-program-anywhere"};
  EXPECT_EQ(run_child_to_end(run, {}).error().kind, ChildRunError::Kind::Spawn);
}

}  // namespace
}  // namespace tarsk::base::process
