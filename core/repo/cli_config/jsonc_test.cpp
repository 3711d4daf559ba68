/*
 * Pins down how JSONC text is read and edited, down to the exact bytes and the wording of errors.
 * Most checks are tables of a text, a change and the expected result, run through one loop. An
 * edit case parses the text, applies its change to a copy of the value and gives the original text
 * with that copy to splice_jsonc. The result is compared as text and then read again, so that a
 * wrong expected text cannot pass unnoticed. The last test chains two edits, the second working on
 * the output of the first.
 */
#include "core/repo/cli_config/jsonc.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "base/json/compare.hpp"

namespace tarsk::core::cli_config {
namespace {

TEST(JsoncTest, CommentsAndTrailingCommasRead) {
  // The text mixes what a naive stripper would trip over: quotes inside a comment must not open a
  // string, and the slashes inside the string "//not a comment" must not open a comment. It also
  // has a byte order mark, one CRLF among LF line ends, and closing commas at three depths.
  const auto value = parse_jsonc(
      "\xEF\xBB\xBF{\n  // a comment \"with quotes\"\n  \"a\": \"//not a comment\", /* b */\n"
      "  \"list\": [1, 2,],\r\n  \"o\": {\"x\": 1,},\n}\n");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(value->dump(), R"({"a":"//not a comment","list":[1,2],"o":{"x":1}})");
  // A repeated key as JSON.parse reads it: the first place, the last value.
  EXPECT_EQ(parse_jsonc(R"({"a": 1, "b": [{"x": 1, "x": {"y": 1, "y": 2}}], "a": 3})")->dump(),
            R"({"a":3,"b":[{"x":{"y":2}}]})");

  // Lines and columns count from 1. In `{"a": 1 / 2}` the slash is the ninth character, hence
  // column 9. The two comma cases show that a comma is a closing one only after a value: `[,]` is
  // refused at column 2, the comma itself, and `{"a": 1,,}` at column 9, the second comma.
  const struct {
    const char* text;
    const char* error;
  } refusals[] = {
      {"{\n  /* open", "comment not closed (it opens at line 2 column 3)"},
      {"{\"a\": 1 / 2}", "'/' that opens no comment at line 1 column 9"},
      {"{\"a\": 1,,}", "parse error at line 1, column 9"},
      {"[,]", "parse error at line 1, column 2"},
      {"# hash\n{}", "parse error at line 1, column 1"},
  };
  // Only the start of the message is compared, because a parse error goes on with the parser's own
  // words after the position.
  for (const auto& r : refusals) {
    const auto refused = parse_jsonc(r.text);
    ASSERT_FALSE(refused) << r.text;
    EXPECT_TRUE(refused.error().message.starts_with(r.error)) << refused.error().message;
  }
  // NUL bytes after the object, which every tool refuses.
  EXPECT_EQ(parse_jsonc(std::string_view("{}\n\0\0", 5), JsonDialect::Strict).error().message,
            "a NUL byte at line 2 column 1");

  // What each tool's own reader takes: Claude Code no comment, Gemini CLI
  // no closing comma.
  const std::string_view commented = "{\n  // c\n  \"a\": 1\n}";
  const std::string_view closing = "{\"a\": [1,]}";
  // The same text is refused under one dialect and read under the next, so the refusal comes from
  // the dialect and not from the text.
  EXPECT_EQ(parse_jsonc(commented, JsonDialect::Strict).error().message,
            "a comment at line 2 column 3 (this file takes none)");
  EXPECT_TRUE(parse_jsonc(commented, JsonDialect::Comments));
  EXPECT_EQ(parse_jsonc(closing, JsonDialect::Comments).error().message,
            "a comma before a closing bracket at line 1 column 9 (this file takes none)");
  EXPECT_TRUE(parse_jsonc(closing, JsonDialect::CommentsAndClosingCommas));
  EXPECT_EQ(json_dialect_of(CliTool::ClaudeCode), JsonDialect::Strict);
  EXPECT_EQ(json_dialect_of(CliTool::Gemini), JsonDialect::Comments);
  EXPECT_EQ(json_dialect_of(CliTool::OpenCode), JsonDialect::CommentsAndClosingCommas);
  EXPECT_EQ(json_dialect_of(CliTool::Cursor), JsonDialect::CommentsAndClosingCommas);
}

// Only the members whose values change are touched; every other byte of
// the file, comments included, stays.
TEST(JsoncTest, SplicesOnlyTheChangedMembers) {
  // Used by the cases that only add members. Indexing a missing "env" creates it as an object, so
  // the one change covers a filled "env", an empty one and none at all.
  const std::function<void(Json&)> connect = [](Json& root) {
    root["apiKey"] = "k";
    root["env"]["ANTHROPIC_BASE_URL"] = "u";
  };
  // `change` works on the parsed value and knows nothing of the text; `spliced` is the whole
  // expected text, so a stray space or a lost comment fails the case.
  const struct {
    const char* name;
    const char* text;
    std::function<void(Json&)> change;
    const char* spliced;
  } cases[] = {
      {"comments and trailing commas",
       "{\n  // mine\n  \"model\": \"opus\", /* kept */\n  \"env\": {\n    \"FOO\": \"1\", // why\n"
       "  },\n}\n",
       connect,
       "{\n  // mine\n  \"model\": \"opus\", /* kept */\n  \"env\": {\n    \"FOO\": \"1\", // why\n"
       "    \"ANTHROPIC_BASE_URL\": \"u\",\n  },\n  \"apiKey\": \"k\",\n}\n"},
      {"one line", R"({"model": "opus", "env": {}})", connect,
       R"({"model": "opus", "env": {"ANTHROPIC_BASE_URL": "u"}, "apiKey": "k"})"},
      {"an empty object in a file of lines", "{\n\t\"env\": {}\n}", connect,
       "{\n\t\"env\": {\n\t\t\"ANTHROPIC_BASE_URL\": \"u\"\n\t},\n\t\"apiKey\": \"k\"\n}"},
      {"nothing at all", "{}", connect, R"({"apiKey": "k", "env": {"ANTHROPIC_BASE_URL": "u"}})"},
      {"line ends", "{\r\n  \"a\": 1 // last\r\n}\r\n", connect,
       "{\r\n  \"a\": 1, // last\r\n  \"apiKey\": \"k\",\r\n  \"env\": {\r\n"
       "    \"ANTHROPIC_BASE_URL\": \"u\"\r\n  }\r\n}\r\n"},
      {"a value replaced in place", "{\n  \"a\": /* old */ 1, // one\n  \"b\": [1,\n 2]\n}",
       [](Json& root) {
         // A number becomes an object and an array over two lines becomes a string. The new object
         // takes the indentation of its place (four spaces inside, two before its brace), and the
         // comment between the colon and the old value survives.
         root["a"] = Json::object({{"x", 1}});
         root["b"] = "two";
       },
       "{\n  \"a\": /* old */ {\n    \"x\": 1\n  }, // one\n  \"b\": \"two\"\n}"},
      {"members removed, first, middle and last",
       "{\n  \"a\": 1,\n  // about b\n  \"b\": 2, // b\n  \"c\": 3,\n  \"d\": 4\n}",
       [](Json& root) {
         // Once "d" is gone "b" is the last member, so the comma after it must go as well: this
         // text has no closing comma to keep. Both comments of "b" stay, although the lines around
         // them are removed.
         root.erase("a");
         root.erase("c");
         root.erase("d");
       },
       "{\n  // about b\n  \"b\": 2 // b\n}"},
      {"the last member removed, the file's closing comma kept", "{\"a\": 1, \"b\": 2,}",
       [](Json& root) { root.erase("b"); }, "{\"a\": 1,}"},
      {"the last member removed, the object's closing comma on a line of its own",
       "{\n  \"a\": 1,\n  \"b\": 2 // b\n  , // end\n}", [](Json& root) { root.erase("b"); },
       "{\n  \"a\": 1,\n   // end\n}"},
      {"members removed from one line", R"({"a": 1, "b": 2, "c": 3, "d": 4})",
       [](Json& root) {
         // With no line of its own to take along, a removed member takes one comma and the space
         // beside it, so no double gap is left.
         root.erase("a");
         root.erase("c");
       },
       R"({"b": 2, "d": 4})"},
      {"every member removed, one added", "{\n  \"a\": 1,\n  \"b\": 2\n}",
       [](Json& root) {
         // The object is emptied and filled in the same edit. The new member still gets a line and
         // the two-space indentation of the removed ones.
         root.erase("a");
         root.erase("b");
         root["c"] = true;
       },
       "{\n  \"c\": true\n}"},
      {"a repeated key: the member a reader keeps is edited, the other and its comment stay",
       "{\"a\":1, // first\n \"a\":2}", [](Json& root) { root["a"] = 5; },
       "{\"a\":1, // first\n \"a\":5}"},
      {"a repeated object: the last one is edited", "{\"env\": {\"X\": 1}, \"env\": {\"Y\": 2}}",
       [](Json& root) { root["env"]["K"] = "u"; },
       "{\"env\": {\"X\": 1}, \"env\": {\"Y\": 2, \"K\": \"u\"}}"},
      {"a byte order mark", "\xEF\xBB\xBF{\"a\": 1}", [](Json& root) { root["b"] = 2; },
       "\xEF\xBB\xBF{\"a\": 1, \"b\": 2}"},
      {"a comment after the last member stays with it, on one line",
       "{\"theme\": \"dark\" /* keep */}", [](Json& root) { root["k"] = 1; },
       "{\"theme\": \"dark\" /* keep */, \"k\": 1}"},
      {"a comment after the last member stays with it, on lines",
       "{\n  \"theme\": \"dark\" /* keep */\n}", [](Json& root) { root["k"] = 1; },
       "{\n  \"theme\": \"dark\", /* keep */\n  \"k\": 1\n}"},
      {"a comment over lines after the last member stays with it",
       "{\n  \"a\": 1 /* one\n  two */\n}", [](Json& root) { root["b"] = 2; },
       "{\n  \"a\": 1, /* one\n  two */\n  \"b\": 2\n}"},
      {"the last member removed takes its own comment line",
       "{\n  \"a\": 1,\n  // about b\n  \"b\": 2\n}", [](Json& root) { root.erase("b"); },
       "{\n  \"a\": 1\n}"},
      {"a member removed takes its comment lines, not those above a blank line",
       "{\n  \"a\": 1, // a\n  // notes\n\n  // about b\n  /* more\n  */\n  \"b\": 2,\n  \"c\": "
       "3\n}",
       [](Json& root) { root.erase("b"); }, "{\n  \"a\": 1, // a\n  // notes\n\n  \"c\": 3\n}"},
      {"a blank line inside a comment above a removed member parts nothing",
       "{\n  \"a\": 1,\n  /* about\n\n     b */\n  \"b\": 2\n}",
       [](Json& root) { root.erase("b"); }, "{\n  \"a\": 1\n}"},
      {"a removed member takes the comment that follows it over lines",
       "{\n  \"a\": 1,\n  \"b\": 2 /* one\n  two */\n}", [](Json& root) { root.erase("b"); },
       "{\n  \"a\": 1\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_jsonc(c.text);
    ASSERT_TRUE(value) << value.error().message;
    // The change is made on a copy of what the text holds, so members the case does not mention
    // stay equal and must keep their text.
    Json changed = *value;
    c.change(changed);
    auto edited = splice_jsonc(c.text, changed);
    ASSERT_TRUE(edited) << edited.error().message;
    const std::string spliced = *edited;
    EXPECT_EQ(spliced, c.spliced);
    auto reread = parse_jsonc(spliced);
    ASSERT_TRUE(reread) << reread.error().message;
    // Ties the expected text to the value asked for: a `spliced` written wrongly in the table
    // would match nothing here.
    EXPECT_TRUE(base::json::same_members(*reread, changed)) << reread->dump();
  }
  // An edit that would lose a comment, or let an earlier twin of a removed
  // member be read, is refused with the reason; so is a text that is no
  // object.
  const struct {
    const char* text;
    std::function<void(Json&)> change;
    const char* reason;
  } refusals[] = {
      {"{\"a\": {/* c */ \"x\": 1}}", [](Json& root) { root["a"] = 5; },
       "a comment inside the value of \"a\" would be lost"},
      {"{\"a\": 1, \"b\": 2, \"a\": 3}", [](Json& root) { root.erase("a"); },
       "\"a\" is repeated in its object"},
      {"[1]",
       [](Json& root) {
         // The new value is an object, so the refusal can only come from the text, which holds an
         // array.
         root = Json::object({{"a", 1}});
       },
       "it holds no JSON object"},
  };
  for (const auto& r : refusals) {
    // The fallback object only matters if a text did not read; the three texts here do.
    Json changed = parse_jsonc(r.text).value_or(Json::object());
    r.change(changed);
    const auto edited = splice_jsonc(r.text, changed);
    ASSERT_FALSE(edited) << r.text << " -> " << *edited;
    EXPECT_EQ(edited.error().message, r.reason);
  }
}

// Adding the gateway's entries and taking them out again gives the file
// back byte for byte.
TEST(JsoncTest, AddedMembersRemovedGiveTheTextBack) {
  // The four texts differ in what the undo must respect: a closing comma, a single line, CRLF with
  // a comment after the last member, and tabs around a nested object.
  for (const char* text :
       {"{\n  // mine\n  \"model\": \"opus\", /* kept */\n  \"env\": {\n    \"FOO\": \"1\", // "
        "why\n"
        "  },\n}\n",
        "{\"a\": 1}", "{\r\n  \"a\": 1 // last\r\n}\r\n", "{\n\t\"env\": {\"x\": 1}\n}"}) {
    SCOPED_TRACE(text);
    const Json original = *parse_jsonc(text);
    Json connected = original;
    connected["apiKey"] = "k";
    connected["env"]["ANTHROPIC_BASE_URL"] = "u";
    const std::string spliced = *splice_jsonc(text, connected);
    Json back = *parse_jsonc(spliced);
    back.erase("apiKey");
    back["env"].erase("ANTHROPIC_BASE_URL");
    // Where the text had no "env", connecting created it. Erasing its only key would leave `"env":
    // {}` behind, so the object goes too.
    if (!original.contains("env")) back.erase("env");
    // Starts from the edited text, not from the first one. The comma that the addition put after a
    // last member, as in `"a": 1, // last`, must therefore be taken out again.
    EXPECT_EQ(*splice_jsonc(spliced, back), text);
  }
}

}  // namespace
}  // namespace tarsk::core::cli_config
