/*
 * Exercises the role functions against a migrated database and pins stored values, error texts and
 * the order in which checks fire. Tests write through `create` and `update`, then compare the
 * returned Role as well as the raw column text, because reading derives or narrows some values and
 * could hide what was stored. States the repository would not write itself, such as malformed
 * lists, are put in place with plain SQL. The update tests start from one fully populated role and
 * a text snapshot of its row, so an unwanted change in a column shows up.
 */
#include "core/repo/role/role_repo.hpp"

#include <gtest/gtest.h>

#include "core/entity/entity.hpp"
#include "core/entity/knowledge_bases.hpp"
#include "core/entity/memory_namespaces.hpp"
#include "core/entity/roles.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core::role {
namespace {

// Fills just the two texts that `create` requires. Tests change only the fields they are about, so
// an error can be traced to those fields.
CreateRoleInput minimal_input() {
  CreateRoleInput in;
  in.name = "Writer";
  in.system_prompt = "Write well.";
  return in;
}

// Folds a result into one string, so success and an exact error text can sit in the same table
// column and be compared by one EXPECT_EQ.
std::string outcome(const Result<Role>& role) { return role ? "ok" : role.error().display(); }

// The seeding and inspecting helpers go straight to the database instead of through the role
// functions, so they can store what `create` refuses and see what reading hides.
class RoleRepoTest : public db_testing::MigratedDatabaseTest {
 protected:
  // ASSERT_TRUE returns from this helper only: a failed insert is recorded, but the calling test
  // carries on.
  void knowledge_base(const std::string& id) {
    entity::Active<KnowledgeBaseRow> row;
    row.set(&KnowledgeBaseRow::id, id);
    row.set(&KnowledgeBaseRow::name, "KB " + id);
    ASSERT_TRUE(entity::insert(conn(), row));
  }
  void memory_namespace(const std::string& id) {
    entity::Active<MemoryNamespaceRow> row;
    row.set(&MemoryNamespaceRow::id, id);
    row.set(&MemoryNamespaceRow::name, "NS " + id);
    ASSERT_TRUE(entity::insert(conn(), row));
  }
  // One stored column of a role, as text ("NULL" for null).
  std::string stored(const std::string& id, const std::string& column) {
    // SQLite's quote() renders a value as an SQL literal, which keeps null (NULL) apart from an
    // empty text ('').
    return value("SELECT quote(" + column + ") FROM roles WHERE id = '" + id + "'");
  }
  std::string role_count() { return value("SELECT COUNT(*) FROM roles"); }
  // A role written by hand: valid lists but for the knowledge base ids and
  // tags given.
  void insert_row(const std::string& id, std::int64_t updated_at,
                  const std::string& kb_json = "'[]'", const std::string& tags_json = "'[]'") {
    // The two JSON arguments are pasted in as SQL literals, so callers must supply the single
    // quotes themselves, as in "'[]'". Columns not named here, opening_questions_v2_json among
    // them, take their defaults.
    exec(
        "INSERT INTO roles (id, name, system_prompt, opening_questions_json, tags_json, "
        "enabled_mcp_server_ids_json, enabled_skill_names_json, enabled_knowledge_base_ids_json, "
        "enabled_memory_namespace_ids_json, created_at, updated_at) VALUES ('" +
        id + "', 'N', 'P', '[]', " + tags_json + ", '[]', '[]', " + kb_json + ", '[]', 1, " +
        std::to_string(updated_at) + ")");
  }
};

TEST_F(RoleRepoTest, CreateNormalisesWhatItStoresAndReadsItBack) {
  knowledge_base("k1");
  memory_namespace("m1");
  CreateRoleInput in = minimal_input();
  // U+3000 is white space outside ASCII; a trim that knew only ASCII would leave it at the end of
  // the name.
  in.name = "  Writer \u3000";
  in.description = "   ";
  in.system_prompt = "\n Write well. \n";
  in.opening_message = " Hello ";
  // The middle question is blank and has no title, so it is dropped without an error and two
  // questions remain.
  in.opening_questions = {{" q1 ", " Title "}, {" ", std::nullopt}, {"q2", std::nullopt}};
  in.tags = {" a ", "", "a"};
  in.enabled_mcp_server_ids = {" m ", "m", ""};
  in.enabled_skill_names = {"s"};
  // Trimming gives "k1", "k1", "", "k1"; dropping the empty entry and later repeats leaves one
  // "k1". Tags and server ids above lose only their empty entries, so their repeats survive.
  in.enabled_knowledge_base_ids = {" k1 ", "k1", "", "k1"};
  in.enabled_memory_namespace_ids = {"m1", " m1"};
  in.source_ref = "  ";
  in.temperature = 0.7;
  in.top_p = 1;

  auto role = create(pool(), in);
  ASSERT_TRUE(role) << role.error().display();
  // The usual text form of a UUID: 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(role->id.size(), 36u);
  EXPECT_EQ(role->name, "Writer");
  EXPECT_EQ(role->description, std::nullopt);
  EXPECT_EQ(role->system_prompt, "Write well.");
  EXPECT_EQ(role->opening_message, "Hello");
  EXPECT_EQ(role->opening_questions,
            (std::vector<RoleOpeningQuestion>{{"q1", "Title"}, {"q2", std::nullopt}}));
  EXPECT_EQ(role->tags, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(role->enabled_mcp_server_ids, (std::vector<std::string>{"m", "m"}));
  EXPECT_EQ(role->enabled_knowledge_base_ids, std::vector<std::string>{"k1"});
  EXPECT_EQ(role->enabled_memory_namespace_ids, std::vector<std::string>{"m1"});
  EXPECT_EQ(role->source_kind, "local");
  EXPECT_EQ(role->source_ref, std::nullopt);
  // The Role holds a 32-bit value, so the comparison needs 0.7f; the double 0.7 is a different
  // number. The column itself keeps the double, as the stored text below shows.
  EXPECT_EQ(role->temperature, 0.7f);
  EXPECT_EQ(role->top_p, 1.0f);
  EXPECT_GT(role->created_at, 1700000000);
  EXPECT_EQ(role->created_at, role->updated_at);

  const std::string& id = role->id;
  EXPECT_EQ(stored(id, "tags_json"), "'[\"a\",\"a\"]'");
  EXPECT_EQ(stored(id, "enabled_knowledge_base_ids_json"), "'[\"k1\"]'");
  // This column holds the question contents alone; titles are found only in the v2 column, so the
  // two must be written together.
  EXPECT_EQ(stored(id, "opening_questions_json"), "'[\"q1\",\"q2\"]'");
  EXPECT_EQ(
      stored(id, "opening_questions_v2_json"),
      R"('{"version":2,"items":[{"title":"Title","content":"q1"},{"title":null,"content":"q2"}]}')");
  EXPECT_EQ(stored(id, "temperature"), "0.7");
  EXPECT_EQ(stored(id, "description"), "NULL");
  EXPECT_EQ(*get(pool(), id), *role);

  in = minimal_input();
  // An empty source kind that was given is kept as it is; only an absent one becomes "local".
  in.source_kind = "";
  // 1e300 fits a double but lies far beyond the 32-bit maximum of about 3.4e38. The column
  // therefore keeps it in full, while the role's JSON shows null.
  in.temperature = 1e300;
  in.top_p = 5.0;
  role = create(pool(), in);
  ASSERT_TRUE(role) << role.error().display();
  EXPECT_EQ(stored(role->id, "source_kind"), "''");
  EXPECT_EQ(stored(role->id, "temperature"), "1.0e+300");
  EXPECT_EQ(role->top_p, 5.0f);
  const std::string text = role_json_text(*role);
  EXPECT_NE(text.find(R"("temperature":null,"top_p":5.0)"), std::string::npos) << text;
}

// The fallback is judged on normalised values: a blank avatar counts as none, and " emoji "
// becomes "emoji", so " x " ends up in the avatar column as 'x'. "Emoji" differs in case and fills
// nothing.
TEST_F(RoleRepoTest, CreateFillsTheAvatarOnlyFromAnEmojiValue) {
  // `stored_avatar` is the column as quote() prints it; the two `read_` values are what the
  // returned Role holds, with "" standing for none.
  const struct {
    std::optional<std::string> avatar, type, value;
    const char* stored_avatar;
    const char* read_type;
    const char* read_value;
  } cases[] = {
      {std::nullopt, "emoji", "\xf0\x9f\xa6\x8a", "'\xf0\x9f\xa6\x8a'", "emoji",
       "\xf0\x9f\xa6\x8a"},
      {std::string(" "), " emoji ", " x ", "'x'", "emoji", "x"},
      {std::nullopt, "url", "https://a/b.png", "NULL", "url", "https://a/b.png"},
      {std::nullopt, "Emoji", "x", "NULL", "Emoji", "x"},
      {std::nullopt, "emoji", std::nullopt, "NULL", "emoji", ""},
      // Only an avatar: kind and value derived on read, never stored.
      {std::string("https://x/a.png"), std::nullopt, std::nullopt, "'https://x/a.png'", "url",
       "https://x/a.png"},
      {std::string("http://x"), std::nullopt, std::nullopt, "'http://x'", "url", "http://x"},
      {std::string("HTTPS://x"), std::nullopt, std::nullopt, "'HTTPS://x'", "emoji", "HTTPS://x"},
      {std::string("httpx"), std::nullopt, std::nullopt, "'httpx'", "emoji", "httpx"},
      {std::string("A"), std::string("custom"), std::nullopt, "'A'", "custom", "A"},
  };
  for (const auto& c : cases) {
    CreateRoleInput in = minimal_input();
    in.avatar = c.avatar;
    in.avatar_type = c.type;
    in.avatar_value = c.value;
    auto role = create(pool(), in);
    ASSERT_TRUE(role) << role.error().display();
    const std::string what = c.type.value_or("-") + " " + c.avatar.value_or("-");
    EXPECT_EQ(stored(role->id, "avatar"), c.stored_avatar) << what;
    EXPECT_EQ(role->avatar_type.value_or(""), c.read_type) << what;
    EXPECT_EQ(role->avatar_value.value_or(""), c.read_value) << what;
  }
  // The table above cannot tell none from an empty text, so the role without any avatar field is
  // checked against nullopt directly.
  auto none = create(pool(), minimal_input());
  EXPECT_EQ(none->avatar_type, std::nullopt);
  EXPECT_EQ(none->avatar_value, std::nullopt);
}

// Where order matters, a case carries several faults at once, and the error that comes back shows
// which check ran first.
TEST_F(RoleRepoTest, CreateReportsTheFirstProblemInItsOrderAndWritesNothing) {
  knowledge_base("k1");
  // Returns a changed copy of the minimal input, so each table row can state its own faults in
  // place.
  const auto with = [](auto change) {
    CreateRoleInput in = minimal_input();
    change(in);
    return in;
  };
  // From "k2", "k1", " k3", "k2" the stored k1 drops out, k3 is trimmed and the second k2 is a
  // repeat, which leaves k2 and k3 in input order.
  const std::string both_missing =
      R"({"code":"ROLE_CONTEXT_BINDINGS_MISSING","args":{"missing_knowledge_base_ids":["k2","k3"],)"
      R"("missing_memory_namespace_ids":["m9"]}})";
  const struct {
    const char* what;
    CreateRoleInput in;
    std::string error;
  } cases[] = {
      {"questions before bindings and name", with([](auto& in) {
         // Blank content with a title is an error, whereas a blank question without a title is
         // simply dropped.
         in.opening_questions = {{"", "T"}};
         in.enabled_knowledge_base_ids = {"nope"};
         in.name = " ";
       }),
       "Validation error: opening question content cannot be empty"},
      {"bindings before name", with([](auto& in) {
         in.name = "   ";
         in.system_prompt = "";
         in.enabled_knowledge_base_ids = {"k2", "k1", " k3", "k2"};
         in.enabled_memory_namespace_ids = {"m9"};
       }),
       both_missing},
      {"one kind missing still names both",
       with([](auto& in) { in.enabled_knowledge_base_ids = {"k2"}; }),
       R"({"code":"ROLE_CONTEXT_BINDINGS_MISSING","args":{"missing_knowledge_base_ids":["k2"],)"
       R"("missing_memory_namespace_ids":[]}})"},
      {"name before system prompt", with([](auto& in) {
         in.name = "\t";
         in.system_prompt = " ";
       }),
       "Validation error: name cannot be empty"},
      {"system prompt", with([](auto& in) { in.system_prompt = "\u3000"; }),
       "Validation error: system_prompt cannot be empty"},
      {"list encoding after the texts", with([](auto& in) { in.tags = {"\xc3"}; }),
       "Validation error: Invalid role list JSON: incomplete UTF-8 sequence at byte index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(create(pool(), c.in)), c.error) << c.what;
  // Every case above failed before its insert, so the table must still be empty.
  EXPECT_EQ(role_count(), "0");
}

TEST_F(RoleRepoTest, BindingLookupsStopAtAFailureThatIsNotNotFound) {
  memory_namespace("m1");
  // Without the table, a knowledge base lookup fails as a database error instead of finding
  // nothing. The first `create` can therefore succeed only if its empty list causes no lookup.
  exec("DROP TABLE knowledge_bases");
  // Empty lists look nothing up.
  CreateRoleInput in = minimal_input();
  in.enabled_memory_namespace_ids = {"m1"};
  EXPECT_EQ(outcome(create(pool(), in)), "ok");
  // A knowledge base lookup that fails otherwise ends the check as it is.
  in.enabled_knowledge_base_ids = {"k"};
  // This id is missing too. Had the check gone on to the namespaces, the coded error would be
  // expected; the database error shows that it stopped at the first failed lookup.
  in.enabled_memory_namespace_ids = {"missing"};
  const std::string error = outcome(create(pool(), in));
  EXPECT_TRUE(error.starts_with("Database error: ")) << error;
  EXPECT_NE(error.find("knowledge_bases"), std::string::npos) << error;
  // The one row is the role from the first, successful call.
  EXPECT_EQ(role_count(), "1");
}

TEST_F(RoleRepoTest, AFailedReadBackKeepsTheRow) {
  // The trigger overwrites one strictly decoded list with '{' straight after the insert, so the
  // write succeeds and only the read-back fails.
  exec(
      "CREATE TRIGGER spoil AFTER INSERT ON roles BEGIN UPDATE roles SET "
      "enabled_memory_namespace_ids_json = '{' WHERE id = NEW.id; END");
  const std::string error = outcome(create(pool(), minimal_input()));
  EXPECT_TRUE(
      error.starts_with("Validation error: Invalid role enabled_memory_namespace_ids JSON: "))
      << error;
  // An error from `create` therefore does not prove that nothing was stored: the insert is not
  // undone when the read-back fails.
  EXPECT_EQ(role_count(), "1");
}

TEST_F(RoleRepoTest, ListsNewestFirstAndFailsWholeOnABadContextList) {
  // The rows go in with times 100, 300, 200, so neither insertion order nor its reverse gives the
  // expected new, mid, old. The tags cover both lenient cases: text that is not JSON, and JSON
  // with an element of the wrong type.
  insert_row("old", 100, "'[]'", "'not json'");
  insert_row("new", 300);
  insert_row("mid", 200, "'[\"k\"]'", "'[1]'");
  auto roles = list(pool());
  ASSERT_TRUE(roles) << roles.error().display();
  ASSERT_EQ(roles->size(), 3u);
  EXPECT_EQ((*roles)[0].id, "new");
  EXPECT_EQ((*roles)[1].id, "mid");
  EXPECT_EQ((*roles)[2].id, "old");
  // Lenient lists read as empty, silently.
  EXPECT_EQ((*roles)[1].tags, std::vector<std::string>{});
  EXPECT_EQ((*roles)[2].tags, std::vector<std::string>{});
  // No knowledge base "k" is stored: reading decodes the ids without checking that they exist.
  // Only writes do that.
  EXPECT_EQ((*roles)[1].enabled_knowledge_base_ids, std::vector<std::string>{"k"});

  const struct {
    const char* column;
    const char* text;
    const char* error;
  } spoiled[] = {
      {"enabled_knowledge_base_ids_json", "'[1]'",
       "Validation error: Invalid role enabled_knowledge_base_ids JSON: invalid type: integer `1`, "
       "expected a string"},
      {"enabled_memory_namespace_ids_json", "'{}'",
       "Validation error: Invalid role enabled_memory_namespace_ids JSON: invalid type: map, "
       "expected a sequence"},
      {"opening_questions_json", "'[{}]'", "Validation error: opening questions JSON is invalid"},
  };
  // One column is spoiled at a time and reset to '[]' at the end of the round, so each error
  // belongs to its own column.
  for (const auto& s : spoiled) {
    exec(std::string("UPDATE roles SET ") + s.column + " = " + s.text + " WHERE id = 'old'");
    EXPECT_EQ(list(pool()) ? "ok" : list(pool()).error().display(), s.error) << s.column;
    EXPECT_EQ(outcome(get(pool(), "old")), s.error) << s.column;
    // The bad row fails the whole list, but other roles can still be fetched one by one.
    EXPECT_EQ(outcome(get(pool(), "new")), "ok");
    exec(std::string("UPDATE roles SET ") + s.column + " = '[]' WHERE id = 'old'");
  }
  EXPECT_TRUE(list(pool()));
}

TEST_F(RoleRepoTest, GetAndRemoveMatchTheIdExactly) {
  insert_row("Abc", 1);
  EXPECT_EQ(outcome(get(pool(), "Abc")), "ok");
  // Another case, surrounding spaces and an empty id all miss, and the message repeats the id
  // exactly as it was passed.
  for (const char* id : {"abc", " Abc", "Abc ", ""})
    EXPECT_EQ(outcome(get(pool(), id)), "Not found: Role " + std::string(id));
  auto removed = remove(pool(), "abc");
  EXPECT_EQ(removed ? "ok" : removed.error().display(), "Not found: Role abc");
  EXPECT_TRUE(remove(pool(), "Abc"));
  // Removing the same role again finds no row, so a repeated delete is reported as NotFound and
  // not as success.
  removed = remove(pool(), "Abc");
  EXPECT_EQ(removed ? "ok" : removed.error().display(), "Not found: Role Abc");
}

// Stores one role with its optional fields filled, so that both clearing a field and leaving it
// alone have a visible effect.
class RoleUpdateTest : public RoleRepoTest {
 protected:
  void SetUp() override {
    // The base set-up must come first, because the inserts below need its database.
    RoleRepoTest::SetUp();
    knowledge_base("k1");
    memory_namespace("m1");
    CreateRoleInput in = minimal_input();
    in.description = "desc";
    in.opening_message = "hello";
    in.opening_questions = {{"q", "T"}};
    in.tags = {"t"};
    // The avatar "A" and its value "V" differ on purpose, so a test can tell which column a result
    // came from.
    in.avatar = "A";
    in.avatar_type = "emoji";
    in.avatar_value = "V";
    in.temperature = 0.5;
    in.top_p = 0.9;
    in.enabled_mcp_server_ids = {"mcp"};
    in.enabled_skill_names = {"skill"};
    in.enabled_knowledge_base_ids = {"k1"};
    in.enabled_memory_namespace_ids = {"m1"};
    in.source_kind = "velmora";
    in.source_ref = "velmora://x";
    auto role = create(pool(), in);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // `id_`.
    ASSERT_TRUE(role) << role.error().display();
    id_ = role->id;
    // Small fixed times make any move of `updated_at` visible. With real times, `create` and
    // `update` could fall in the same second and look unchanged. The snapshot must be taken after
    // this.
    exec("UPDATE roles SET created_at = 10, updated_at = 20");
    before_ = row();
  }
  // Every column of the role's row, as text.
  std::string row() {
    // Each column goes through quote() because joining with a plain NULL would turn the whole text
    // into NULL. No WHERE is needed while the table holds a single role.
    return value(
        "SELECT quote(name)||quote(description)||quote(system_prompt)||quote(opening_message)||"
        "quote(opening_questions_json)||quote(opening_questions_v2_json)||quote(tags_json)||"
        "quote(avatar)||quote(avatar_type)||quote(avatar_value)||quote(temperature)||quote(top_p)||"
        "quote(enabled_mcp_server_ids_json)||quote(enabled_skill_names_json)||"
        "quote(enabled_knowledge_base_ids_json)||quote(enabled_memory_namespace_ids_json)||"
        "quote(source_kind)||quote(source_ref)||quote(created_at)||quote(updated_at) FROM roles");
  }
  // A field that is given, but as null: the outer value is present and the inner optional is
  // empty. A default Tristate instead means the field was not given, and its column stays as it
  // is.
  template <typename T>
  static Tristate<T> cleared() {
    return Tristate<T>(std::optional<T>());
  }
  // String callers name the type, as in set_to<std::string>("x"), since a bare literal would be
  // deduced as a character pointer.
  template <typename T>
  static Tristate<T> set_to(T value) {
    return Tristate<T>(std::optional<T>(std::move(value)));
  }

  std::string id_;
  // The row as SetUp left it; `row()` must still equal it after a refused update.
  std::string before_;
};

TEST_F(RoleUpdateTest, AnEmptyInputMovesOnlyTheUpdateTime) {
  auto role = update(pool(), id_, UpdateRoleInput{});
  ASSERT_TRUE(role) << role.error().display();
  EXPECT_GT(role->updated_at, 20);
  // Puts back the one column that was allowed to move, so the snapshot can then be compared in
  // full.
  exec("UPDATE roles SET updated_at = 20");
  EXPECT_EQ(row(), before_);
}

TEST_F(RoleUpdateTest, KeepsClearsAndSetsEachFieldAlone) {
  UpdateRoleInput in;
  in.name = "  New  ";
  in.description = set_to<std::string>("  ");  // blank clears like null
  in.opening_message = cleared<std::string>();
  in.opening_questions = std::vector<RoleOpeningQuestion>{{"a", std::nullopt}, {"b", "B"}};
  in.tags = std::vector<std::string>{" x ", "", "x"};
  // The stored value "V" stays in place here. An "emoji" type with such a value would fill the
  // avatar in `create`, but `update` takes each column from its own field.
  in.avatar = cleared<std::string>();  // no fallback from the emoji value
  in.avatar_type = cleared<std::string>();
  in.temperature = set_to(1.0);
  in.top_p = cleared<double>();
  // An empty list that is given replaces the stored one; the server ids, which are not given, keep
  // "mcp".
  in.enabled_skill_names = std::vector<std::string>{};
  // The memory namespaces are not given, so the binding check sees an empty list for them, and
  // their column still keeps "m1".
  in.enabled_knowledge_base_ids = std::vector<std::string>{" k1", "k1", ""};
  auto role = update(pool(), id_, in);
  ASSERT_TRUE(role) << role.error().display();
  EXPECT_EQ(role->name, "New");
  EXPECT_EQ(role->description, std::nullopt);
  EXPECT_EQ(role->system_prompt, "Write well.");
  EXPECT_EQ(role->opening_message, std::nullopt);
  EXPECT_EQ(role->opening_questions,
            (std::vector<RoleOpeningQuestion>{{"a", std::nullopt}, {"b", "B"}}));
  EXPECT_EQ(role->tags, (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(stored(id_, "avatar"), "NULL");
  EXPECT_EQ(stored(id_, "avatar_type"), "NULL");
  EXPECT_EQ(role->avatar_type, std::nullopt);  // nothing to derive it from
  EXPECT_EQ(role->avatar_value, "V");
  EXPECT_EQ(stored(id_, "temperature"), "1.0");
  EXPECT_EQ(role->top_p, std::nullopt);
  EXPECT_EQ(role->enabled_mcp_server_ids, std::vector<std::string>{"mcp"});
  EXPECT_EQ(role->enabled_skill_names, std::vector<std::string>{});
  EXPECT_EQ(stored(id_, "enabled_knowledge_base_ids_json"), "'[\"k1\"]'");
  EXPECT_EQ(role->enabled_memory_namespace_ids, std::vector<std::string>{"m1"});
  EXPECT_EQ(stored(id_, "opening_questions_json"), "'[\"a\",\"b\"]'");
  EXPECT_EQ(role->source_kind, "velmora");
  EXPECT_EQ(role->source_ref, "velmora://x");
  EXPECT_EQ(role->created_at, 10);
  EXPECT_GT(role->updated_at, 20);

  // A cleared avatar type is derived again from what the avatar now is.
  UpdateRoleInput avatar;
  avatar.avatar = set_to<std::string>(" https://img/a.png ");
  role = update(pool(), id_, avatar);
  ASSERT_TRUE(role);
  EXPECT_EQ(role->avatar_type, "url");
  EXPECT_EQ(role->avatar_value, "V");
}

TEST_F(RoleUpdateTest, RefusesInItsOrderAndLeavesTheRowAsItWas) {
  // Deleting a knowledge base does not touch the ids held in a role's list, so the role now
  // carries a stale binding.
  exec("DELETE FROM knowledge_bases");  // k1, still bound, is gone
  const auto with = [](auto change) {
    UpdateRoleInput in;
    change(in);
    return in;
  };
  const struct {
    const char* what;
    std::string id;
    UpdateRoleInput in;
    std::string error;
  } cases[] = {
      {"unknown id before content", "nope", with([](auto& in) { in.name = " "; }),
       "Not found: Role nope"},
      {"name first", "", with([](auto& in) {
         in.name = " ";
         in.system_prompt = " ";
         in.opening_questions = std::vector<RoleOpeningQuestion>{{"", "T"}};
       }),
       "Validation error: name cannot be empty"},
      {"then system prompt", "", with([](auto& in) {
         in.system_prompt = "\n";
         in.opening_questions = std::vector<RoleOpeningQuestion>{{"", "T"}};
       }),
       "Validation error: system_prompt cannot be empty"},
      {"then opening questions", "", with([](auto& in) {
         in.opening_questions = std::vector<RoleOpeningQuestion>{{"c", "a\nb"}};
         in.enabled_knowledge_base_ids = std::vector<std::string>{"gone"};
       }),
       "Validation error: opening question title cannot contain newlines"},
      {"then the bindings given", "", with([](auto& in) {
         // The repeated id is reported once. The description change is valid on its own, but must
         // not be stored when the binding check fails.
         in.enabled_knowledge_base_ids = std::vector<std::string>{"k1", "k1"};
         in.description = set_to<std::string>("changed");
       }),
       R"({"code":"ROLE_CONTEXT_BINDINGS_MISSING","args":{"missing_knowledge_base_ids":["k1"],)"
       R"("missing_memory_namespace_ids":[]}})"},
  };
  for (const auto& c : cases) {
    // An empty id in the table stands for the role made in SetUp.
    EXPECT_EQ(outcome(update(pool(), c.id.empty() ? id_ : c.id, c.in)), c.error) << c.what;
    // The snapshot includes `updated_at`, so a refused update may not move the time either.
    EXPECT_EQ(row(), before_) << c.what;
  }

  // Only the memory namespaces given: the stale knowledge base is not checked.
  UpdateRoleInput namespaces;
  // An empty list needs no lookup, and the stored knowledge base ids are not part of the check, so
  // the stale k1 does not block this edit.
  namespaces.enabled_memory_namespace_ids = std::vector<std::string>{};
  auto role = update(pool(), id_, namespaces);
  ASSERT_TRUE(role) << role.error().display();
  EXPECT_EQ(role->enabled_knowledge_base_ids, std::vector<std::string>{"k1"});
  EXPECT_EQ(role->enabled_memory_namespace_ids, std::vector<std::string>{});
}

}  // namespace
}  // namespace tarsk::core::role
