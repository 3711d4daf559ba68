/*
 * Checks the naming rules as text in, text out, and the search for a free folder in a real
 * temporary directory. The name tests follow the path a name takes: sanitizing, joining with a
 * suffix, and the base text that feeds both. The folder test occupies each returned path before it
 * asks again, because the search only reports a path and would otherwise give the same one. The
 * base text depends on the process-wide time zone, so TZ and tzset go together.
 */
#include "core/repo/agent/agent_workspace.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(WorkspaceNameTest, SanitizeFollowsTheNameLimits) {
  // The control character input is joined from pieces because a hex escape takes in every hex
  // digit that follows: "\x1fb" would be one escape. U+0085 is two bytes in UTF-8, so the check
  // has to look at characters, not bytes.
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"my project", "my project"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a-b-c-d-e-f-g-h-i-j"},
      {"a--b", "a-b"},
      {"a/-:b", "a-b"},
      {std::string("a\x01\x1f") + "b\x7f" + "c\u0085d", "a-b-c-d"},
      {" .-name-. ", "name"},
      {"/:*..", "workspace"},
      {"", "workspace"},
      {"数据分析", "数据分析"},
      {repeat("a", 100), repeat("a", 80)},
      // 26 characters of 3 bytes fit in 80, the 27th does not.
      {repeat("中", 27), repeat("中", 26)},
      // The cut leaves a trailing dot, which goes as well.
      {repeat("a", 79) + ".b", repeat("a", 79)},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_workspace_name(c.input), c.expected) << c.input;
}

TEST(WorkspaceNameTest, ComposeCutsTheBaseToLeaveRoomForTheSuffix) {
  // The suffix and its "-" take 9 bytes, which leaves 80 - 9 = 71 for the base.
  EXPECT_EQ(compose_workspace_name(repeat("a", 100), "12345678"), repeat("a", 71) + "-12345678");
  EXPECT_EQ(compose_workspace_name("base", "x/y"), "base-x-y");
  EXPECT_EQ(compose_workspace_name("...", "tag"), "workspace-tag");
  // A suffix of 80 bytes leaves one byte of the base.
  EXPECT_EQ(compose_workspace_name("abc", repeat("s", 80)), "a-" + repeat("s", 80));
  // 71 bytes are left here too, but 23 characters take 69 and a 24th would need 72.
  EXPECT_EQ(compose_workspace_name(repeat("中", 30), "abcdefgh"), repeat("中", 23) + "-abcdefgh");
}

TEST(WorkspaceNameTest, StrategiesGiveTheBaseText) {
  testing::ScopedEnv tz("TZ", "UTC");
  // The C library takes over a changed TZ here; not every local time conversion rereads the
  // variable.
  tzset();
  AppSettings settings;
  settings.agent_workspace_name_strategy = "created_datetime";
  // 2024-03-05 07:08:09 UTC
  const std::int64_t created = 1709622489;
  EXPECT_EQ(workspace_base_text(settings, "id", created), "2024-03-05-07-08-09");
  settings.agent_workspace_datetime_format = "  YYYY/MM/DD HH:mm  ";
  EXPECT_EQ(workspace_base_text(settings, "id", created), "2024/03/05 07:08");
  // Filling the pattern keeps "/" and ":"; only sanitizing replaces them, and the inner space
  // survives it.
  EXPECT_EQ(sanitize_workspace_name(workspace_base_text(settings, "id", created)),
            "2024-03-05 07-08");
  settings.agent_workspace_datetime_format = "ss.mm.HH";
  EXPECT_EQ(workspace_base_text(settings, "id", created), "09.08.07");
  {
    testing::ScopedEnv shanghai("TZ", "Asia/Shanghai");
    tzset();
    settings.agent_workspace_datetime_format = std::nullopt;
    // Shanghai is 8 hours ahead of UTC, so 07 becomes 15.
    EXPECT_EQ(workspace_base_text(settings, "id", created), "2024-03-05-15-08-09");
  }
  tzset();

  settings.agent_workspace_name_strategy = "created_timestamp";
  EXPECT_EQ(workspace_base_text(settings, "id", -42), "-42");
  // The minus sign counts as a "-" at the start of the name and is trimmed.
  EXPECT_EQ(sanitize_workspace_name(workspace_base_text(settings, "id", -42)), "42");
  for (const char* strategy : {"uuid", "conversation_id", "UUID", ""}) {
    settings.agent_workspace_name_strategy = strategy;
    EXPECT_EQ(workspace_base_text(settings, "the-id", created), "the-id") << strategy;
  }
}

TEST(WorkspaceDirTest, CandidatesAreTriedInOrder) {
  tarsk::testing::TempDir root;
  AppSettings settings;
  settings.agent_workspace_name_strategy = "uuid";
  settings.agent_workspace_root = "  " + root.path().string() + "  ";
  const std::string id = "0123456789abcdef";

  auto first = create_agent_workspace_dir(settings, id, 0);
  EXPECT_EQ(first, root.path() / id);
  std::filesystem::create_directory(first);
  auto second = create_agent_workspace_dir(settings, id, 0);
  EXPECT_EQ(second, root.path() / (id + "-01234567"));
  // Any kind of entry takes a name, a dangling link included.
  std::filesystem::create_symlink(root.path() / "nowhere", second);
  EXPECT_EQ(create_agent_workspace_dir(settings, id, 0), root.path() / (id + "-01234567-2"));

  // An empty id is tagged "conv".
  std::filesystem::create_directory(root.path() / "workspace");
  // The empty id sanitizes to "workspace", which the line above has just taken, so the tagged name
  // is next.
  EXPECT_EQ(create_agent_workspace_dir(settings, "", 0), root.path() / "workspace-conv");
}

}  // namespace
}  // namespace tarsk::core
