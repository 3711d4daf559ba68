// The readers of the two marketplace files, on texts given here; the
// downloads are in marketplace_fetch_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/role_marketplace/csv_records.hpp"
#include "core/role_marketplace/marketplace_loaders.hpp"

namespace tarsk::core {
namespace {

using Strings = std::vector<std::string>;
using Records = std::vector<Strings>;

// The mixed case `a,b\r1,2\r3,4\n5,6\r\n` shows that a lone CR, a lone LF and a CRLF may end
// records within one text, and `a,b\n1,2` that the last record needs no line end.
TEST(CsvTable, ReadsQuotedFieldsAndEveryLineEnd) {
  const struct {
    std::string text;
    Records records;  // the header first
  } cases[] = {
      {"a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"a,b\r1,2\r3,4\n5,6\r\n", {{"a", "b"}, {"1", "2"}, {"3", "4"}, {"5", "6"}}},
      // Quoted commas, doubled quotes and line breaks of all three kinds.
      {"a,b\n\"x, y\",\"say \"\"hi\"\"\"\n\"1\r\n2\",\"3\r4\n5\"\n",
       {{"a", "b"}, {"x, y", "say \"hi\""}, {"1\r\n2", "3\r4\n5"}}},
      // Nothing trimmed; empty fields kept; empty lines skipped.
      {" a , b \n\n\r\n ,\n\"\",\"\"\n", {{" a ", " b "}, {" ", ""}, {"", ""}}},
      // A quote inside an unquoted field is text; text after a closing quote
      // joins the field.
      {"a,b\n5\" screen,\"ab\"c\n", {{"a", "b"}, {"5\" screen", "abc"}}},
      {"", {}},
      {"\n\r\n", {}},
  };
  for (const auto& c : cases) {
    auto table = read_csv_table(c.text);
    ASSERT_TRUE(table) << c.text << ": " << table.error().message();
    Records got;
    // A table with neither header nor records, as from an empty text, must leave the list empty.
    // Pushing its empty header would give one empty row and fail against `{}`.
    if (!table->header.empty() || !table->records.empty()) got.push_back(table->header);
    for (const auto& record : table->records) got.push_back(record);
    EXPECT_EQ(got, c.records) << c.text;
  }
}

TEST(CsvTable, RefusesRecordsOfAnotherLengthAndOpenQuotes) {
  EXPECT_EQ(read_csv_table("a,b\n1,2\n3\n").error().message(),
            "record 3 (line 3) has 1 fields, but the header has 2");
  EXPECT_EQ(read_csv_table("a,b\n\"x\ny\",2\n3,4,5\n").error(),
            (CsvError{CsvError::Kind::FieldCount, 4, 3, 3, 2}));
  EXPECT_EQ(read_csv_table("a,b\n\"x\ny\",2\n3,4,5\n").error().message(),
            "record 3 (line 4) has 3 fields, but the header has 2");
  // An open quote is reported at the line where it began, although the text runs on for two more
  // line breaks.
  EXPECT_EQ(read_csv_table("a,b\n1,\"2\n\n").error(), (CsvError{CsvError::Kind::UnclosedQuote, 2}));
  EXPECT_EQ(read_csv_table("a,b\n1,\"2\n\n").error().message(),
            "quoted field starting on line 2 is not closed");
}

constexpr std::string_view kVelmoraPrefix = "Failed to parse Velmora CSV: ";

// Keeps an absent tag list apart from an empty one in comparisons: absent becomes `(none)`, empty
// stays empty.
Strings tags_of(const RoleMarketplaceEntry& entry) {
  return entry.tags.value_or(Strings{"(none)"});
}

// Columns are found by header name, so neither their order nor the unused `extra` matters. Of the
// four rows, two are dropped because the act or the prompt is blank after trimming.
TEST(VelmoraCsv, BuildsEntriesFromTheActAndPromptColumns) {
  const auto entries = parse_velmora_csv(
      "extra,act,prompt,for_devs,type\n"
      "x,  Node.js Expert ,\" Explain Node. \",FALSE,\n"
      "x,Blank prompt,\"  \",TRUE,Coding\n"
      "x, ,Blank act,TRUE,Coding\n"
      "x,Node js expert,Again.,,\n");
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  RoleMarketplaceEntry expected;
  // The slug is in lower case, with the dot and the space each turned into a hyphen, so `Node.js
  // Expert` and `Node js expert` both end as `node-js-expert`.
  expected.id = "velmora-node-js-expert";
  expected.name = "Node.js Expert";
  expected.description = "Explain Node.";
  expected.system_prompt = "Explain Node.";
  expected.tags = Strings{};
  expected.avatar = "💬";
  expected.avatar_type = "emoji";
  expected.avatar_value = "💬";
  expected.source_kind = "velmora";
  expected.source_ref = "velmora://node-js-expert";
  expected.marketplace_source = "velmora";
  EXPECT_EQ((*entries)[0], expected);
  // Equal slugs give equal ids and references; both entries stay.
  EXPECT_EQ((*entries)[1].id, expected.id);
  EXPECT_EQ((*entries)[1].source_ref, expected.source_ref);
}

// The two columns are treated differently. The type is trimmed and put in lower case, beyond ASCII
// too, and a blank one adds no tag. The for_devs value ignores case but is not trimmed: `True`
// adds `developer`, ` true` does not.
TEST(VelmoraCsv, TagsComeFromTypeThenForDevs) {
  const struct {
    std::string for_devs;
    std::string type;
    Strings tags;
  } cases[] = {
      {"", "", {}},
      {"TRUE", "", {"developer"}},
      {"True", "  ", {"developer"}},
      {" true", "", {}},
      {"yes", "\tCoding ", {"coding"}},
      {"true", "Coding", {"coding", "developer"}},
      {"", "ÜBER Tools", {"über tools"}},
  };
  for (const auto& c : cases) {
    // The values go between quotes without escaping, so a new case containing a double quote would
    // have to double it.
    auto entries = parse_velmora_csv("act,prompt,for_devs,type\nA,P,\"" + c.for_devs + "\",\"" +
                                     c.type + "\"\n");
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(tags_of(entries->front()), c.tags) << "'" << c.for_devs << "' '" << c.type << "'";
  }
  // Without either column, no tags.
  EXPECT_EQ(tags_of(parse_velmora_csv("prompt,act\nP,A\n")->front()), Strings{});
}

// Good rows do not survive a bad one: in the first case `A,P` is valid, yet the short row `B`
// refuses the text. Column names match by case, so `Prompt` does not count as `prompt`. A repeated
// for_devs is refused even with no data rows.
TEST(VelmoraCsv, RefusesTheWholeFileOnAnyReadOrColumnError) {
  const struct {
    std::string text;
    std::string error;  // after the prefix
  } cases[] = {
      {"act,prompt\nA,P\nB\n", "record 3 (line 3) has 1 fields, but the header has 2"},
      {"name,prompt\nA,P\n", "missing field `act`"},
      {"act,Prompt\nA,P\n", "missing field `prompt`"},
      {"act,prompt,act\nA,P,B\n", "duplicate field `act`"},
      {"act,prompt,type,type\nA,P,x,y\n", "duplicate field `type`"},
      {"act,prompt,for_devs,for_devs\n", "duplicate field `for_devs`"},
      {"act,prompt\n\"A,P\n", "quoted field starting on line 2 is not closed"},
  };
  for (const auto& c : cases) {
    auto entries = parse_velmora_csv(c.text);
    ASSERT_FALSE(entries) << c.text;
    EXPECT_EQ(entries.error(), std::string(kVelmoraPrefix) + c.error) << c.text;
  }
  // Without data records a missing column is no error, and other repeated
  // columns never are.
  EXPECT_EQ(parse_velmora_csv("title,text\n")->size(), 0u);
  EXPECT_EQ(parse_velmora_csv("").value().size(), 0u);
  EXPECT_EQ(parse_velmora_csv("x,act,x,prompt\n1,A,2,P\n")->size(), 1u);
}

constexpr std::string_view kQandorPrefix = "Failed to parse Qandor roles: ";

// A pair gives the act first and the prompt second. The repeated `note` passes because the record
// does not use that key, and the third element is dropped because its prompt is blank after
// trimming.
TEST(QandorJson, ReadsObjectsAndPairs) {
  const auto entries = parse_qandor_roles(
      " \n[{\"act\": \" 雅思写作考官 \", \"prompt\": \"评分\", \"note\": 1, \"note\": 2},"
      " [\"Linux\", \" Be a shell \"], {\"prompt\": \"  \", \"act\": \"Blank\"}]\n ");
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  RoleMarketplaceEntry expected;
  // Non-ASCII characters enter the id as percent-encoded UTF-8 bytes: 雅 becomes `%E9%9B%85`, and
  // the six characters give eighteen escapes.
  expected.id = "qandor-zh-%E9%9B%85%E6%80%9D%E5%86%99%E4%BD%9C%E8%80%83%E5%AE%98";
  expected.name = "雅思写作考官";
  expected.description = "评分";
  expected.system_prompt = "评分";
  expected.tags = Strings{"中文"};
  expected.avatar = "🧠";
  expected.avatar_type = "emoji";
  expected.avatar_value = "🧠";
  expected.source_kind = "qandor-zh";
  // Unlike the id, the reference holds the trimmed act itself, neither encoded nor put in lower
  // case; the second entry likewise keeps `Linux` here but has `linux` in its id.
  expected.source_ref = "qandor-zh://雅思写作考官";
  expected.marketplace_source = "qandor-zh";
  EXPECT_EQ((*entries)[0], expected);
  EXPECT_EQ((*entries)[1].id, "qandor-zh-linux");
  EXPECT_EQ((*entries)[1].source_ref, "qandor-zh://Linux");
  EXPECT_EQ((*entries)[1].system_prompt, "Be a shell");
  EXPECT_EQ(parse_qandor_roles("[]")->size(), 0u);
}

// Syntax errors carry a position: in `[] []` the second array opens at column 4. Errors in the
// shape of well-formed JSON carry none.
TEST(QandorJson, RefusesTheWholeFileOnAnyReaderError) {
  const struct {
    std::string text;
    std::string error;  // after the prefix
  } cases[] = {
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"{\"act\": \"A\", \"prompt\": \"P\"}", "invalid type: map, expected a sequence"},
      {"[] []",
       "parse error at line 1, column 4: syntax error while parsing value - unexpected '['; "
       "expected end of input"},
      {"[{\"act\": \"A\"}]", "missing field `prompt`"},
      {"[{\"act\": 1, \"prompt\": \"P\"}]", "invalid type: integer `1`, expected a string"},
      {"[{\"act\": \"A\", \"act\": \"B\", \"prompt\": \"P\"}]", "duplicate field `act`"},
      {"[[\"A\"]]", "invalid length 1, expected struct RoleJsonEntry with 2 elements"},
      {"[[\"A\", \"P\", \"X\"]]", "invalid length 3, expected fewer elements in array"},
      {"[\"A\"]", "invalid type: string \"A\", expected struct RoleJsonEntry"},
  };
  for (const auto& c : cases) {
    auto entries = parse_qandor_roles(c.text);
    ASSERT_FALSE(entries) << c.text;
    EXPECT_EQ(entries.error(), std::string(kQandorPrefix) + c.error) << c.text;
  }
}

}  // namespace
}  // namespace tarsk::core
