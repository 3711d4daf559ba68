/*
 * Checks the path rules, the in-memory rewrite and the file handling separately, from the smallest
 * piece up. The first two tests are tables of inputs and expected results, each failure labelled
 * by its case. The last one is a single sequence in a temporary home, where each step depends on
 * the files the previous step left behind.
 */
#include "core/repo/codex_session_visibility/workspace_roots.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/coding_cli_home.hpp"

namespace tarsk::core::codex {
namespace {

// Each row gives a text, its normalized form and its key. The drive root rows show the difference
// a verbatim prefix makes: "C:\" has the key "c:", while "\\?\C:\" keeps its backslash and has
// "c:\".
TEST(WorkspaceRootsTest, PathTexts) {
  const struct {
    const char* text;
    const char* normalized;
    const char* key;
  } cases[] = {
      {"  C:/work/app/ ", "C:/work/app", "c:\\work\\app"},
      {"\\\\?\\C:/work/app", "C:\\work\\app", "c:\\work\\app"},
      {"\\\\?\\UNC\\srv\\share/x", "\\\\srv\\share\\x", "\\\\srv\\share\\x"},
      {"C:\\", "C:", "c:"},
      {"\\\\?\\C:\\", "C:\\", "c:\\"},
      {"\\\\?\\C:\\work\\", "C:\\work\\", "c:\\work"},
      {"D:\\ÄRGER", "D:\\ÄRGER", "d:\\ärger"},
      {"  ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_windows_path(c.text), c.normalized) << c.text;
    EXPECT_EQ(codex_path_key(c.text), c.key) << c.text;
  }
  const std::vector<std::string> roots = {"C:\\Work\\App"};
  // Case, slash direction and the trailing slash all differ, yet the keys agree, so the root comes
  // back exactly as written.
  EXPECT_EQ(canonical_workspace_root("c:/work/app/", roots), "C:\\Work\\App");
  // No root matches, so the path is merely normalized: the trailing slash goes, the inner forward
  // slash stays.
  EXPECT_EQ(canonical_workspace_root("d:/x/", roots), "d:/x");
  // The empty text has no key and "c:\A\" repeats the key of "C:\a", which leaves the first and
  // the last.
  EXPECT_EQ(dedupe_by_path_key({"C:\\a", "", "c:\\A\\", "b"}),
            (std::vector<std::string>{"C:\\a", "b"}));
  // Id "1" is listed second but comes first in the map, so its spelling is the one kept.
  EXPECT_EQ(distinct_session_cwds({{"2", "C:\\a"}, {"1", "c:/A"}}),
            std::vector<std::string>{"c:/A"});
}

// The expected texts are compact dumps, so they pin the order of members as well as their values.
// Members that the rewrite adds appear after those already there.
TEST(WorkspaceRootsTest, UpdateRespellsMergesAndReorders) {
  const struct {
    const char* name;
    const char* before;
    std::vector<std::string> roots;
    const char* after;
    // The number of changed positions in the saved list alone. The labels case expects 0 although
    // its keys are respelled, and the drive root case shows that the root "C:" does not match
    // "\\?\C:\".
    std::uint64_t changes;
  } cases[] = {
      {"respelled like the session",
       R"({"electron-saved-workspace-roots": ["c:/Work/App/"], "other": 1})",
       {"C:\\Work\\App"},
       R"({"electron-saved-workspace-roots":["C:\\Work\\App"],"other":1,"project-order":["C:\\Work\\App"]})",
       1},
      {"active roots merge into the saved list",
       R"({"electron-saved-workspace-roots": ["D:\\x"], "project-order": [], "active-workspace-roots": ["D:\\y"]})",
       {},
       R"({"electron-saved-workspace-roots":["D:\\x","D:\\y"],"project-order":["D:\\x","D:\\y"],"active-workspace-roots":["D:\\y"]})",
       1},
      {"same key twice",
       R"({"electron-saved-workspace-roots": ["C:\\a", "c:\\A\\"]})",
       {},
       R"({"electron-saved-workspace-roots":["C:\\a"],"project-order":["C:\\a"]})",
       1},
      {"one active text stays one text",
       R"({"active-workspace-roots": "C:/proj/"})",
       {},
       R"({"active-workspace-roots":"C:/proj","electron-saved-workspace-roots":["C:/proj"],"project-order":["C:/proj"]})",
       1},
      {"labels merge: first place, last value",
       R"({"electron-workspace-root-labels": {"c:/a": "A", "z": "Z", "C:\\a": "B"}, "open-in-target-preferences": {"perPath": {"c:/a/": 1}}})",
       {"C:\\a"},
       R"({"electron-workspace-root-labels":{"C:\\a":"B","z":"Z"},"open-in-target-preferences":{"perPath":{"C:\\a":1}},"electron-saved-workspace-roots":[],"project-order":[]})",
       0},
      {"a drive root keeps its own key",
       R"({"electron-saved-workspace-roots": ["\\\\?\\C:\\"]})",
       {"C:"},
       R"({"electron-saved-workspace-roots":["C:\\"],"project-order":["C:\\"]})",
       1},
      {"not an object", R"([1])", {"C:\\a"}, R"([1])", 0},
  };
  for (const auto& c : cases) {
    Json document = Json::parse(c.before);
    // Run before the dump below, since it changes the document in place.
    EXPECT_EQ(update_codex_workspace_roots(document, c.roots), c.changes) << c.name;
    EXPECT_EQ(document.dump(), c.after) << c.name;
  }
}

// Walks through no file, a first update, a repeated update, a missing backup, an undo and two
// unreadable contents.
TEST(WorkspaceRootsTest, StateFileAndItsCopy) {
  testing::CodingCliHome home;
  const std::filesystem::path codex = home / ".codex";
  const std::map<std::string, std::string> cwds = {{"s1", "C:\\Work\\App"}};
  bool wrote = false;
  // Without a state file both calls succeed with 0, and the flag stays false because no write was
  // begun.
  EXPECT_EQ(*workspace_roots_needing_update(codex, cwds), 0u);
  EXPECT_EQ(*update_codex_global_state_file(codex, cwds, wrote), 0u);
  EXPECT_FALSE(wrote);

  // A mode other than the 0600 fallback, so the later check can tell that the bits were carried
  // over.
  home.write(".codex/.codex-global-state.json",
             R"({"electron-saved-workspace-roots":["c:/Work/App/"]})", 0640);
  EXPECT_EQ(*workspace_roots_needing_update(codex, cwds), 1u);
  // Must be taken before the update. No backup exists yet, and the copy records that absence,
  // which is why the undo further down removes the file.
  const GlobalStateCopy before = *copy_codex_global_state(codex);
  EXPECT_EQ(*update_codex_global_state_file(codex, cwds, wrote), 1u);
  EXPECT_TRUE(wrote);
  // The project order was not in the input; it is filled from the new saved list.
  const std::string expected =
      "{\n  \"electron-saved-workspace-roots\": [\n    \"C:\\\\Work\\\\App\"\n  ],\n  "
      "\"project-order\": [\n"
      "    \"C:\\\\Work\\\\App\"\n  ]\n}\n";
  EXPECT_EQ(home.read(".codex/.codex-global-state.json"), expected);
  EXPECT_EQ(home.read(".codex/.codex-global-state.json.bak"), expected);
  EXPECT_EQ(home.mode(".codex/.codex-global-state.json"), 0640u);
  // A second look finds nothing to do, so the update is stable on its own output.
  EXPECT_EQ(*workspace_roots_needing_update(codex, cwds), 0u);

  // Nothing to change and the copy there: no write. Without the copy both
  // are written though nothing changed.
  wrote = false;
  EXPECT_EQ(*update_codex_global_state_file(codex, cwds, wrote), 0u);
  EXPECT_FALSE(wrote);
  std::filesystem::remove(codex / ".codex-global-state.json.bak");
  // Returns 0 changes yet sets the flag, so the count alone does not tell whether files were
  // written.
  EXPECT_EQ(*update_codex_global_state_file(codex, cwds, wrote), 0u);
  EXPECT_TRUE(wrote);
  EXPECT_EQ(home.read(".codex/.codex-global-state.json.bak"), expected);

  // Restores the original text without the indentation and removes the backup that the update had
  // created.
  restore_codex_global_state(codex, before);
  EXPECT_EQ(home.read(".codex/.codex-global-state.json"),
            R"({"electron-saved-workspace-roots":["c:/Work/App/"]})");
  EXPECT_FALSE(home.exists(".codex/.codex-global-state.json.bak"));

  home.write(".codex/.codex-global-state.json", "{,}");
  // rfind from position 0 finds the text only at the very start, so this checks the prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(workspace_roots_needing_update(codex, cwds)
                .error()
                .display()
                .rfind("Gateway error: Failed to process Codex JSON metadata: ", 0),
            0u);
  // The byte 0xff cannot occur in UTF-8, so this fails in the reader, before any JSON is parsed.
  home.write(".codex/.codex-global-state.json", "\xff");
  EXPECT_EQ(copy_codex_global_state(codex).error().display(),
            "IO error: stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace tarsk::core::codex
