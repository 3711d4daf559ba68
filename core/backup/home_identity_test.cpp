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

// A home keeps its id where it is moved to on its file system or reached
// through a link, whatever its path; a copy is another home: it takes a new
// id once, names the one it was copied from, and reads no former ids of the
// place file it copied. A new home's id and seal are staged with the batch.
// The former ids are those an earlier version's place file names, its own
// id among them when a renewal it cut short left it there.
TEST(HomeIdentityTest, AHomeKeepsItsIdWhereverItIsAndReadsAnEarlierVersionsFormerIds) {
  tarsk::testing::TempDir dir;
  const fs::path a = dir / "a" / ".tarsk";
  base::AtomicWriteBatch batch;
  const auto first = establish_home_identity(a, &batch);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(batch.commit());
  EXPECT_EQ(id_in(a), first->id);
  EXPECT_THAT(first->former_ids, IsEmpty());
  EXPECT_EQ(first->copied_from, std::nullopt);
  EXPECT_THAT(tarsk::testing::names_in(a),
              ElementsAre(std::string(kHomeIdFileName), std::string(kHomeSealFileName)));

  const fs::path moved = dir / "moved";
  fs::rename(dir / "a", moved);
  const fs::path link = dir / "link";
  fs::create_directory_symlink(moved, link);
  for (const fs::path& home : {moved / ".tarsk", link / ".tarsk"}) {
    SCOPED_TRACE(home.string());
    const auto again = establish_home_identity(home);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->copied_from, std::nullopt);
  }
  fs::remove(link);
  fs::rename(moved, dir / "a");

  // A copy, with an earlier version's place file: a new id, once.
  tarsk::testing::write_file(a / kHomePlaceFileName,
                             place(first->id, {"0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d"}));
  const fs::path b = dir / "b" / ".tarsk";
  fs::create_directories(b.parent_path());
  fs::copy(a, b, fs::copy_options::recursive);
  std::string copy_id;
  {
    tarsk::testing::LogCapture log;
    const auto copy = establish_home_identity(b);
    ASSERT_TRUE(copy);
    copy_id = copy->id;
    EXPECT_NE(copy_id, first->id);
    EXPECT_EQ(copy->copied_from, first->id);
    EXPECT_THAT(copy->former_ids, IsEmpty());
    EXPECT_EQ(id_in(b), copy_id);
    EXPECT_THAT(
        log.starting_with("This home is a copy"),
        ElementsAre("This home is a copy of the home " + first->id + ": it is the home " + copy_id +
                    " from now on, and keeps what that home wrote without "
                    "pruning it"));
  }
  const auto copy_again = establish_home_identity(b);
  ASSERT_TRUE(copy_again);
  EXPECT_EQ(copy_again->id, copy_id);
  EXPECT_EQ(copy_again->copied_from, std::nullopt);
  EXPECT_THAT(copy_again->former_ids, IsEmpty());
  EXPECT_EQ(establish_home_identity(a)->id, first->id);
  // The same when a start leaves the former ids to their first use: the
  // copy reads none, the original its earlier version's.
  for (const auto& [home, formers] : std::vector<std::pair<fs::path, std::vector<std::string>>>{
           {b, {}}, {a, {"0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d"}}}) {
    SCOPED_TRACE(home.string());
    const auto started =
        establish_home_identity(home, nullptr, {base::StaleTemporaries::left_to_caller, false});
    ASSERT_TRUE(started);
    EXPECT_THAT(started->former_ids, IsEmpty());
    set_this_home_former_ids_from(home, started->id);
    EXPECT_EQ(this_home_former_ids(), formers);
  }
  set_this_home_former_ids({});
  fs::remove(a / kHomePlaceFileName);

  // A renewal stopped between its seal and its id is finished; a seal that
  // does not parse, or an id file replaced, gets a seal of the id found.
  tarsk::testing::write_file(b / kHomeIdFileName, first->id + "\n");
  EXPECT_EQ(establish_home_identity(b)->id, copy_id);
  EXPECT_EQ(id_in(b), copy_id);
  tarsk::testing::write_file(b / kHomeSealFileName, "not a seal");
  EXPECT_EQ(establish_home_identity(b)->id, copy_id);
  const std::string other = new_uuid();
  tarsk::testing::write_file(b / kHomeIdFileName, other + "\n");
  EXPECT_EQ(establish_home_identity(b)->id, other);
  EXPECT_EQ(establish_home_identity(b)->id, other);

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

// The running home holds the id it started with: a file removed or changed
// behind its back is written again from it, never replaced by a new id.
TEST(HomeIdentityTest, TheRunningHomeWritesItsIdAgainWhenTheFileGoes) {
  tarsk::testing::TempDir dir;
  const fs::path home = dir / ".tarsk";
  const std::string id = establish_home_identity(home)->id;
  set_this_home_id(id);
  struct Reset {
    ~Reset() { set_this_home_id(std::nullopt); }
  } reset;
  for (const char* done : {"removed", "another id"}) {
    SCOPED_TRACE(done);
    if (std::string(done) == "removed") {
      fs::remove(home / kHomeIdFileName);
    } else {
      tarsk::testing::write_file(home / kHomeIdFileName, new_uuid() + "\n");
    }
    EXPECT_EQ(running_home_id(home), id);
    EXPECT_EQ(id_in(home), id);
    EXPECT_EQ(establish_home_identity(home)->id, id);
  }
}

}  // namespace
}  // namespace tarsk::core
