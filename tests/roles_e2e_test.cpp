// Roles in the real program: created, read, listed, edited field by field
// and deleted through the bridge, bound to knowledge bases and memory
// notebooks made by their own commands, and the argument errors the
// interface sees.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e_support/program_fixture.hpp"

namespace tarsk {
namespace {

using nlohmann::ordered_json;

class RolesE2eTest : public testing::ProgramTest {
 protected:
  // The program starts anew for each test, and both tests rely on beginning with no roles.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

  // Input that create_role accepts as it stands. Keys in extra replace the defaults or are added,
  // so a case spells out only what it changes: passing a blank name gives the same input with
  // "Writer" replaced.
  static ordered_json minimal(ordered_json extra = ordered_json::object()) {
    ordered_json input = {{"name", "Writer"},
                          {"system_prompt", "Write."},
                          {"opening_questions", ordered_json::array()},
                          {"tags", ordered_json::array()}};
    for (auto& [key, value] : extra.items()) input[key] = value;
    return input;
  }
};

TEST_F(RolesE2eTest, CreatesReadsListsEditsAndDeletes) {
  EXPECT_EQ(ok("list_roles"), ordered_json::array());

  // Real ids are needed here, since create_role refuses bindings to knowledge bases or notebooks
  // that don't exist.
  const std::string kb = ok("create_knowledge_base", {{"input", {{"name", "Docs"}}}})["id"];
  const std::string ns =
      ok("create_memory_namespace", {{"input", {{"name", "Notes"}, {"scope", "global"}}}})["id"];

  // Most values probe a cleanup rule. Text is trimmed, a question blank in both title and content
  // is dropped, and a plain string becomes a question with a null title. Tags lose blanks but keep
  // duplicates, so " lang ", "", "lang" gives two entries, while the knowledge base ids are
  // trimmed and then deduplicated, leaving one. The caller's id and the camel-case systemPrompt
  // have no effect.
  ordered_json created = ok("create_role", {{"input",
                                             {{"id", "mine"},
                                              {"name", "  Translator "},
                                              {"systemPrompt", "ignored"},
                                              {"system_prompt", "Translate."},
                                              {"description", "EN-ZH"},
                                              {"opening_questions",
                                               {"Plain?",
                                                {{"title", " Greeting "}, {"content", "Say hello"}},
                                                {{"title", "  "}, {"content", " "}}}},
                                              {"tags", {" lang ", "", "lang"}},
                                              {"avatar_type", "emoji"},
                                              {"avatar_value", "🌐"},
                                              {"temperature", 0.7},
                                              {"top_p", 1},
                                              {"enabled_knowledge_base_ids", {kb, " " + kb}},
                                              {"enabled_memory_namespace_ids", {ns}},
                                              {"source_kind", ""}}}});
  const std::string id = created["id"];
  EXPECT_NE(id, "mine");
  // The length of a UUID in its hyphenated text form.
  EXPECT_EQ(id.size(), 36u);
  // ordered_json compares objects as sequences, so the order of the keys here matters as well as
  // their values. Numbers compare by value, so 1 and 1.0 are equal. The empty source_kind stays an
  // empty string while the absent source_ref is null, and updated_at must equal created_at on a
  // new role.
  ordered_json expected = {
      {"id", id},
      {"name", "Translator"},
      {"description", "EN-ZH"},
      {"system_prompt", "Translate."},
      {"opening_message", nullptr},
      {"opening_questions",
       {{{"title", nullptr}, {"content", "Plain?"}},
        {{"title", "Greeting"}, {"content", "Say hello"}}}},
      {"tags", {"lang", "lang"}},
      {"avatar", "🌐"},
      {"avatar_type", "emoji"},
      {"avatar_value", "🌐"},
      {"temperature", 0.7},
      {"top_p", 1.0},
      {"enabled_mcp_server_ids", ordered_json::array()},
      {"enabled_skill_names", ordered_json::array()},
      {"enabled_knowledge_base_ids", {kb}},
      {"enabled_memory_namespace_ids", {ns}},
      {"source_kind", ""},
      {"source_ref", nullptr},
      {"created_at", created["created_at"]},
      {"updated_at", created["created_at"]},
  };
  EXPECT_EQ(created, expected);
  EXPECT_EQ(ok("get_role", {{"id", id}}), expected);

  // Edit: keep what is absent or null, clear with null or blank, set the rest.
  exec("UPDATE roles SET updated_at = 5 WHERE id = '" + id + "'");
  // Null means different things by field: name and opening_questions keep their value, while
  // temperature is cleared. A blank description also becomes null, and an empty array empties a
  // list. The knowledge base ids are absent and so stay. The new source_kind is accepted without
  // error but changes nothing.
  ordered_json edited =
      ok("update_role", {{"id", id},
                         {"input",
                          {{"name", nullptr},
                           {"description", " "},
                           {"opening_message", " Hi "},
                           {"opening_questions", nullptr},
                           {"temperature", nullptr},
                           {"top_p", 2},
                           {"tags", ordered_json::array()},
                           {"enabled_memory_namespace_ids", ordered_json::array()},
                           {"source_kind", "other"},
                           {"systemPrompt", "ignored"}}}});
  // Only the fields that should change are assigned, so comparing the whole object also proves
  // that the others were left alone. Assigning to an existing key keeps its position, which the
  // comparison depends on.
  expected["description"] = nullptr;
  expected["opening_message"] = "Hi";
  expected["temperature"] = nullptr;
  expected["top_p"] = 2.0;
  expected["tags"] = ordered_json::array();
  expected["enabled_memory_namespace_ids"] = ordered_json::array();
  expected["updated_at"] = edited["updated_at"];
  // The row was set back to 5 beforehand, so a fresh timestamp shows at once, without waiting for
  // the clock to move on from the creation time.
  EXPECT_GT(edited["updated_at"].get<std::int64_t>(), 5);
  EXPECT_EQ(edited, expected);

  // The list: newest update first.
  const std::string other = ok("create_role", {{"input", minimal()}})["id"];
  // This role was created last and would otherwise compete for first place. Setting it to 1 puts
  // it below the edited one whatever the clock says, so the order must come from updated_at and
  // not from creation.
  exec("UPDATE roles SET updated_at = 1 WHERE id = '" + other + "'");
  ordered_json listed = ok("list_roles");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], edited);
  EXPECT_EQ(listed[1]["id"], other);

  EXPECT_EQ(ok("delete_role", {{"id", id}}), nullptr);
  // Deleting is not idempotent: the second call reports the missing role instead of succeeding
  // again.
  EXPECT_EQ(error("delete_role", {{"id", id}}), "Not found: Role " + id);
  EXPECT_EQ(error("get_role", {{"id", id}}), "Not found: Role " + id);
  // The blank name would be refused on a role that exists, but the lookup comes first, so the
  // error is about the role.
  EXPECT_EQ(error("update_role", {{"id", id}, {"input", {{"name", " "}}}}),
            "Not found: Role " + id);
  EXPECT_EQ(ok("list_roles").size(), 1u);
}

TEST_F(RolesE2eTest, RefusesMissingBindingsAndBadArguments) {
  const std::string ns =
      ok("create_memory_namespace", {{"input", {{"name", "Notes"}, {"scope", "global"}}}})["id"];
  // Bindings are checked before the name, so the blank name goes unreported. Both kinds of missing
  // id arrive in one error, as JSON text: duplicates are named once, in the order given, and the
  // notebook that exists is left out.
  EXPECT_EQ(
      error("create_role",
            {{"input", minimal({{"name", " "},
                                {"enabled_knowledge_base_ids", {"kb-gone", "kb-gone", "kb-2"}},
                                {"enabled_memory_namespace_ids", {ns, "ns-gone"}}})}}),
      R"({"code":"ROLE_CONTEXT_BINDINGS_MISSING","args":{"missing_knowledge_base_ids":)"
      R"(["kb-gone","kb-2"],"missing_memory_namespace_ids":["ns-gone"]}})");

  // A missing argument and a missing field inside input are worded differently. Type errors in
  // input come before the role lookup, since role x doesn't exist in those cases either. Ids are
  // used exactly as given: an empty one is simply not found, and " x" keeps its space, hence the
  // two spaces in the last message.
  const struct {
    const char* command;
    ordered_json args;
    // Compared in full, so a change of wording in the program has to be made here too.
    std::string error;
  } cases[] = {
      {"create_role", ordered_json::object(),
       "invalid args `input` for command `create_role`: command create_role missing required key "
       "input"},
      {"create_role",
       {{"input",
         {{"name", "n"}, {"system_prompt", "p"}, {"opening_questions", ordered_json::array()}}}},
       "invalid args `input` for command `create_role`: missing field `tags`"},
      {"create_role",
       {{"input", minimal({{"enabled_skill_names", nullptr}})}},
       "invalid args `input` for command `create_role`: invalid type: null, expected a sequence"},
      {"create_role",
       {{"input", minimal({{"opening_questions", {{{"title", "no content"}}}}})}},
       "invalid args `input` for command `create_role`: data did not match any variant of untagged "
       "enum RoleOpeningQuestionWire"},
      {"create_role",
       {{"input", minimal({{"name", "\t"}})}},
       "Validation error: name cannot be empty"},
      {"create_role",
       {{"input", minimal({{"opening_questions", {{{"title", "a\nb"}, {"content", "c"}}}}})}},
       "Validation error: opening question title cannot contain newlines"},
      {"update_role",
       {{"input", ordered_json::object()}},
       "invalid args `id` for command `update_role`: command update_role missing required key id"},
      {"update_role",
       {{"id", "x"}, {"input", 3}},
       "invalid args `input` for command `update_role`: invalid type: integer `3`, expected struct "
       "UpdateRoleInput"},
      {"update_role",
       {{"id", "x"}, {"input", {{"temperature", "hot"}}}},
       "invalid args `input` for command `update_role`: invalid type: string \"hot\", expected "
       "f64"},
      {"get_role",
       {{"id", 5}},
       "invalid args `id` for command `get_role`: invalid type: integer `5`, expected a string"},
      {"get_role", {{"id", ""}}, "Not found: Role "},
      {"delete_role", {{"id", " x"}}, "Not found: Role  x"},
  };
  // The dumped arguments tell which case failed, as the loop carries on after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.error) << c.args.dump();
  // The refused creations, including the one with missing bindings, left no role behind.
  EXPECT_EQ(ok("list_roles"), ordered_json::array());
}

}  // namespace
}  // namespace tarsk
