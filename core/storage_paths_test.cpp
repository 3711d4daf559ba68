/*
 * Checks the parsing of user-dirs.dirs, the environment lookup and the documents root built on
 * them, without using the real profile. The lookup tests feed EnvironmentKnownFolders a map in
 * place of the process environment and put the files it reads in a temporary folder. The root
 * tests share a fixture, because the lookup and the override are process-wide and must be put back
 * after each test.
 */
#include "core/storage_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using tarsk::testing::write_file;

using Env = std::map<std::string, std::string>;

// The closure owns its map, so the lookup stays usable after this function returns and sees no
// variable that the test did not list.
EnvironmentKnownFolders lookup_over(Env env) {
  return EnvironmentKnownFolders(
      [env = std::move(env)](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      });
}

// The paths are compared component by component, so /home/ann/ would not pass for /home/ann; the
// rows for "$HOME/" and "$HOME" rely on that. In the row with escapes, a\"b\\c between the quotes
// becomes a"b\c. The /kept row shows that a malformed later line does not undo an earlier good
// one.
TEST(XdgDocumentsTest, ReadsTheDocumentsLine) {
  static const struct {
    const char* text;
    const char* expected;  // nullptr: none
  } cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "/home/ann/Docs"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOCUMENTS_DIR = \"$HOME/Mes "
       "documents\"\n",
       "/home/ann/Mes documents"},
      {"XDG_DOCUMENTS_DIR=\"/data/docs\"", "/data/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "/home/ann"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\r\n", "/home/ann"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\\\"b\\\\c\"\n", "/home/ann/a\"b\\c"},
      {"XDG_DOCUMENTS_DIR=\"/first\"\nXDG_DOCUMENTS_DIR=\"/second\"\n", "/second"},
      {"XDG_DOCUMENTS_DIR=\"/kept\"\nXDG_DOCUMENTS_DIR=\"relative\"\n", "/kept"},
      {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", nullptr},
      {"XDG_DOCUMENTS_DIR=\"/unterminated\n", nullptr},
      {"#XDG_DOCUMENTS_DIR=\"/commented\"\n", nullptr},
      {"XDG_DOCUMENTS_DIRX=\"/other\"\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto found = parse_xdg_documents_dir(c.text, "/home/ann");
    if (c.expected) {
      EXPECT_EQ(found, std::filesystem::path(c.expected)) << c.text;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.text;
    }
  }
}

TEST(KnownFoldersTest, EnvironmentLookup) {
  testing::TempDir home;
  auto plain = lookup_over({{"HOME", home.path().string()}});
  EXPECT_EQ(plain.profile_dir(), home.path());
  EXPECT_EQ(plain.documents_dir(), home.path() / "Documents");

  write_file(home.path() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  // The same object gives a new answer, since the file is read on each call and not remembered.
  EXPECT_EQ(plain.documents_dir(), home.path() / "Dokumente");

  // XDG_CONFIG_HOME wins when absolute; a relative value is ignored.
  write_file(home.path() / "cfg" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
  auto with_config = lookup_over(
      {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home.path() / "cfg").string()}});
  // The file under .config still names Dokumente, so this result can only come from the folder in
  // XDG_CONFIG_HOME.
  EXPECT_EQ(with_config.documents_dir(), std::filesystem::path("/srv/docs"));
  auto relative_config = lookup_over({{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", "cfg"}});
  EXPECT_EQ(relative_config.documents_dir(), home.path() / "Dokumente");

  // A config folder without the file: the plain default.
  auto empty_config = lookup_over(
      {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home.path() / "none").string()}});
  // The file under .config exists here as well and must not be consulted.
  EXPECT_EQ(empty_config.documents_dir(), home.path() / "Documents");

  for (const Env& env : {Env{}, Env{{"HOME", ""}}}) {
    auto unknown = lookup_over(env);
    EXPECT_EQ(unknown.profile_dir(), std::nullopt);
    EXPECT_EQ(unknown.documents_dir(), std::nullopt);
  }
}

// SetUp installs a lookup whose HOME is a temporary folder. TearDown clears the override and the
// lookup, which would otherwise reach the next test in the process; `home_` is destroyed only
// after that.
class DocumentsRootTest : public ::testing::Test {
 protected:
  void use_env(Env env) {
    set_known_folders_for_testing(
        std::make_shared<EnvironmentKnownFolders>(lookup_over(std::move(env))));
  }
  void SetUp() override { use_env({{"HOME", home_.path().string()}}); }
  void TearDown() override {
    set_documents_root_override(std::nullopt);
    set_known_folders_for_testing(nullptr);
  }
  testing::TempDir home_;
};

TEST_F(DocumentsRootTest, DefaultOverrideAndReset) {
  EXPECT_EQ(tarsk_home_dir(), home_.path() / ".tarsk");
  EXPECT_EQ(default_documents_dir(), home_.path() / "Documents" / "tarsk");
  EXPECT_EQ(documents_root(), home_.path() / "Documents" / "tarsk");

  set_documents_root_override(home_.path() / "elsewhere");
  EXPECT_EQ(documents_root(), home_.path() / "elsewhere");
  // The override changes documents_root() alone. It is also used as given, with no "tarsk" added
  // to it.
  EXPECT_EQ(default_documents_dir(), home_.path() / "Documents" / "tarsk");

  set_documents_root_override(std::nullopt);
  EXPECT_EQ(documents_root(), home_.path() / "Documents" / "tarsk");
}

TEST_F(DocumentsRootTest, UnknownDocumentsFolderFails) {
  use_env({});
  // With no override set, both take the same way through the lookup and must fail with the same
  // message.
  for (auto result : {default_documents_dir(), documents_root()}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Could not determine Documents directory");
  }
  EXPECT_FALSE(ensure_documents_dirs().has_value());
  // An override does not need the lookup.
  set_documents_root_override(home_.path() / "custom");
  EXPECT_EQ(documents_root(), home_.path() / "custom");
  // The data folder hangs on the profile, so the override does not make it known.
  EXPECT_EQ(tarsk_home_dir(), std::nullopt);
}

TEST_F(DocumentsRootTest, EnsureCreatesTheBucketsUnderTheCurrentRoot) {
  ASSERT_TRUE(ensure_documents_dirs().has_value());
  ASSERT_TRUE(ensure_documents_dirs().has_value());  // existing folders are fine
  for (const char* bucket : {"images", "files", "backups"}) {
    EXPECT_TRUE(std::filesystem::is_directory(home_.path() / "Documents" / "tarsk" / bucket))
        << bucket;
  }

  // Neither "moved" nor "root" exists yet, so the missing parents have to be created along with
  // the buckets.
  set_documents_root_override(home_.path() / "moved" / "root");
  ASSERT_TRUE(ensure_documents_dirs().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(home_.path() / "moved" / "root" / "backups"));

  // A file where the root should be: the file-system error comes back.
  write_file(home_.path() / "blocked", "x");
  // "blocked" is a regular file, so no folder can be created beneath it.
  set_documents_root_override(home_.path() / "blocked");
  auto blocked = ensure_documents_dirs();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), CoreError::Kind::Io);
}

TEST_F(DocumentsRootTest, ReadersSeeWholeValuesWhileTheOverrideChanges) {
  // The two values differ in length and in every character, so a mixture of them would equal
  // neither.
  const std::filesystem::path a = std::string(200, 'a');
  const std::filesystem::path b = std::string(300, 'b');
  set_documents_root_override(a);
  // The jthread destructor requests the stop and joins, also when a failed ASSERT leaves the test
  // early. The writer is declared after `a` and `b`, so it has ended before they are destroyed and
  // before TearDown resets the override.
  std::jthread writer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      set_documents_root_override(a);
      set_documents_root_override(b);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    auto root = documents_root_override();
    ASSERT_TRUE(root == a || root == b);
  }
}

}  // namespace
}  // namespace tarsk::core
