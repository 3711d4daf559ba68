/*
 * Checks the rules that decide in which applications the selection toolbar may appear. The first
 * two tests run tables of cases through the matcher and then through the allow decision built on a
 * list of entries. The fixture tests write small files into a temporary directory and turn their
 * paths into id and name pairs, where ids come out in lower case and duplicates are dropped. Paths
 * that are no application must leave a log line instead of an entry.
 */
#include "app/selection_toolbar/app_filter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

using core::SelectionToolbarAppEntry;
using core::ToolbarAppFilterMode;

TEST(AppEntryMatches, IdCaseOnlyWithExeEndingAndNameIgnoringCase) {
  struct Case {
    SelectionToolbarAppEntry entry;
    std::string_view app;
    bool matches;
  };
  // Each row changes one thing against its neighbours: "XCLIP" fails against "xclip" as an id,
  // while "PROCESS:42" in the name column passes against "process:42", because names ignore case
  // and ids without the ending do not.
  const Case cases[] = {
      {{"Code.exe", "x"}, "code.exe", true},    // the application ends with ".exe"
      {{"code", "Code"}, "code.exe", false},    // neither id nor name
      {{"x", "CODE.EXE"}, "code.exe", true},    // by name
      {{"App.Exe", "y"}, "app.Exe", false},     // mixed ending counts as none
      {{"APP.EXE", "y"}, "app.exe", true},      // ".EXE" counts
      {{"  ", "code.exe"}, "code.exe", false},  // a blank id never matches
      {{" xclip ", ""}, "xclip", true},         // trimmed id, exact
      {{"XCLIP", ""}, "xclip", false},          // no ".exe": case matters for ids
      {{"process:42", ""}, "process:42", true}, {{"p", "PROCESS:42"}, "process:42", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_entry_matches(c.entry, c.app), c.matches) << c.entry.id << " / " << c.app;
  }
}

TEST(AppFilterAllows, ModesListsAndBlankSources) {
  core::SelectionToolbarSettings settings;
  struct Case {
    ToolbarAppFilterMode mode;
    bool with_entry;
    std::string_view source;
    bool allowed;
  };
  // A blank source is decided by the mode alone: the allowlist refuses it, since nothing can be
  // listed for it, while the blocklist and the off mode let it through. An empty allowlist refuses
  // "code" as well.
  const Case cases[] = {
      {ToolbarAppFilterMode::Off, true, "code", true},
      {ToolbarAppFilterMode::Allowlist, true, " code ", true},
      {ToolbarAppFilterMode::Allowlist, true, "xclip", false},
      {ToolbarAppFilterMode::Allowlist, false, "code", false},
      {ToolbarAppFilterMode::Blocklist, true, "code", false},
      {ToolbarAppFilterMode::Blocklist, false, "code", true},
      {ToolbarAppFilterMode::Off, true, " ", true},
      {ToolbarAppFilterMode::Blocklist, true, "", true},
      {ToolbarAppFilterMode::Allowlist, true, "  ", false},
  };
  for (const auto& c : cases) {
    settings.app_filter_mode = c.mode;
    // The settings object is shared by the rows, so the list must be emptied first or an entry
    // from an earlier row would still match.
    settings.app_filter.clear();
    if (c.with_entry) settings.app_filter.push_back({"code", "Code"});
    EXPECT_EQ(app_filter_allows(settings, c.source), c.allowed)
        << core::as_str(c.mode) << " '" << c.source << "' " << c.with_entry;
  }
}

class ResolveAppEntries : public ::testing::Test {
 protected:
  std::string file(const std::string& name, std::string_view body = "", bool executable = false) {
    auto path = dir_ / name;
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the body is on disk
    // before the permissions change or any reader opens the path.
    std::ofstream(path) << body;
    if (executable) {
      std::filesystem::permissions(path, std::filesystem::perms::owner_exec,
                                   std::filesystem::perm_options::add);
    }
    return path.string();
  }
  testing::TempDir dir_;
};

TEST_F(ResolveAppEntries, ExecutablesAndDesktopEntriesInFirstSeenOrder) {
  const auto code_exe = file("Tools/Code.EXE");
  const auto setup = file("Setup.EXE");
  const auto script = file("bin/MyTool", "#!/bin/sh\n", true);
  // The action group stands first on purpose: a parser that took the first Exec it met would yield
  // an extra "other" entry.
  const auto desktop = file("apps/Visual Studio Code.desktop",
                            "[Desktop Action new]\nExec=other\nName=Other\n"
                            "[Desktop Entry]\nName=VS Code\nExec=\"/opt/VS Code/CODE.EXE\" %F\n");
  const auto unnamed = file("apps/term.desktop", "[Desktop Entry]\nExec=xterm -e sh\n");
  // Six paths give four entries. The quoted CODE.EXE of the desktop entry and b/code.exe both
  // reduce to the id "code.exe", which the first path already took, so its name "Code" stays and
  // "VS Code" is lost. The padding around the first path must be trimmed, and term.desktop without
  // a Name falls back to its file stem.
  auto entries = resolve_app_entries(
      {"  " + code_exe + "\t", setup, script, desktop, unnamed, file("b/code.exe")});
  EXPECT_EQ(
      entries,
      (std::vector<ResolvedAppEntry>{
          {"code.exe", "Code"}, {"setup.exe", "Setup"}, {"mytool", "MyTool"}, {"xterm", "term"}}));
  EXPECT_EQ(base::json::compact(app_entries_json({{"code.exe", "Code"}})),
            R"([{"id":"code.exe","name":"Code","icon_data_url":null}])");
}

TEST_F(ResolveAppEntries, SkipsWhatIsNoApplicationAndLogsIt) {
  std::filesystem::create_directories(dir_ / "folder.exe");
  const std::vector<std::string> skipped = {
      file("unins000.exe"),
      file("Uninstall Foo.exe"),
      file("notes.txt"),
      file("plain-file"),  // no execute bit
      file("broken.desktop", "[Desktop Entry]\nName=No program\n"),
      (dir_ / "folder.exe").string(),
      (dir_ / "missing.exe").string(),
  };
  // Must exist before the paths are resolved, and at debug level, to see the lines counted below.
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  auto with_blanks = skipped;
  with_blanks.push_back("   ");
  with_blanks.push_back("");
  EXPECT_TRUE(resolve_app_entries(with_blanks).empty());
  auto lines = logs.starting_with("skipped unrecognised app path");
  // An assertion that stops the test, because the next line indexes into the result.
  ASSERT_EQ(lines.size(), skipped.size()) << "blank paths are skipped without a line";
  EXPECT_EQ(lines[0], "skipped unrecognised app path path=\"" + skipped[0] + "\"");
  // An uninstaller reached through a desktop entry is kept.
  const auto via_entry = file("u.desktop", "[Desktop Entry]\nExec=/opt/unins000.exe\n");
  EXPECT_EQ(resolve_app_entries({via_entry}),
            (std::vector<ResolvedAppEntry>{{"unins000.exe", "u"}}));
}

}  // namespace
}  // namespace tarsk::app
