#include "core/backup/home_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string id_in(const fs::path& home) {
  return std::string(tarsk::testing::read_file(home / kHomeIdFileName).substr(0, 36));
}

// `cp -a` of a home.
void copy_home(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// A home keeps its id where it is, takes its place when it has none yet
// (an earlier version's), and gets a new one, the old kept as former, once
// copied, moved or carried to another machine; the original keeps its own.
TEST(HomeIdentityTest, ACopiedOrMovedHomeGetsANewIdAndKeepsTheOldAsFormer) {
  tarsk::testing::TempDir dir;
  const fs::path a = dir / "a" / ".tarsk";
  const auto first = establish_home_identity(a);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_FALSE(first->renewed);
  EXPECT_THAT(first->former_ids, IsEmpty());
  const auto again = establish_home_identity(a);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_FALSE(again->renewed);

  // An earlier version's home: its id, no place file yet.
  const fs::path old = dir / "old" / ".tarsk";
  tarsk::testing::write_file(old / kHomeIdFileName, first->id + "\n");
  const auto taken = establish_home_identity(old);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, first->id);
  EXPECT_FALSE(taken->renewed);
  EXPECT_TRUE(fs::exists(old / kHomePlaceFileName));

  // Copied: the copy is renewed, again and again the same, the original not.
  const fs::path b = dir / "b" / ".tarsk";
  copy_home(a, b);
  const auto copied = establish_home_identity(b);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(copied->renewed);
  EXPECT_NE(copied->id, first->id);
  EXPECT_THAT(copied->former_ids, ElementsAre(first->id));
  EXPECT_EQ(id_in(b), copied->id);
  const auto copied_again = establish_home_identity(b);
  ASSERT_TRUE(copied_again);
  EXPECT_EQ(copied_again->id, copied->id);
  EXPECT_FALSE(copied_again->renewed);
  EXPECT_EQ(establish_home_identity(a)->id, first->id);

  // The same path on another machine: renewed, the former ids kept in order.
  std::string place = tarsk::testing::read_file(b / kHomePlaceFileName);
  const auto machine = place.find("machine ");
  place.replace(machine, place.find('\n', machine) - machine, "machine another-machine");
  tarsk::testing::write_file(b / kHomePlaceFileName, place);
  const auto carried = establish_home_identity(b);
  ASSERT_TRUE(carried);
  EXPECT_TRUE(carried->renewed);
  EXPECT_THAT(carried->former_ids, ElementsAre(first->id, copied->id));
}

// The renewal of a copied home killed after each of its writes, and before
// them: the next start finishes it, with a new id that stays and the copied
// one as former, never the original's id again.
TEST(HomeIdentityTest, ARenewalKilledAtEachStepIsFinishedAtTheNextStart) {
  for (int step = 0; step <= 2; ++step) {
    SCOPED_TRACE(step);
    tarsk::testing::TempDir dir;
    const fs::path a = dir / "a" / ".tarsk";
    const std::string original = establish_home_identity(a)->id;
    const fs::path b = dir / "b" / ".tarsk";
    copy_home(a, b);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      set_home_identity_step_hook_for_testing([step](int done) {
        if (done >= step) ::raise(SIGKILL);
      });
      if (step == 0) ::raise(SIGKILL);
      (void)establish_home_identity(b);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto next = establish_home_identity(b);
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_NE(next->id, original);
    EXPECT_THAT(next->former_ids, ElementsAre(original));
    EXPECT_EQ(id_in(b), next->id);
    EXPECT_EQ(establish_home_identity(b)->id, next->id);
  }
}

}  // namespace
}  // namespace tarsk::core
