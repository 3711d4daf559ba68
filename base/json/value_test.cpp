#include "base/json/value.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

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

TEST(JsonWrite, StrictCompactRefusesBadUtf8) {
  EXPECT_EQ(compact_strict(Json{{"a", "caf\xc3\xa9"}}), std::string("{\"a\":\"café\"}"));
  auto refused = compact_strict(Json::array({"ok", "bad \xff"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid UTF-8 byte at index 4: 0xFF");
}

}  // namespace
}  // namespace tarsk::base::json
