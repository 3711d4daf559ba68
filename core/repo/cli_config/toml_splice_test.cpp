/*
 * Checks the splicing editor by whole texts: a test parses a literal document, applies one edit or
 * a short chain, and compares the complete result, so a byte changed outside the edited span fails
 * just as a wrong value does. The tables of cases parse a new document for each row, so no row
 * sees the edits of another. Where values matter more than layout, the text goes through
 * testing::tomllib_json and is compared as JSON. Refused edits are recognised by their message.
 */
#include "core/repo/cli_config/toml_splice.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/testing/coding_cli_home.hpp"

namespace tarsk::core::cli_config {
namespace {

// Fails the test without stopping it when the text does not parse: a fatal ASSERT cannot be used
// in a function that returns a value. The caller then goes on with an empty document, so later
// failures in the same test may only follow from this one.
TomlDocument parsed(std::string text) {
  // Passes a copy, because the failure message below still prints the text.
  auto document = TomlDocument::parse(text);
  if (!document) {
    ADD_FAILURE() << document.error().message() << "\n" << text;
    return *TomlDocument::parse("");
  }
  // The document has a unique_ptr member and declares only move operations, so it must be moved
  // out of the result.
  return std::move(*document);
}

TEST(TomlSpliceTest, KindsAndValues) {
  const TomlDocument document =
      parsed("a = \"x\"\nb = true\nc = 1\nd = { e = 1 }\n[t]\n[[arr]]\nk = 1\n[u]\nv.w = 'lit'\n");
  EXPECT_EQ(document.kind({"a"}), TomlKind::String);
  EXPECT_EQ(document.kind({"b"}), TomlKind::Boolean);
  EXPECT_EQ(document.kind({"c"}), TomlKind::OtherValue);
  EXPECT_EQ(document.kind({"d"}), TomlKind::InlineTable);
  EXPECT_EQ(document.kind({"t"}), TomlKind::Table);
  EXPECT_EQ(document.kind({"arr"}), TomlKind::ArrayOfTables);
  EXPECT_EQ(document.kind({"u", "v"}), TomlKind::Table);  // dotted keys make a standard table
  EXPECT_EQ(document.kind({"nope"}), TomlKind::Missing);
  // The path runs through a string, which has no members; that counts as nothing there, not as an
  // error.
  EXPECT_EQ(document.kind({"a", "b"}), TomlKind::Missing);
  EXPECT_EQ(document.string_at({"u", "v", "w"}), "lit");
  EXPECT_EQ(document.bool_at({"b"}), true);
  // The one key is v; w belongs to the table v and is not counted here.
  EXPECT_EQ(document.entry_count({"u"}), 1u);
  EXPECT_NE(TomlDocument::parse("a = 1\na = 2\n").error().message().find("at line 2"),
            std::string::npos)
      << TomlDocument::parse("a = 1\na = 2\n").error().message();
  // A lone 0xFF byte is never valid UTF-8, even inside a quoted string.
  EXPECT_NE(TomlDocument::parse("a = \"\xff\"\n").error().message().find("line 1"),
            std::string::npos);
}

// Every edit keeps the bytes it does not own; the expected texts are whole.
TEST(TomlSpliceTest, SettingValues) {
  // Each row sets the string "any" at its path. In the dotted row the last key line of
  // model_providers.any is any.name, so any.base_url lands right after it and before other, which
  // belongs to the parent. In the byte order mark row the top of the document is offset 3, after
  // the mark. Take care when renaming k there: a C++ hex escape swallows every hex digit that
  // follows, so a key starting with a to f would change the escape.
  const struct {
    const char* name;
    std::string before;
    TomlPath path;
    std::string after;
  } cases[] = {
      {"replaced in place, comment kept",
       "# top\nmodel_provider='openai'   # mine\nx = 1\n",
       {"model_provider"},
       "# top\nmodel_provider = \"any\"   # mine\nx = 1\n"},
      {"quoted key keeps its quotes",
       "\"model_provider\" = 5\n",
       {"model_provider"},
       "\"model_provider\" = \"any\"\n"},
      {"new root key after the last root key line",
       "a = 1\nb = \"\"\"\nmulti\n\"\"\"\n\n[t]\nc = 2\n",
       {"model_provider"},
       "a = 1\nb = \"\"\"\nmulti\n\"\"\"\nmodel_provider = \"any\"\n\n[t]\nc = 2\n"},
      {"root without keys: at the top",
       "# c\n[t]\nc = 2\n",
       {"model_provider"},
       "model_provider = \"any\"\n# c\n[t]\nc = 2\n"},
      {"CRLF kept and used",
       "a = 1\r\n[t]\r\nc = 2\r\n",
       {"t", "d"},
       "a = 1\r\n[t]\r\nc = 2\r\nd = \"any\"\r\n"},
      {"no final line feed", "a = 1", {"b"}, "a = 1\nb = \"any\"\n"},
      {"dotted table keeps its prefix",
       "[model_providers]\nany.name = \"x\"\nother = 1\n",
       {"model_providers", "any", "base_url"},
       "[model_providers]\nany.name = \"x\"\nany.base_url = \"any\"\nother = 1\n"},
      {"header table without keys",
       "[t]\n# note\n\n[u]\n",
       {"t", "k"},
       "[t]\nk = \"any\"\n# note\n\n[u]\n"},
      {"a table in the way is removed first",
       "a = 1\n[model_provider.x]\ny = 2\n",
       {"model_provider"},
       "a = 1\nmodel_provider = \"any\"\n"},
      {"implied table gets its header",
       "[p.q.r]\nz = 1\n",
       {"p", "q", "k"},
       "[p.q.r]\nz = 1\n\n[p.q]\nk = \"any\"\n"},
      {"byte order mark", "\xEF\xBB\xBF# c\n[t]\n", {"k"}, "\xEF\xBB\xBFk = \"any\"\n# c\n[t]\n"},
      {"a header inside a multi-line string is text",
       "s = '''\n[x]\n'''\n",
       {"k"},
       "s = '''\n[x]\n'''\nk = \"any\"\n"},
  };
  for (const auto& c : cases) {
    TomlDocument document = parsed(c.before);
    // A failed ASSERT leaves the whole test, so the rows after it do not run; the name tells which
    // row stopped it.
    ASSERT_TRUE(document.set_string(c.path, "any").has_value()) << c.name;
    EXPECT_EQ(document.text(), c.after) << c.name;
    // Asks the edited document itself, which shows that its queries follow the new text.
    EXPECT_EQ(document.string_at(c.path), "any") << c.name;
  }
}

TEST(TomlSpliceTest, AddingTablesAndRefusals) {
  TomlDocument document = parsed("a = 1\n\n[tui]\nx = [\n  1,\n]\n");
  // The parent gets a header of its own first; adding only the deeper table would have left
  // model_providers implied. The array that ends the document spans several lines, and the new
  // header must come after its closing bracket.
  ASSERT_TRUE(document.add_table({"model_providers"}).has_value());
  ASSERT_TRUE(document.add_table({"model_providers", "any"}).has_value());
  ASSERT_TRUE(document.set_bool({"model_providers", "any", "on"}, true).has_value());
  EXPECT_EQ(document.text(),
            "a = 1\n\n[tui]\nx = [\n  1,\n]\n\n[model_providers]\n\n[model_providers.any]\non = "
            "true\n");
  EXPECT_TRUE(document.add_table({"tui"}).has_value());  // exists: unchanged
  EXPECT_EQ(document.add_table({"a"}).error().message(), "a is not a table");

  // With no text before it, the header gets no blank line in front.
  TomlDocument empty = parsed("");
  ASSERT_TRUE(empty.add_table({"t"}).has_value());
  EXPECT_EQ(empty.text(), "[t]\n");

  // TOML does not let a header extend an inline table, so the refusal names p, the parent in the
  // way, and the text must come through unchanged.
  TomlDocument inline_table = parsed("p = { q = 1 }\n");
  EXPECT_EQ(inline_table.add_table({"p", "r"}).error().message(), "p is not a table");
  EXPECT_EQ(inline_table.text(), "p = { q = 1 }\n");
}

// Inline tables, which Codex reads as any other, are edited in their own
// text: members set, added and removed between the braces.
TEST(TomlSpliceTest, InlineTables) {
  // The edit is a function because the rows call different operations. The removals show which
  // separator goes: without a, "a = 1, " disappears; without b, ", b = 2" does; without the only
  // member, the inner spaces go too and {} is left.
  const struct {
    const char* name;
    std::string before;
    std::function<Result<void>(TomlDocument&)> edit;
    std::string after;
  } cases[] = {
      {"a member set in place", "m = { mine = { url = 'x' }, n = 1 } # c\n",
       [](TomlDocument& d) {
         return d.set_string({"m", "mine", "url"}, "y");
       },
       "m = { mine = { url = \"y\" }, n = 1 } # c\n"},
      {"a member added after the last", "m = { mine = { url = 'x' } }\n",
       [](TomlDocument& d) {
         return d.set_value_source({"m", "any"}, "{ a = true }");
       },
       "m = { mine = { url = 'x' }, any = { a = true } }\n"},
      {"into an empty one", "[t]\nm = {}\n",
       [](TomlDocument& d) {
         return d.set_bool({"t", "m", "k"}, true);
       },
       "[t]\nm = { k = true }\n"},
      {"the first of two removed", "m = { a = 1, b = 2 }\n",
       [](TomlDocument& d) {
         return d.remove({"m", "a"});
       },
       "m = { b = 2 }\n"},
      {"the last of two removed", "m = { a = 1, b = 2 }\n",
       [](TomlDocument& d) {
         return d.remove({"m", "b"});
       },
       "m = { a = 1 }\n"},
      {"the only one removed", "m = { a = { b = 1 } }\n",
       [](TomlDocument& d) {
         return d.remove({"m", "a"});
       },
       "m = {}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TomlDocument document = parsed(c.before);
    // Kept in a variable so that a failure can print the editor's own message.
    const auto edited = c.edit(document);
    ASSERT_TRUE(edited) << edited.error().message();
    EXPECT_EQ(document.text(), c.after);
  }
  // Dotted keys inside braces are not edited by offsets that may not fit.
  TomlDocument dotted = parsed("m = { a.b = 1 }\n");
  EXPECT_EQ(dotted.set_string({"m", "c"}, "x").error().message(), "m cannot be edited in place");
  EXPECT_EQ(dotted.text(), "m = { a.b = 1 }\n");
}

// A table copied from another document fills in what this one lacks, and
// keeps what it has.
TEST(TomlSpliceTest, AddingWhatIsMissingFromAnother) {
  // Of the four entries under any, the document below already has name, with another value. That
  // one must stay "Changed", while env_key and query_params arrive after it in their original
  // spelling and http_headers gets a new header at the end.
  const TomlDocument original = parsed(
      "[model_providers.any]\nname = 'Mine'\nenv_key = \"MY_KEY\"\nquery_params = { v = \"1\" }\n"
      "[model_providers.any.http_headers]\nX = \"y\"\n");
  TomlDocument document = parsed("model = 'o3'\n\n[model_providers.any]\nname = \"Changed\"\n");
  ASSERT_TRUE(document.add_missing(original, {"model_providers", "any"}));
  EXPECT_EQ(document.text(),
            "model = 'o3'\n\n[model_providers.any]\nname = \"Changed\"\nenv_key = \"MY_KEY\"\n"
            "query_params = { v = \"1\" }\n\n[model_providers.any.http_headers]\nX = \"y\"\n");
  TomlDocument empty = parsed("");
  ASSERT_TRUE(empty.add_missing(original, {"model_providers", "any"}));
  // Starting from nothing, the copy has to equal the original in values; its layout is not pinned
  // here.
  EXPECT_EQ(testing::tomllib_json(empty.text()), testing::tomllib_json(original.text()));
  EXPECT_TRUE(original.holds_array_of_tables({"model_providers"}) == false);
  // The array lies at a.b, so asking about a finds it one level below.
  EXPECT_TRUE(parsed("[[a.b]]\nc = 1\n").holds_array_of_tables({"a"}));
}

TEST(TomlSpliceTest, Removing) {
  // In the section row, the blank line after y = 1 goes with t, but "# about b" stays with its
  // header, leaving a single blank line before it. In the multi-line string row, the line starting
  // with # is part of the value of s, so it must not be taken for a comment belonging to [v].
  const struct {
    const char* name;
    std::string before;
    TomlPath path;
    std::string after;
  } cases[] = {
      {"a key line with its comment",
       "a = 1\nmodel_provider = \"any\" # x\nb = 2\n",
       {"model_provider"},
       "a = 1\nb = 2\n"},
      {"a section up to the next header's comments",
       "[a]\nx = 1\n\n[t]\ny = 1\n\n# about b\n[b]\nz = 1\n",
       {"t"},
       "[a]\nx = 1\n\n# about b\n[b]\nz = 1\n"},
      {"the last section takes the blank lines before it",
       "a = 1\n\n\n[t]\ny = 1\n",
       {"t"},
       "a = 1\n"},
      {"sub-sections and dotted keys", "[t]\nu.v = 1\n[t.w]\nz = 2\n[k]\n", {"t"}, "[k]\n"},
      {"an inline table in a standard table",
       "[m]\nany = { a = 1 }\nother = 2\n",
       {"m", "any"},
       "[m]\nother = 2\n"},
      {"array of tables", "[[m.any]]\na = 1\n[[m.any]]\na = 2\n", {"m", "any"}, ""},
      {"nothing there", "a = 1\n", {"b"}, "a = 1\n"},
      {"a comment that ends a multi-line string stays with its value",
       "[t]\ny = 1\n[u]\ns = \"\"\"\n#x\"\"\"\n[v]\n",
       {"t"},
       "[u]\ns = \"\"\"\n#x\"\"\"\n[v]\n"},
  };
  for (const auto& c : cases) {
    TomlDocument document = parsed(c.before);
    // Also holds for the row where nothing is there: removing an absent path succeeds and leaves
    // the text alone.
    ASSERT_TRUE(document.remove(c.path).has_value()) << c.name;
    EXPECT_EQ(document.text(), c.after) << c.name;
    EXPECT_EQ(document.kind(c.path), TomlKind::Missing) << c.name;
  }
}

// What the editor writes reads back the same in Python's own reader.
TEST(TomlSpliceTest, PythonReadsTheEditsBack) {
  // The line break inside the multi-line string is CRLF here, yet the JSON below expects
  // "Other\nProvider", since Python's reader turns CRLF into a line feed.
  TomlDocument document = parsed(
      "# Codex\r\nmodel = 'o3'\r\n\r\n[model_providers.other]\r\nname = "
      "\"\"\"Other\r\nProvider\"\"\"\r\n"
      "base_url = 'C:\\path'\r\n");
  // The value holds quotes and ends in a backslash; left unescaped, that backslash would escape
  // the closing quote.
  ASSERT_TRUE(document.set_string({"model_provider"}, "any\"quoted\"\\").has_value());
  ASSERT_TRUE(document.add_table({"model_providers", "any"}).has_value());
  ASSERT_TRUE(
      document.set_string({"model_providers", "any", "base_url"}, "http://h:1/v1").has_value());
  ASSERT_TRUE(
      document.set_bool({"model_providers", "any", "requires_openai_auth"}, true).has_value());
  // The expected keys are in alphabetical order, not document order: name comes before base_url in
  // the text but after it here. A key added to this test has to be placed accordingly.
  EXPECT_EQ(testing::tomllib_json(document.text()),
            R"({"model": "o3", "model_provider": "any\"quoted\"\\", "model_providers": {"any": )"
            R"({"base_url": "http://h:1/v1", "requires_openai_auth": true}, "other": )"
            R"({"base_url": "C:\\path", "name": "Other\nProvider"}}})");
}

}  // namespace
}  // namespace tarsk::core::cli_config
