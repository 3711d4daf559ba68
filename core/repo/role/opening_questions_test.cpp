/*
 * Checks the writing and reading of opening questions through tables of cases, each result
 * flattened to one string so that a single comparison covers values, order and errors. The
 * resolver's cases also capture the log, because the warnings are part of what it promises. One
 * test feeds the writer's output to the reader, and the last pins the parser's error messages.
 */
#include "core/repo/role/opening_questions.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace tarsk::core {
namespace {

using Questions = std::vector<RoleOpeningQuestion>;

// Joins both stored texts with a space, or gives the error's display text, so success and failure
// fit in the same expected column.
std::string texts_of(const Result<OpeningQuestionTexts>& texts) {
  if (!texts) return texts.error().display();
  return texts->legacy_json + " " + texts->v2_json;
}

// Inputs with several faults pin the order of the checks: an empty content under a title of 100
// letters, a line feed and one more letter breaks all three rules and must report the newline.
TEST(ValidateOpeningQuestions, TrimsDropsBlanksAndChecksTitlesInOrder) {
  std::string eighty_letters;
  // Each step appends one letter of two bytes, giving 80 characters in 160 bytes, so a limit
  // counted in bytes would fail the case that must pass.
  for (int i = 0; i < 80; ++i) eighty_letters += "\xc3\xa9";  // é
  const struct {
    const char* what;
    Questions in;
    std::string result;
  } cases[] = {
      {"none", {}, R"([] {"version":2,"items":[]})"},
      {"trimmed, blank question dropped, order kept",
       {{" a ", std::nullopt}, {"  ", "  "}, {"\tb", " T "}},
       R"(["a","b"] {"version":2,"items":[{"title":null,"content":"a"},{"title":"T","content":"b"}]})"},
      {"content without a title needs no check",
       {{std::string(500, 'x') + "\n", std::nullopt}},
       "[\"" + std::string(500, 'x') +
           "\"] {\"version\":2,\"items\":[{\"title\":null,\"content\":\"" + std::string(500, 'x') +
           "\"}]}"},
      {"title but no content",
       {{"  ", "T"}},
       "Validation error: opening question content cannot be empty"},
      {"newline checked before length and content",
       {{"", std::string(100, 'x') + "\nx"}},
       "Validation error: opening question title cannot contain newlines"},
      {"carriage return",
       {{"c", "a\rb"}},
       "Validation error: opening question title cannot contain newlines"},
      {"length before content",
       {{"", std::string(81, 'x')}},
       "Validation error: opening question title is too long"},
      {"80 two-byte letters pass",
       {{"c", eighty_letters}},
       "[\"c\"] {\"version\":2,\"items\":[{\"title\":\"" + eighty_letters +
           "\",\"content\":\"c\"}]}"},
      {"81 do not",
       {{"c", eighty_letters + "\xc3\xa9"}},
       "Validation error: opening question title is too long"},
      {"line separator is not a newline",
       {{"c", "a\u2028b"}},
       R"(["c"] {"version":2,"items":[{"title":"a)"
       "\u2028"
       R"(b","content":"c"}]})"},
      {"the first failure wins",
       {{"ok", std::nullopt}, {"", "T"}, {"c", "a\nb"}},
       "Validation error: opening question content cannot be empty"},
      {"bad UTF-8",
       {{"a\xff", std::nullopt}},
       "Validation error: Invalid role list JSON: invalid UTF-8 sequence at byte index 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts_of(validate_opening_questions(c.in)), c.result) << c.what;
}

// Writes each question as title, bar, content and semicolon, with "-" for no title: a question "a"
// titled "T" followed by an untitled "b" gives "T|a;-|b;". An empty list gives an empty string.
std::string resolved(const Result<Questions>& questions) {
  if (!questions) return questions.error().display();
  std::string out;
  for (const auto& q : *questions) out += (q.title ? *q.title : "-") + "|" + q.content + ";";
  return out;
}

constexpr const char* kInvalid = "Validation error: opening questions JSON is invalid";
constexpr const char* kIgnored = "opening questions v2 JSON ignored; using legacy content";
constexpr const char* kRecovered = "opening questions legacy JSON invalid; recovering from v2";
constexpr const char* kMismatch = "opening questions v2 projection mismatch; using legacy content";
// Ends in the logged field as the capture renders it, so the case also checks that the version
// found, 3, is reported.
constexpr const char* kUnknownVersion =
    "unknown opening questions v2 version; ignoring v2 column version=3";

// The cases are grouped by the state of the legacy text. A blank text and "[]" are not the same:
// "[]" is a valid empty list, so next to a version 3 text it wins with two warnings, while a blank
// one next to an unreadable versioned text is an error.
TEST(ResolveOpeningQuestions, ChoosesTheColumnToTrustAndSaysWhy) {
  const std::string valid_v2 =
      R"({"version":2,"items":[{"title":"T","content":"a"},{"title":null,"content":"b"}]})";
  const struct {
    const char* legacy;
    std::optional<std::string> v2;
    const char* result;
    std::vector<std::string> warnings;
  } cases[] = {
      // blank legacy
      {"", std::nullopt, "", {}},
      {" \t\u3000", std::string("  "), "", {}},
      {"", std::string("nope"), kInvalid, {"invalid opening questions v2 JSON: "}},
      {"", valid_v2, "T|a;-|b;", {}},
      // invalid legacy
      {"[{}]", std::nullopt, kInvalid, {}},
      {"{", std::string(""), kInvalid, {}},
      {"[1]", std::string(R"({"version":3,"items":[]})"), kInvalid, {kUnknownVersion}},
      {"[1]", valid_v2, "T|a;-|b;", {kRecovered}},
      // valid legacy: taken as stored, neither trimmed nor dropped
      {R"([" a ",""])", std::nullopt, "-| a ;-|;", {}},
      {"[]", std::string(R"({"version":3,"items":[]})"), "", {kUnknownVersion, kIgnored}},
      {R"(["a"])", std::string("[]"), "-|a;", {"invalid opening questions v2 JSON: ", kIgnored}},
      // both valid: the versioned list when it projects onto the legacy one
      {R"(["a","b"])", valid_v2, "T|a;-|b;", {}},
      {R"(["a","c"])", valid_v2, "-|a;-|c;", {kMismatch}},
      {R"(["a"])", valid_v2, "-|a;", {kMismatch}},
      {R"(["a ","b"])", valid_v2, "-|a ;-|b;", {kMismatch}},
      // the versioned reader's other accepted shapes
      {R"(["a"])", std::string(R"({"items":["a"],"extra":1,"version":2})"), "-|a;", {}},
      {R"(["a"])", std::string(R"([2,[{"content":"a","title":"X"}]])"), "X|a;", {}},
  };
  for (const auto& c : cases) {
    // Built inside the loop so that each case has a capture of its own. Level Trace lets lower
    // levels in too, so an unexpected debug line would also upset the count below.
    tarsk::testing::LogCapture log(base::log::Level::Trace);
    EXPECT_EQ(resolved(resolve_opening_questions(c.legacy, c.v2)), c.result) << c.legacy;
    const auto lines = log.lines();
    // Must stop the test on a mismatch, because the loop below indexes the expected warnings by
    // the number of captured lines.
    ASSERT_EQ(lines.size(), c.warnings.size()) << c.legacy << "\n" << log.text();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].level, base::log::Level::Warn);
      EXPECT_EQ(lines[i].target, kOpeningQuestionsLogTarget);
      // Only the start is compared, since the invalid JSON warning goes on with the parser's own
      // message.
      EXPECT_TRUE(lines[i].message.starts_with(c.warnings[i])) << lines[i].message;
    }
  }
}

TEST(ResolveOpeningQuestions, ReadsBackWhatValidationWrote) {
  // Mixes text to trim, a missing title and a blank question. The blank one is dropped on writing,
  // so three of the four come back.
  const Questions in = {{" one ", " First "}, {"two", std::nullopt}, {"", " "}, {"three", "3"}};
  auto texts = validate_opening_questions(in);
  ASSERT_TRUE(texts);
  tarsk::testing::LogCapture log(base::log::Level::Trace);
  EXPECT_EQ(resolved(resolve_opening_questions(texts->legacy_json, texts->v2_json)),
            "First|one;-|two;3|three;");
  // An empty log shows that the two texts agreed and that neither fallback was taken.
  EXPECT_EQ(log.text(), "");
}

// The record may be an object or a two-element array, so missing parts are reported differently:
// by field name for the object, by length for the array.
TEST(OpeningQuestionsV2, NamesItsTypeAndRefusesRepeatsAndShortArrays) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected struct OpeningQuestionsV2"},
      {R"({"version":2})", "missing field `items`"},
      {R"({"items":[]})", "missing field `version`"},
      {R"({"version":2,"version":2,"items":[]})", "duplicate field `version`"},
      {R"({"version":-1,"items":[]})", "invalid value: integer `-1`, expected u32"},
      {R"([2])", "invalid length 1, expected struct OpeningQuestionsV2 with 2 elements"},
      {R"([2,[],0])", "invalid length 3, expected fewer elements in array"},
      {R"({"version":2,"items":[{"content":"a","content":"b"}]})",
       "data did not match any variant of untagged enum RoleOpeningQuestionWire"},
  };
  for (const auto& c : cases) {
    auto read = parse_opening_questions_v2(c.text);
    // The word "reads" stands in for a message when parsing succeeds, so a text accepted by
    // mistake shows up as a plain mismatch.
    EXPECT_EQ(read ? "reads" : read.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace tarsk::core
