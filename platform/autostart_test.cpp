/*
 * Checks the entry's exact text, what enabling and disabling do to the disk, which program paths
 * are refused and how the configuration folder is chosen. The cases that write files give
 * Autostart explicit paths below a temporary folder, so the user's own entry is not touched. The
 * environment case sets its variables through scoped objects and only computes paths.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::platform {
namespace {

using tarsk::testing::read_file;
using tarsk::testing::ScopedEnv;

TEST(AutostartTest, ExecArgumentIsQuotedForTheDesktopEntryFormat) {
  // The expected values are raw literals, so they read as the file's bytes: `\\"` there is three
  // characters, a quote escaped once and its backslash then doubled. In the last case the argument
  // holds a real newline, the value a backslash and an `n`.
  static const struct {
    std::string argument;
    std::string value;  // as it stands in the file
  } cases[] = {
      {"/usr/bin/tarsk", R"("/usr/bin/tarsk")"},
      {"/opt/My Apps/tarsk", R"("/opt/My Apps/tarsk")"},
      {"/opt/a\"b/tarsk", R"("/opt/a\\"b/tarsk")"},
      {"/opt/$HOME/`id`/tarsk", R"("/opt/\\$HOME/\\`id\\`/tarsk")"},
      {"/opt/back\\slash/tarsk", R"("/opt/back\\\\slash/tarsk")"},
      {"/opt/100%/tarsk %u", R"("/opt/100%%/tarsk %%u")"},
      {"/opt/new\nline\ttab", R"("/opt/new\nline\ttab")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.argument), c.value) << c.argument;
}

TEST(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  testing::TempDir config;
  // Nothing here creates `autostart`, so the first is_enabled() runs with the parent folder
  // missing, and enable() has to make it.
  const auto entry = config / "autostart/tarsk.desktop";
  Autostart autostart(entry, "/opt/My Apps/tarsk");

  // Comparing with a plain bool also demands success, as a result that holds an error equals no
  // value.
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Tarsk\n"
            "Exec=\"/opt/My Apps/tarsk\"\n"
            "Terminal=false\n"
            "StartupNotify=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat info {};
  ASSERT_EQ(::stat(entry.c_str(), &info), 0);
  // `st_mode` carries the file type as well; the mask leaves the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Enabling again replaces the entry whole; no temporary file stays.
  ASSERT_TRUE(autostart.enable());
  // A temporary file left beside the entry would raise this count to 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);

  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(autostart.disable());  // already gone
}

TEST(AutostartTest, RefusesAProgramPathTheEntryCannotCarry) {
  testing::TempDir config;
  auto relative = Autostart(config / "autostart/tarsk.desktop", "bin/tarsk").enable();
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "the program path is not absolute: bin/tarsk");
  // The path is absolute, so it passes the first check and reaches the second. In UTF-8 the byte
  // E9 opens a three-byte sequence, and the `/` after it cannot continue one.
  auto latin1 = Autostart(config / "autostart/tarsk.desktop", "/opt/caf\xe9/tarsk").enable();
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error(), "the program path is not valid UTF-8");
  EXPECT_FALSE(std::filesystem::exists(config / "autostart/tarsk.desktop"));
}

TEST(AutostartTest, EntryPathFollowsTheXdgConfigFolder) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/config");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(autostart_entry_path(), std::filesystem::path("/xdg/config/autostart/tarsk.desktop"));
  }
  // Unset, empty and relative must all lead to the same fallback below HOME.
  const std::optional<std::string> ignored[] = {std::nullopt, "", "relative/cfg"};
  for (const auto& xdg_value : ignored) {
    ScopedEnv xdg("XDG_CONFIG_HOME", xdg_value);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(autostart_entry_path(),
              std::filesystem::path("/home/u/.config/autostart/tarsk.desktop"));
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_FALSE(autostart_entry_path());
}

TEST(AutostartTest, TheRunningProgramIsItsOwnExecutable) {
  auto program = current_program_path();
  ASSERT_TRUE(program) << program.error();
  EXPECT_TRUE(program->is_absolute());
  // This is the name of the test executable itself; renaming that target means changing this
  // string.
  EXPECT_EQ(program->filename(), "tarsk_platform_tests");
}

}  // namespace
}  // namespace tarsk::platform
