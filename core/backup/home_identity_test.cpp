#include "core/backup/home_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/atomic_file.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string id_in(const fs::path& home) {
  return std::string(tarsk::testing::read_file(home / kHomeIdFileName).substr(0, 36));
}

// An earlier version's place file.
std::string place(const std::string& id, const std::vector<std::string>& formers) {
  std::string text = "id " + id + "\npath /home/me/.tarsk\nmachine 0123abcd\n";
  for (const std::string& former : formers) text += "former " + former + "\n";
  return text;
}

// A home keeps its id wherever it is: copied, moved, or reached through a
// link, it is the same id, and no file records where it is; a new home's
// id is staged with the batch. The former ids are those an earlier
// version's place file names, its own id among them when a renewal it cut
// short left it there.
TEST(HomeIdentityTest, AHomeKeepsItsIdWhereverItIsAndReadsAnEarlierVersionsFormerIds) {
  tarsk::testing::TempDir dir;
  const fs::path a = dir / "a" / ".tarsk";
  base::AtomicWriteBatch batch;
  const auto first = establish_home_identity(a, &batch);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(batch.commit());
  EXPECT_EQ(id_in(a), first->id);
  EXPECT_THAT(first->former_ids, IsEmpty());

  const fs::path b = dir / "b" / ".tarsk";
  fs::create_directories(b.parent_path());
  fs::copy(a, b, fs::copy_options::recursive);
  const fs::path link = dir / "link";
  fs::create_directory_symlink(dir / "a", link);
  for (const fs::path& home : {a, b, link / ".tarsk"}) {
    SCOPED_TRACE(home.string());
    const auto again = establish_home_identity(home);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    EXPECT_THAT(again->former_ids, IsEmpty());
  }
  EXPECT_THAT(tarsk::testing::names_in(a), ElementsAre(std::string(kHomeIdFileName)));

  const std::string f1 = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string f2 = "99999999-8888-4777-8666-555555555555";
  static const struct {
    const char* label;
    std::string text;
    std::vector<std::string> formers;
  } cases[] = {
      {"renewed twice", place(first->id, {f1, f2}), {f1, f2}},
      {"a renewal cut short", place(f2, {f1, first->id}), {f1, f2}},
      {"twice the same, and not an id", place(first->id, {f1, f1, "x"}), {f1}},
      {"not a place file", "former " + f1 + "\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tarsk::testing::write_file(a / kHomePlaceFileName, c.text);
    const auto read = establish_home_identity(a);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, first->id);
    EXPECT_EQ(read->former_ids, c.formers);
    EXPECT_EQ(tarsk::testing::read_file(a / kHomePlaceFileName), c.text);
  }
}

// A place file an earlier version grew over a long life (one former line
// per renewal: a renewal at each start of a home whose machine id changes
// at each boot), past what is read, or one that cannot be read: a warning,
// and the start goes on with the home's id, never a failed start.
TEST(HomeIdentityTest, APlaceFileOverItsBoundWarnsAndNeverFailsAStart) {
  tarsk::testing::TempDir dir;
  const fs::path home = dir / ".tarsk";
  const std::string id = establish_home_identity(home)->id;
  std::vector<std::string> formers;
  for (int start = 0; start < 1600; ++start) formers.push_back(new_uuid());
  const std::string long_life = place(id, formers);
  ASSERT_GT(long_life.size(), kMaxHomePlaceBytes);
  tarsk::testing::write_file(home / kHomePlaceFileName, long_life);
  const std::string file = (home / kHomePlaceFileName).string();
  {
    tarsk::testing::LogCapture log;
    const auto started = establish_home_identity(home);
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->id, id);
    EXPECT_THAT(started->former_ids, IsEmpty());
    EXPECT_THAT(log.starting_with("The home's place in "),
                ElementsAre("The home's place in " + file + " is too long; it is passed over"));
  }
  fs::remove(file);
  fs::create_directory(file);
  {
    tarsk::testing::LogCapture log;
    const auto started = establish_home_identity(home);
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->id, id);
    EXPECT_THAT(log.starting_with("The home's place in "),
                ElementsAre("The home's place in " + file + " is unreadable; it is passed over"));
  }
}

}  // namespace
}  // namespace tarsk::core
