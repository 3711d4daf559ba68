/*
 * Checks the rewriting of paths to placeholders and back, first with fixed folders and then with
 * folders looked up at the time of the call. The fixed cases are tables of input and expected
 * text, run with the path style passed in, so Windows and Linux rules are both tested on either
 * platform. The last test installs a fake folder lookup over a temporary folder and calls the
 * overloads that take no folders.
 */
#include "core/path_vars.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/storage_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using ::testing::ElementsAre;
using testing::query_column;
using testing::query_value;

// One row of a table; where both texts are equal, the path must come back unchanged.
struct Case {
  const char* input;
  const char* expected;
};

// In both sets the documents root lies inside the profile, so the tables also check that the more
// specific folder wins over {{HOME}}.
const PathFolders kWindows{"C:\\Users\\Ann", "C:\\Users\\Ann\\Documents\\tarsk"};
const PathFolders kLinux{"/home/ann", "/home/ann/Documents/tarsk"};

TEST(PathVarsTest, WindowsStyle) {
  // Only the folder loses its trailing separators, not the path, so "C:\Users\Ann\" becomes
  // "{{HOME}}/" rather than "{{HOME}}". The "AnnB" and lower-case rows must not match, since a
  // name has to end where the folder ends and case counts.
  static const Case portable[] = {
      {"C:\\Users\\Ann\\.tarsk\\backups", "{{TARSK_HOME}}/backups"},
      {"C:\\Users\\Ann\\Documents\\tarsk\\backups", "{{DOCUMENTS}}/backups"},
      {"C:\\Users\\Ann\\certs\\a.pem", "{{HOME}}/certs/a.pem"},
      {"D:\\data\\x", "D:\\data\\x"},
      {"C:\\Users\\Ann", "{{HOME}}"},
      {"C:\\Users\\Ann\\", "{{HOME}}/"},
      {"C:/Users/Ann/x", "{{HOME}}/x"},
      {"C:\\Users\\AnnB\\x", "C:\\Users\\AnnB\\x"},
      {"c:\\users\\ann\\x", "c:\\users\\ann\\x"},
      {"", ""},
  };
  for (const auto& c : portable) {
    EXPECT_EQ(make_portable_path(c.input, kWindows, PathStyle::Windows), c.expected) << c.input;
  }
  // A placeholder counts only in its exact case and at the very start of the text.
  static const Case expanded[] = {
      {"{{DOCUMENTS}}/backups", "C:\\Users\\Ann\\Documents\\tarsk\\backups"},
      {"{{TARSK_HOME}}/backups/a.zip", "C:\\Users\\Ann\\.tarsk\\backups\\a.zip"},
      {"{{HOME}}", "C:\\Users\\Ann"},
      {"{{HOME}}/x", "C:\\Users\\Ann\\x"},
      {"{{home}}/x", "{{home}}/x"},
      {"x/{{HOME}}", "x/{{HOME}}"},
      {"", ""},
  };
  for (const auto& c : expanded) {
    EXPECT_EQ(expand_path_vars(c.input, kWindows, PathStyle::Windows), c.expected) << c.input;
  }
}

TEST(PathVarsTest, LinuxStyleKeepsBackslashesAsNameCharacters) {
  // The row that begins with a backslash is one relative name in this style, so it matches no
  // folder, while backslashes further on pass through untouched.
  static const Case portable[] = {
      {"/home/ann/.tarsk/backups", "{{TARSK_HOME}}/backups"},
      {"/home/ann/Documents/tarsk/backups", "{{DOCUMENTS}}/backups"},
      {"/home/ann/Documents/tarsk", "{{DOCUMENTS}}"},
      {"/home/ann/certs/a.pem", "{{HOME}}/certs/a.pem"},
      {"/home/ann", "{{HOME}}"},
      {"/home/ann/", "{{HOME}}/"},
      {"/home/ann2/x", "/home/ann2/x"},
      {"/home/annex", "/home/annex"},
      {"/srv/backups", "/srv/backups"},
      {"/home/ann/dir\\with\\backslashes", "{{HOME}}/dir\\with\\backslashes"},
      {"\\home\\ann\\x", "\\home\\ann\\x"},
      {"home/ann/x", "home/ann/x"},
      {"", ""},
  };
  for (const auto& c : portable) {
    EXPECT_EQ(make_portable_path(c.input, kLinux, PathStyle::Posix), c.expected) << c.input;
  }
  // The rest is appended as it stands, so "{{HOME}}x" gives "/home/annx"; "{{HOME}" lacks its last
  // brace and is no placeholder.
  static const Case expanded[] = {
      {"{{TARSK_HOME}}/backups", "/home/ann/.tarsk/backups"},
      {"{{DOCUMENTS}}", "/home/ann/Documents/tarsk"},
      {"{{DOCUMENTS}}/a/b.zip", "/home/ann/Documents/tarsk/a/b.zip"},
      {"{{HOME}}", "/home/ann"},
      {"{{HOME}}/dir\\name", "/home/ann/dir\\name"},
      {"{{HOME}}x", "/home/annx"},
      {"{{HOME}", "{{HOME}"},
      {"/abs/{{HOME}}", "/abs/{{HOME}}"},
  };
  for (const auto& c : expanded) {
    EXPECT_EQ(expand_path_vars(c.input, kLinux, PathStyle::Posix), c.expected) << c.input;
  }
}

// A profile of "/" is stripped to nothing and so never yields {{HOME}}, but the data folder and
// documents root beneath it are longer than the root and still match.
TEST(PathVarsTest, RootProfileDoesNotClaimEveryPath) {
  const PathFolders root{"/", "/Documents/tarsk"};
  static const Case portable[] = {
      {"/etc/ssl/cert.pem", "/etc/ssl/cert.pem"},
      {"/", "/"},
      {"/.tarsk/backups", "{{TARSK_HOME}}/backups"},
      {"/Documents/tarsk/x", "{{DOCUMENTS}}/x"},
  };
  for (const auto& c : portable) {
    EXPECT_EQ(make_portable_path(c.input, root, PathStyle::Posix), c.expected) << c.input;
  }
  EXPECT_EQ(expand_path_vars("{{TARSK_HOME}}/backups", root, PathStyle::Posix), "/.tarsk/backups");
  EXPECT_EQ(replace_path_prefix("/x", "///", "{{HOME}}", PathStyle::Posix), std::nullopt);
  EXPECT_EQ(replace_path_prefix("/x", "", "{{HOME}}", PathStyle::Posix), std::nullopt);
  // A drive root behaves differently from "/": "C:\" is stripped to "C:", which is not empty, so
  // it does take in the paths of its drive.
  EXPECT_EQ(replace_path_prefix("C:\\x", "C:\\", "{{HOME}}", PathStyle::Windows), "{{HOME}}/x");
}

// A known documents root does not help without a profile: both directions return before they look
// at it. No style is passed here, and the expected texts hold under either one.
TEST(PathVarsTest, UnknownProfileChangesNothing) {
  const PathFolders unknown{std::nullopt, "/home/ann/Documents/tarsk"};
  EXPECT_EQ(make_portable_path("/home/ann/Documents/tarsk/x", unknown),
            "/home/ann/Documents/tarsk/x");
  EXPECT_EQ(expand_path_vars("{{DOCUMENTS}}/x", unknown), "{{DOCUMENTS}}/x");
  // Without a documents root only {{DOCUMENTS}} stays as it is.
  const PathFolders no_documents{"/home/ann", std::nullopt};
  EXPECT_EQ(expand_path_vars("{{DOCUMENTS}}/x", no_documents), "{{DOCUMENTS}}/x");
  // With no documents root to try, the path falls through to the profile and becomes a {{HOME}}
  // path.
  EXPECT_EQ(make_portable_path("/home/ann/Documents/tarsk/x", no_documents),
            "{{HOME}}/Documents/tarsk/x");
}

// A known-folder lookup over a temporary profile folder.
class FakeKnownFolders : public KnownFolders {
 public:
  explicit FakeKnownFolders(std::filesystem::path home) : home_(std::move(home)) {}
  std::optional<std::filesystem::path> profile_dir() const override { return home_; }
  std::optional<std::filesystem::path> documents_dir() const override {
    return home_ / "Documents";
  }

 private:
  std::filesystem::path home_;
};

// Points the folder lookup at a temporary folder for the length of each test. The lookup and the
// override are set through free functions, not held by the fixture, so TearDown has to clear both
// or a later test would start with them.
class PathVarsWithFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_known_folders_for_testing(std::make_shared<FakeKnownFolders>(home_.path()));
  }
  void TearDown() override {
    set_documents_root_override(std::nullopt);
    set_known_folders_for_testing(nullptr);
  }
  std::string home() const { return home_.path().string(); }
  testing::TempDir home_;
};

// The folders are read again at each call, so a changed documents root takes effect at once in
// both directions.
TEST_F(PathVarsWithFoldersTest, FollowsTheDocumentsRootOfTheMoment) {
  EXPECT_EQ(make_portable_path(home() + "/Documents/tarsk/backups"), "{{DOCUMENTS}}/backups");
  EXPECT_EQ(expand_path_vars("{{DOCUMENTS}}/backups"), home() + "/Documents/tarsk/backups");
  EXPECT_EQ(expand_path_vars("{{TARSK_HOME}}/k.pem"), home() + "/.tarsk/k.pem");

  // The override is the root itself: "{{DOCUMENTS}}/backups" now leads to "moved/backups", with no
  // "tarsk" folder between.
  set_documents_root_override(home_.path() / "moved");
  EXPECT_EQ(expand_path_vars("{{DOCUMENTS}}/backups"), home() + "/moved/backups");
  EXPECT_EQ(make_portable_path(home() + "/moved/a"), "{{DOCUMENTS}}/a");
  // The former root is now an ordinary folder of the profile.
  EXPECT_EQ(make_portable_path(home() + "/Documents/tarsk/a"), "{{HOME}}/Documents/tarsk/a");
}

}  // namespace
}  // namespace tarsk::core
