/*
 * Runs a home's first start once to record its batch steps, then forks one child per stop that
 * kills itself there, and hands what is left to the caller. The stops are the recorded batch steps
 * followed by database steps 0 to 6. The parent looks at a home only after waitpid has returned,
 * when the child can no longer write to it. A failed ASSERT leaves the function, so the remaining
 * stops are not tried.
 */
#include "core/testing/first_start_stops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "base/atomic_file.hpp"
#include "core/backup/home_identity.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::testing {

namespace fs = std::filesystem;

void kill_first_start_at_each_step(
    const std::function<bool(const fs::path& home)>& start,
    const std::function<void(const fs::path& home, const std::optional<std::string>& kept_id)>&
        after) {
  std::vector<std::string> steps;
  {
    tarsk::testing::TempDir dir;
    fs::create_directories(dir / ".tarsk");
    base::set_atomic_write_batch_hook_for_testing(
        [&](std::string_view step) { steps.emplace_back(step); });
    EXPECT_TRUE(start(dir / ".tarsk"));
    // Cleared before the stops are tried: the hook writes to the local steps and would otherwise
    // also record what after runs in this process.
    base::set_atomic_write_batch_hook_for_testing(nullptr);
  }
  ASSERT_THAT(steps,
              ::testing::ElementsAre("staged home-id", "staged home-id.seal", "staged master.key",
                                     "flushed", "renamed home-id", "renamed home-id.seal",
                                     "renamed master.key", "folder flushed"));
  struct Stop {
    std::string batch_step;
    // Stays -1 in batch stops, outside the 0 to 6 of the database stops, whose empty batch_step
    // equals none of the recorded names.
    int database_step = -1;
  };
  std::vector<Stop> stops;
  for (const auto& step : steps) stops.push_back({step});
  for (int step = 0; step <= 6; ++step) stops.push_back({"", step});
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.batch_step.empty() ? "database step " + std::to_string(stop.database_step)
                                         : stop.batch_step);
    tarsk::testing::TempDir dir;
    const fs::path home = dir / ".tarsk";
    fs::create_directories(home);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Both stops are set after the fork, so they exist in the child's memory alone. A start that
      // reaches neither ends with exit code 3 and fails the signal check below.
      base::set_atomic_write_batch_hook_for_testing([&](std::string_view step) {
        if (step == stop.batch_step) ::raise(SIGKILL);
      });
      stop_new_database_at_for_testing(stop.database_step);
      (void)start(home);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    if (fs::exists(home / "tarsk.db")) {
      EXPECT_EQ(fs::file_size(home / "master.key"), MasterKey::kSize);
    } else {
      for (const char* beside : {"tarsk.db-wal", "tarsk.db-shm", "tarsk.db-journal"})
        EXPECT_FALSE(fs::exists(home / beside)) << beside;
    }
    const std::optional<std::string> kept_id =
        fs::exists(home / kHomeIdFileName)
            ? std::optional<std::string>(
                  tarsk::testing::read_file(home / kHomeIdFileName).substr(0, 36))
            : std::nullopt;
    after(home, kept_id);
  }
}

}  // namespace tarsk::core::testing
