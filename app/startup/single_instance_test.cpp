/*
 * Checks the lock on real folders, the choice of a deep link from argument lists, and the JSON
 * form of a launch. The lock test needs no second process, since each acquire opens the file anew
 * and flock treats the openings as rivals.
 */
#include "app/startup/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/json/value.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

TEST(InstanceLockTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  testing::TempDir dir;
  // Neither level exists yet, so acquire has to create the parent as well.
  const auto home = dir.path() / "profile" / ".tarsk";
  InstanceLock::Outcome outcome{};
  auto first = InstanceLock::acquire(home, outcome);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(outcome, InstanceLock::Outcome::Acquired);
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = InstanceLock::acquire(home, outcome);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(outcome, InstanceLock::Outcome::HeldElsewhere);
  EXPECT_FALSE(second->held());

  // Move assignment closes the old descriptor, which frees the first folder for the third acquire.
  first = InstanceLock::acquire(dir.path() / "elsewhere", outcome);  // releases the first lock
  // The file names the holder alone, whatever a holder before it wrote.
  std::ofstream(home / "tarsk.lock") << "123456789012345678\n";
  auto third = InstanceLock::acquire(home, outcome);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(outcome, InstanceLock::Outcome::Acquired);
  std::ifstream in(home / "tarsk.lock");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The planted line has 19 bytes, more than a pid line on Linux, so equality also proves that the
  // tail was cut off.
  EXPECT_EQ(text, std::to_string(::getpid()) + "\n");
}

TEST(DeepLinkTest, OnlyASingleTarskLinkAfterTheProgramCounts) {
  // The upper-case row expects its spelling back unchanged, "tarsk:open" shows that slashes are
  // not needed, and "tarsky" that the whole scheme is compared, not a prefix.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> link;
  } cases[] = {
      {{"tarsk", "tarsk://import?x=1"}, "tarsk://import?x=1"},
      {{"tarsk", "TARSK://Open"}, "TARSK://Open"},
      {{"tarsk", "tarsk:open"}, "tarsk:open"},
      {{"tarsk"}, std::nullopt},
      {{"tarsk", "tarsk://a", "tarsk://b"}, std::nullopt},
      {{"tarsk", "https://example.com"}, std::nullopt},
      {{"tarsk", "tarsky://x"}, std::nullopt},
      {{"tarsk", "tarsk://with space"}, std::nullopt},
      {{"tarsk", "--flag"}, std::nullopt},
      {{"tarsk", "/home/me/file"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(deep_link_from_args(c.args), c.link) << c.args.back();
}

TEST(DeepLinkTest, LaunchRoundTripsThroughJson) {
  SecondLaunch launch{{"/usr/bin/tarsk", "tarsk://x"}, "/tmp"};
  auto back = second_launch_from_json(base::json::compact(second_launch_to_json(launch)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, launch.args);
  EXPECT_EQ(back->cwd, "/tmp");
  // Both texts are valid JSON, so it is the shape that is refused: a number among the arguments,
  // then an array in place of the object.
  EXPECT_FALSE(second_launch_from_json("{\"args\": [1]}").has_value());
  EXPECT_FALSE(second_launch_from_json("[]").has_value());
}

}  // namespace
}  // namespace tarsk::app
