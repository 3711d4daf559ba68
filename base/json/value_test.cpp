#include "base/json/value.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/text.hpp"

namespace tarsk::base::json {
namespace {

TEST(JsonWrite, CompactAndPrettyKeepOrderAndReplaceBadUtf8) {
  const Json value = {{"z", 1},
                      {"a", Json::array({0.7, "caf\xc3\xa9", nullptr})},
                      {"e", Json::object()},
                      {"bad", "x\xff"},
                      {"n", Json::array()}};
  EXPECT_EQ(compact(value),
            "{\"z\":1,\"a\":[0.7,\"café\",null],\"e\":{},\"bad\":\"x\xef\xbf\xbd\",\"n\":[]}");
  EXPECT_EQ(pretty(value),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    0.7,\n"
            "    \"café\",\n"
            "    null\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"bad\": \"x\xef\xbf\xbd\",\n"
            "  \"n\": []\n"
            "}");
  EXPECT_EQ(pretty(Json{{"a", {1}}}, 4), "{\n    \"a\": [\n        1\n    ]\n}");
  EXPECT_EQ(pretty(Json{{"a", 1}}, 0), "{\n\"a\": 1\n}");
  EXPECT_EQ(pretty(Json("s")), "\"s\"");
}

TEST(JsonWrite, PrettyAtMostStopsAtItsCapOnACharacterBoundary) {
  const Json value = {{"é", Json::array({"caf\xc3\xa9", 1, Json::object()})}, {"b", "x\xff"}};
  const std::string whole = pretty(value, 2);
  // Every cap from nothing to past the end gives the longest beginning that
  // does not split a character.
  for (std::size_t cap = 0; cap <= whole.size() + 2; ++cap) {
    std::size_t kept = std::min(cap, whole.size());
    while (kept > 0 && kept < whole.size() &&
           (static_cast<unsigned char>(whole[kept]) & 0xC0) == 0x80)
      --kept;
    EXPECT_EQ(pretty_at_most(value, cap, 2), whole.substr(0, kept)) << cap;
  }
  EXPECT_EQ(pretty_at_most(value, 1000, 4), pretty(value, 4));
  // A small value whose indented text would be far larger is cut short
  // without writing the rest.
  Json deep = Json::array();
  for (int i = 0; i < 120; ++i) deep = Json::array({deep});
  Json many = Json::array();
  for (int i = 0; i < 2000; ++i) many.push_back(deep);
  EXPECT_EQ(pretty_at_most(many, 1 << 20).size(), std::size_t{1} << 20);
}

// compact writes text itself where it can; each case must come out exactly
// as the library's own writer has it.
TEST(JsonWrite, CompactMatchesTheLibraryWriterByteForByte) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls += "\x7f\"\\/";
  const std::vector<std::string> texts = {
      "",
      "plain",
      controls,
      "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf",
      // Bad UTF-8 of every kind: lone tails, cut sequences, overlong forms,
      // surrogates, beyond U+10FFFF, bytes never used.
      "\x80",
      "a\xc3",
      "\xc3(",
      "\xc0\xaf",
      "\xe0\x80\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "\xff\xfe",
      "ok\xe4\xb8",
      "\xe4\xb8\"q",
      "\xf0\x9f\x98",
  };
  Json all = Json::array();
  for (const auto& text : texts) {
    const Json value(text);
    EXPECT_EQ(compact(value), value.dump(-1, ' ', false, Json::error_handler_t::replace)) << text;
    EXPECT_EQ(compact_string(text), compact(value)) << text;
    all.push_back(value);
    all.push_back(Json{{text, text}});
  }
  all.push_back(Json::array({0, -1, 7u, INT64_MIN, UINT64_MAX, 0.1, -0.0, 1e300, 14.0, 1.5e-7}));
  all.push_back(Json{{"", Json::object()}, {"b", Json::array({true, false, nullptr})}});
  all.push_back(Json::binary({1, 2}));
  EXPECT_EQ(compact(all), all.dump(-1, ' ', false, Json::error_handler_t::replace));
}

TEST(JsonWrite, StrictCompactRefusesBadUtf8) {
  EXPECT_EQ(compact_strict(Json{{"a", "caf\xc3\xa9"}}), std::string("{\"a\":\"café\"}"));
  auto refused = compact_strict(Json::array({"ok", "bad \xff"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid UTF-8 byte at index 4: 0xFF");
}

TEST(JsonAppendMember, KeepsEveryMemberInOrderAcrossTheVectorsGrowth) {
  // Nine members take the vector through several growths; the values moved
  // across them, the nested one included, stay whole, and a repeated key
  // stays a member of its own.
  Json object = Json::object();
  const Json nested = {{"messages", Json::array({"a", "b"})}, {"n", 2}};
  Json& first = append_member(object, "nested", nested);
  EXPECT_EQ(first, nested);
  for (int i = 0; i < 7; ++i) append_member(object, "k" + std::to_string(i), i);
  append_member(object, "k0", Json::array()).push_back("again");
  EXPECT_EQ(compact(object),
            R"({"nested":{"messages":["a","b"],"n":2},"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,)"
            R"("k5":5,"k6":6,"k0":["again"]})");
}

}  // namespace
}  // namespace tarsk::base::json
