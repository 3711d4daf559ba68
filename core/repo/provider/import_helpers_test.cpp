#include "core/repo/provider/import_helpers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string_view>;
using Names = std::vector<std::string>;

// ---- cc_switch_db_path ----

TEST(CcSwitchDbPathTest, TakesHomeThenUserProfile) {
  const std::string bad_utf8 = "/home/\xff";
  static const struct {
    std::optional<std::string_view> home;
    std::optional<std::string_view> user_profile;
    std::string expected;
  } cases[] = {
      {"/home/ana", std::nullopt, "/home/ana/.cc-switch/cc-switch.db"},
      {"/home/ana", "C:/Users/ana", "/home/ana/.cc-switch/cc-switch.db"},
      {std::nullopt, "/profiles/ana", "/profiles/ana/.cc-switch/cc-switch.db"},
      {bad_utf8, "/profiles/ana", "/profiles/ana/.cc-switch/cc-switch.db"},
  };
  for (const auto& c : cases) {
    auto path = cc_switch_db_path(c.home, c.user_profile);
    ASSERT_TRUE(path) << c.expected;
    EXPECT_EQ(path->string(), c.expected);
  }
}

TEST(CcSwitchDbPathTest, NoUsableHomeIsNotFound) {
  for (auto home : {std::optional<std::string_view>(), std::optional<std::string_view>("\xc3")}) {
    auto path = cc_switch_db_path(home, std::nullopt);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind(), CoreError::Kind::NotFound);
    EXPECT_EQ(path.error().display(), "Not found: Could not determine home directory");
  }
}

TEST(CcSwitchDbPathTest, ReadsTheEnvironment) {
  const char* saved = std::getenv("HOME");
  const std::optional<std::string> saved_home =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  auto path = cc_switch_db_path();
  if (saved_home) {
    ::setenv("HOME", saved_home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home.path() / ".cc-switch" / "cc-switch.db");
  EXPECT_FALSE(std::filesystem::exists(*path));
}

// ---- read_text_column ----

TEST(ReadTextColumnTest, TextTrimmedIntegersAsDecimalOthersNone) {
  testing::TempDir dir;
  auto conn = testing::open_test_database(dir / "cc.db");
  ASSERT_TRUE(conn.execute("CREATE TABLE t (v)"));
  ASSERT_TRUE(conn.execute(
      "INSERT INTO t (rowid, v) VALUES (1, '  hello world '), (2, '   '), (3, -5), (4, 1.5), "
      "(5, NULL), (6, x'6869'), (7, ''), (8, '42'), (9, 9223372036854775807)"));
  static const struct {
    int rowid;
    std::optional<std::string> expected;
  } cases[] = {
      {1, "hello world"}, {2, std::nullopt}, {3, "-5"},
      {4, std::nullopt},  {5, std::nullopt}, {6, std::nullopt},
      {7, std::nullopt},  {8, "42"},         {9, "9223372036854775807"},
  };
  for (const auto& c : cases) {
    auto stmt = conn.prepare("SELECT v, v AS other FROM t WHERE rowid = ?");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, c.rowid));
    ASSERT_TRUE(stmt->step().value_or(false));
    EXPECT_EQ(read_text_column(*stmt, "v"), c.expected) << "row " << c.rowid;
    EXPECT_EQ(read_text_column(*stmt, "missing"), std::nullopt);
  }
}

// ---- find_string_by_keys ----

TEST(FindStringByKeysTest, ListedKeysAtOneLevelBeforeAnyDeeperLevel) {
  static const struct {
    const char* json;
    Keys keys;
    std::optional<std::string> expected;
  } cases[] = {
      // Every listed key at the top is tried before the nested object.
      {R"({"env":{"baseUrl":"https://deep"},"base_url":"https://top"})",
       {"baseUrl", "base_url"},
       "https://top"},
      // A blank member is skipped: later keys, then deeper levels.
      {R"({"baseUrl":"   ","base_url":" https://second "})",
       {"baseUrl", "base_url"},
       "https://second"},
      {R"({"baseUrl":"  ","env":{"baseUrl":"https://deep"}})", {"baseUrl"}, "https://deep"},
      // List order decides, not member order.
      {R"({"key":"k1","apiKey":"k2"})", {"apiKey", "key"}, "k2"},
      // A non-string listed member is passed over and searched like any value.
      {R"({"apiKey":{"apiKey":"inner"}})", {"apiKey"}, "inner"},
      {R"({"apiKey":42,"other":"x"})", {"apiKey"}, std::nullopt},
      // Depth first in member order, arrays in element order.
      {R"({"a":{"b":{"k":"first"}},"c":{"k":"second"}})", {"k"}, "first"},
      {R"([{"x":1},[{"k":" in array "}],{"k":"later"}])", {"k"}, "in array"},
      {R"("k")", {"k"}, std::nullopt},
      {R"({})", {"k"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_string_by_keys(base::json::parse(c.json).value(), c.keys), c.expected) << c.json;
  }
}

// ---- collect_model_names / collect_model_value ----

TEST(CollectModelNamesTest, WalksEveryDepthKeepingRepeats) {
  static const struct {
    const char* json;
    Names expected;
  } cases[] = {
      {R"({"model":"m1","models":["m2",{"id":"m3"},{"name":" m4 "}]})", {"m1", "m2", "m3", "m4"}},
      // The named members in their fixed order, then "models", then the walk
      // over every member (which reaches "model" inside the list again).
      {R"({"models":[{"model":"b"}],"GEMINI_MODEL":"g","defaultModel":"d"})", {"d", "g", "b", "b"}},
      {R"({"env":{"ANTHROPIC_MODEL":"claude-x","primary_model":"p"}})", {"p", "claude-x"}},
      // Only the first of id, model, name that exists counts.
      {R"({"models":[{"id":7,"model":"skipped"}]})", {"skipped"}},
      {R"({"model":{"id":"","name":"n"}})", {}},
      {R"({"model":"  ","models":[null,3,true]})", {}},
      {R"([{"model":"a"},{"default_model":"b"}])", {"a", "b"}},
  };
  for (const auto& c : cases) {
    Names out{"seed"};
    collect_model_names(base::json::parse(c.json).value(), out);
    Names expected{"seed"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected) << c.json;
  }
}

TEST(CollectModelNamesTest, ModelValueOfOneValue) {
  static const struct {
    const char* json;
    Names expected;
  } cases[] = {
      {R"(" gpt-4o ")", {"gpt-4o"}},   {R"([" a ",["b"],{"id":"c"}])", {"a", "b", "c"}},
      {R"({"id":5,"model":"m"})", {}}, {R"({"name":"n","model":"m"})", {"m"}},
      {R"({"other":"x"})", {}},        {R"(12)", {}},
  };
  for (const auto& c : cases) {
    Names out;
    collect_model_value(base::json::parse(c.json).value(), out);
    EXPECT_EQ(out, c.expected) << c.json;
  }
}

// ---- is_placeholder_key ----

TEST(IsPlaceholderKeyTest, MarksAnywhereInAnyCase) {
  static const struct {
    std::string key;
    bool placeholder;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"sk-abc*def", true},
      {"\u2022\u2022\u2022\u2022", true},
      {"sk-\u2022\u2022\u2022\u2022-1234", true},
      {"YOUR_KEY", true},
      {"prefix-Your-Api-Key-here", true},
      {"sk-XxX123", true},
      {"[REDACTED]", true},
      // U+212A KELVIN SIGN lower-cases to an ASCII k.
      {"your_\u212Aey", true},
      {"sk-proj-4f9A0b7C2d8E", false},
      {"  sk-ant-api03-real  ", false},
      {"sk-xx-x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_placeholder_key(c.key), c.placeholder) << c.key;
  }
}

// ---- sha256_hex_of_parts ----

TEST(Sha256HexOfPartsTest, EachPartEndsWithAZeroByte) {
  EXPECT_EQ(sha256_hex_of_parts({"abc"}),
            "dc1114cd074914bd872cc1f9a23ec910ea2203bc79779ab2e17da25782a624fc");
  EXPECT_EQ(sha256_hex_of_parts({"missing-id"}),
            "7903da331d3bc84d5ed1b79c18904fc94421101a94c15aefd25970f2aba41066");
  EXPECT_EQ(sha256_hex_of_parts({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(sha256_hex_of_parts({"ab", "c"}), sha256_hex_of_parts({"a", "bc"}));
  EXPECT_NE(sha256_hex_of_parts({"a", ""}), sha256_hex_of_parts({"a"}));
  EXPECT_EQ(sha256_hex_of_parts({"ab", "c"}), sha256_hex_of_parts({"ab", "c"}));
}

// ---- candidate_key_prefix ----

TEST(CandidateKeyPrefixTest, NeverShowsTheWholeKey) {
  static const struct {
    std::string key;
    std::string expected;
  } cases[] = {
      {"sk-ant-api03-abcdefghij", "sk-ant-a..."},
      {"0123456789abcdef", "01234567..."},
      {"0123456", "0123..."},
      {"abc", "ab..."},
      {"", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_key_prefix(c.key), c.expected) << c.key;
}

// ---- push_unique_string ----

TEST(PushUniqueStringTest, DropsExactRepeatsOnly) {
  Names ids;
  push_unique_string(ids, "p1");
  push_unique_string(ids, "p2");
  push_unique_string(ids, "p1");
  push_unique_string(ids, "P1");
  EXPECT_EQ(ids, (Names{"p1", "p2", "P1"}));
}

// ---- base_url_match_key / api_path_match_key ----

TEST(MatchKeyTest, BaseUrl) {
  static const struct {
    std::string_view input;
    std::string expected;
  } cases[] = {
      {"  https://api.example.com/v1/  ", "https://api.example.com/v1"},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"https://h///", "https://h"},
      // Slashes go first, then exclamation marks.
      {"https://h/v1!/", "https://h/v1"},
      {"https://h/v1/!", "https://h/v1/"},
      {"https://h!!", "https://h"},
      {"HTTPS://H", "HTTPS://H"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base_url_match_key(c.input), c.expected) << c.input;
}

TEST(MatchKeyTest, ApiPath) {
  static const struct {
    std::optional<std::string_view> input;
    std::string expected;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"/v1/chat/completions/", "v1/chat/completions"},
      {" /v1/messages! ", "v1/messages"},
      {"//v1/responses//!!", "v1/responses"},
      {"/v1!/", "v1!"},
      {"/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_path_match_key(c.input), c.expected) << c.input.value_or("<none>");
  }
}

}  // namespace
}  // namespace tarsk::core
