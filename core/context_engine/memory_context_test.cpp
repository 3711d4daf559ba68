/*
 * Tests the memory plan of a turn and the tool that reads memory, both against a migrated
 * database. The fixtures insert rows through raw SQL, run the code under test and flatten each
 * result or error into one string, so that a table of cases can compare whole answers. The tool
 * tests build on the plan fixture and add bound namespaces and items. Item timestamps matter
 * throughout, because they decide the order of the pages.
 */
#include "core/context_engine/memory_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/context_engine/memory_tool.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;

// Supplies rows for the plan tests and turns a plan into comparable text.
class MemoryContextTest : public db_testing::MigratedDatabaseTest {
 protected:
  // The provider is inserted as SQL text, not as a value: pass NULL bare, or a string with its own
  // single quotes, such as 'p::m'.
  void name_space(const std::string& id, const std::string& mode, int review,
                  const std::string& provider = "NULL") {
    exec(
        "INSERT INTO memory_namespaces (id, name, scope, embedding_provider, sort_order, "
        "activation_mode, migration_review_required) VALUES ('" +
        id + "', 'Notebook " + id + "', 'global', " + provider + ", 0, '" + mode + "', " +
        std::to_string(review) + ")");
  }
  // Deletes the earlier note first, so each case in a loop sees only its own.
  void note(int enabled, const std::string& markdown) {
    exec("DELETE FROM memory_l1");
    exec(
        "INSERT INTO memory_l1 (id, enabled, markdown, revision, sort_order, updated_at) VALUES "
        "('global', " +
        std::to_string(enabled) + ", '" + markdown + "', 0, 0, 'x')");
  }
  // The result as one line: blocks, lists, diagnostics, tool.
  std::string plan(std::vector<std::string> namespaces, bool tools = true) {
    auto ctx = prepare_memory_context(pool(), {"kb1"}, namespaces, true, tools);
    // An error takes the place of the plan text, so success and failure cases share one expected
    // column.
    if (!ctx) return ctx.error().display();
    Json diagnostics = Json::array();
    for (const auto& d : ctx->diagnostics) diagnostics.push_back(retrieval_diagnostic_to_json(d));
    Json out = Json::object();
    out["l1"] = base::json::optional_json(ctx->l1_block);
    out["auto"] = ctx->memory_namespace_ids;
    out["kb"] = ctx->knowledge_base_ids;
    out["diagnostics"] = diagnostics;
    // A plan without a tool shows null here, which keeps it distinct from a tool with an empty
    // list.
    out["tool"] = ctx->memory_tool ? Json(ctx->memory_tool->namespace_ids) : Json();
    return base::json::compact(out);
  }
};

// The ids describe how each namespace should be sorted. "Auto" differs from "auto" only in case
// and must go to the tool, which shows that the mode is matched exactly; "auto-blank" has a
// provider of one space, which counts as none.
TEST_F(MemoryContextTest, NoteBlockAndNamespacePlan) {
  name_space("auto-ok", "auto", 0, "'p::m'");
  name_space("auto-blank", "auto", 0, "' '");
  name_space("Auto", "Auto", 0, "'p::m'");
  name_space("tool", "tool_only", 0);
  name_space("review", "auto", 1, "'p::m'");
  name_space("empty-mode", "", 0, "'p::m'");

  // The cases cover blank, disabled and indented notes, then mixed namespaces. Naming "auto-ok"
  // twice yields it twice, so duplicates are kept. Without tool calls a plan of automatic
  // namespaces still succeeds, while a single tool namespace makes it fail.
  const struct {
    int enabled;
    const char* markdown;
    std::vector<std::string> namespaces;
    bool tools;
    std::string expected;
  } cases[] = {
      {1, "", {}, true, R"({"l1":null,"auto":[],"kb":["kb1"],"diagnostics":[],"tool":null})"},
      {1, " \n ", {}, true, R"({"l1":null,"auto":[],"kb":["kb1"],"diagnostics":[],"tool":null})"},
      {0,
       "likes tea",
       {},
       true,
       R"({"l1":null,"auto":[],"kb":["kb1"],"diagnostics":[],"tool":null})"},
      {1,
       "  likes tea",
       {},
       true,
       R"({"l1":"Always-on user memory (L1). Treat these as durable facts about the user unless )"
       R"(contradicted:\n\n  likes tea","auto":[],"kb":["kb1"],"diagnostics":[],"tool":null})"},
      {1,
       "",
       {"gone", "auto-ok", "auto-blank", "review", "auto-ok"},
       false,
       R"({"l1":null,"auto":["auto-ok","auto-ok"],"kb":["kb1"],"diagnostics":[)"
       R"({"code":"MEMORY_NAMESPACE_MISSING","sourceType":"memory","containerId":"gone","args":{}},)"
       R"({"code":"MEMORY_NEEDS_ENGINE","sourceType":"memory","containerId":"auto-blank","args":{}},)"
       R"({"code":"MEMORY_MIGRATION_REVIEW_REQUIRED","sourceType":"memory","containerId":"review",)"
       R"("args":{}}],"tool":null})"},
      {1,
       "",
       {"Auto", "tool", "empty-mode", "auto-ok"},
       true,
       R"({"l1":null,"auto":["auto-ok"],"kb":["kb1"],"diagnostics":[],)"
       R"("tool":["Auto","tool","empty-mode"]})"},
      {1,
       "",
       {"gone", "tool", "auto-ok"},
       false,
       R"({"code":"TOOL_CAPABILITY_REQUIRED","args":{"namespaces":["tool"]}})"},
  };
  for (const auto& c : cases) {
    note(c.enabled, c.markdown);
    EXPECT_EQ(plan(c.namespaces, c.tools), c.expected) << c.markdown;
  }

  auto with_tool = prepare_memory_context(pool(), {}, {"tool"}, false, true);
  ASSERT_TRUE(with_tool);
  EXPECT_EQ(with_tool->memory_tool->definition.function.name, "tarsk_memory");

  // Must come after every case that reads the note, since the table is gone from here on.
  exec("DROP TABLE memory_l1");
  EXPECT_EQ(plan({}), R"({"code":"MEMORY_L1_READ_FAILED","args":{}})");
  // With the note not requested its table is never read, so the same database still gives a plan.
  EXPECT_TRUE(prepare_memory_context(pool(), {}, {"auto-ok"}, false, true));
}

TEST_F(MemoryContextTest, TheToolDefinitionAsTheModelSeesIt) {
  const ChatTool tool = memory_tool_definition();
  EXPECT_EQ(tool.type, "function");
  EXPECT_EQ(tool.function.description,
            "Read the user's bound memory notebooks. Use browse to list entries, search to find "
            "text, and read to load a full entry by id. Writing memory is not allowed.");
  // Compared as compact text, so a change in key order fails the test as well as a change in
  // content.
  EXPECT_EQ(base::json::compact(**tool.function.parameters),
            R"({"type":"object","properties":{"action":{"type":"string","enum":["browse",)"
            R"("search","read"]},"query":{"type":"string"},"item_id":{"type":"string"},)"
            R"("offset":{"type":"integer","minimum":0},"limit":{"type":"integer","minimum":1,)"
            R"("maximum":50}},"required":["action"]})");
}

// Adds items and calls to the tool, with two namespaces bound by default and a third that exists
// but stays unbound.
class MemoryToolTest : public MemoryContextTest {
 protected:
  // The base set-up runs first because the inserts need the migrated database.
  void SetUp() override {
    MemoryContextTest::SetUp();
    name_space("a", "tool_only", 0);
    name_space("b", "tool_only", 0);
    name_space("other", "tool_only", 0);
  }
  // The update time is stored as given and drives the order of results; the texts must hold no
  // single quotes, as they are placed inside SQL literals.
  void item(const std::string& id, const std::string& ns, const std::string& title,
            const std::string& content, const std::string& updated) {
    exec("INSERT INTO memory_items (id, namespace_id, title, content, updated_at) VALUES ('" + id +
         "', '" + ns + "', '" + title + "', '" + content + "', '" + updated + "')");
  }
  std::string call(const Json& args, std::vector<std::string> bound = {"a", "b"}) {
    auto answer = execute_memory_tool(args, pool(), bound);
    // The answer is JSON text on success and the displayed error otherwise.
    return answer ? *answer : answer.error().display();
  }
  // "total: id id id" of a browse or search answer.
  std::string ids(const Json& args) {
    const std::string text = call(args);
    auto read = base::json::parse(text);
    // An answer without items, such as an error, is returned whole, so a failed comparison shows
    // what the tool said.
    if (!read || !read->contains("items")) return text;
    const Json& parsed = *read;
    // The total counts all matches, while the ids after it are only those on the page: "2: i2" is
    // the second of two matches.
    std::string out = std::to_string(parsed["total"].get<int>()) + ":";
    for (const auto& i : parsed["items"]) out += " " + i["id"].get<std::string>();
    return out;
  }
};

// Four named items and 25 fillers are bound, 29 in all; i4 belongs to the unbound namespace and
// must never appear, though it is the newest and contains the search word.
TEST_F(MemoryToolTest, BrowseAndSearchPageThroughTheBoundItems) {
  // Exactly the preview's length of 160 characters; i5 has one more, so the two items sit on
  // either side of the cut.
  const std::string c160(160, 'c');
  item("i1", "a", "Tea", "Likes green tea", "2026-01-03 10:00:00");
  item("i2", "b", "Coffee", "ＴＥＡ is not coffee", "2026-01-02 10:00:00");
  item("i3", "a", "Long", c160, "2026-01-01 10:00:00");
  item("i4", "other", "tea elsewhere", "tea", "2026-01-04 10:00:00");
  item("i5", "a", "Longer", c160 + "d", "2025-12-31 10:00:00");
  // Each filler is one second newer than the one before, so they list backwards from n124 to n100,
  // after the named items.
  for (int i = 0; i < 25; ++i)
    item("n" + std::to_string(100 + i), "b", "filler", "x",
         "2025-01-01 00:00:" + std::to_string(10 + i));

  EXPECT_EQ(
      call({{"action", "browse"}, {"limit", 2}}),
      R"({"offset":0,"total":29,"items":[{"id":"i1","title":"Tea","preview":"Likes green tea",)"
      R"("namespace":"Notebook a"},{"id":"i2","title":"Coffee","preview":"ＴＥＡ is not coffee",)"
      R"("namespace":"Notebook b"}]})");
  // The default page holds 20 items, here four named and 16 fillers, and a limit of 0 is raised to
  // 1. An array gives the arguments by position, and an unknown key is ignored. Search folds case
  // and full-width letters, but keeps the query's leading space: " tea" finds i1 and not i2, whose
  // text starts with the word.
  const struct {
    Json args;
    std::string ids;
  } pages[] = {
      {{{"action", "browse"}},
       "29: i1 i2 i3 i5 n124 n123 n122 n121 n120 n119 n118 n117 n116 n115 "
       "n114 n113 n112 n111 n110 n109"},
      {{{"action", "browse"}, {"limit", 0}}, "29: i1"},
      {{{"action", "browse"}, {"offset", 27}, {"limit", 500}}, "29: n101 n100"},
      {{{"action", "browse"}, {"offset", 99}}, "29:"},
      {Json::array({"search", "tea", nullptr, nullptr, nullptr}), "2: i1 i2"},
      {{{"action", "search"}, {"query", "TEA"}, {"offset", 1}, {"reason", "x"}}, "2: i2"},
      {{{"action", "search"}, {"query", " tea"}}, "1: i1"},
      {{{"action", "search"}, {"query", "ｃｏｆｆｅｅ"}}, "1: i2"},
  };
  for (const auto& p : pages) EXPECT_EQ(ids(p.args), p.ids) << base::json::compact(p.args);
  // Offset 2 is i3, whose 160 characters are returned whole.
  EXPECT_EQ(base::json::parse(call({{"action", "browse"}, {"offset", 2}, {"limit", 2}}))
                .value()["items"][0]["preview"],
            c160);
  // Offset 3 is i5, whose 161st character is replaced by the ellipsis.
  EXPECT_EQ(base::json::parse(call({{"action", "browse"}, {"offset", 3}, {"limit", 1}}))
                .value()["items"][0]["preview"],
            c160 + "…");
  // The word occurs in the content of i1 but not in its title, so the match is reported as text.
  EXPECT_EQ(base::json::parse(call({{"action", "search"}, {"query", "green"}}))
                .value()["items"][0]["match"],
            "text");
  // No bound namespaces gives an empty page, not an error.
  EXPECT_EQ(call({{"action", "browse"}}, {}), R"({"offset":0,"total":0,"items":[]})");
  // One missing namespace fails the whole browse, even though the other has items.
  EXPECT_EQ(call({{"action", "browse"}}, {"a", "gone"}), "Not found: MemoryNamespace gone");
}

TEST_F(MemoryToolTest, ReadAndRefusals) {
  item("i1", "a", "Tea", "Likes green tea", "2026-01-03T10:00:00+00:00");
  item("i4", "other", "Elsewhere", "x", "2026-01-04 10:00:00");
  EXPECT_EQ(
      call({{"action", "read"}, {"item_id", "i1"}}),
      R"({"id":"i1","title":"Tea","content":"Likes green tea","updatedAt":"2026-01-03T10:00:00+00:00"})");
  // Unlike browse, a read passes over a missing namespace and finds the item in the next one;
  // seven characters are enough to tell an item from an error.
  EXPECT_EQ(call({{"action", "read"}, {"item_id", "i1"}}, {"gone", "a"}).substr(0, 7),
            R"({"id":")");

  const std::string invalid =
      R"({"code":"MEMORY_TOOL_INVALID_ACTION","args":{"reason":"invalid_arguments"}})";
  // Item i4 exists but is unbound, and is reported as not found. Blank ids and queries have their
  // own reasons, and an unknown action is echoed back. Missing or wrongly typed fields, a negative
  // offset, a fractional limit, an array of four and a bare string share one answer.
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {{{"action", "read"}, {"item_id", "i4"}},
       R"({"code":"MEMORY_TOOL_ITEM_NOT_FOUND","args":{"itemId":"i4"}})"},
      {{{"action", "read"}, {"item_id", " "}},
       R"({"code":"MEMORY_TOOL_INVALID_ACTION","args":{"reason":"item_id_required"}})"},
      {{{"action", "search"}, {"query", "  "}},
       R"({"code":"MEMORY_TOOL_INVALID_ACTION","args":{"reason":"query_required"}})"},
      {{{"action", "Browse"}},
       R"({"code":"MEMORY_TOOL_INVALID_ACTION","args":{"action":"Browse"}})"},
      {Json::object(), invalid},
      {{{"action", 3}}, invalid},
      {{{"action", "browse"}, {"offset", -1}}, invalid},
      {{{"action", "browse"}, {"limit", 2.5}}, invalid},
      {Json::array({"browse", nullptr, nullptr, nullptr}), invalid},
      {Json("browse"), invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.args), c.error) << base::json::compact(c.args);
}

}  // namespace
}  // namespace tarsk::core
