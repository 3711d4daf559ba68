/*
 * Checks the texts, the input schema and the read-only flags of the config tool. The first test
 * runs its steps in order against one store, so later answers depend on earlier sets; the second
 * asks a bare tool for its flags without calling it.
 */
#include "cadrel-kit/tools/config_tool.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "cadrel-kit/testing/tool_bench.hpp"

namespace cadrel {
namespace {

TEST(ConfigTool, SetGetAndListShowCompactJson) {
  testing::ToolBench bench({make_config_tool()});
  // Order matters: the first two steps need an empty store, and the closing "list" expects the
  // three keys set before it, sorted by key although "b" was set before "a". The bench shows
  // invalid input and error results with different prefixes, so the steps also tell these two
  // apart.
  static const struct {
    const char* input;
    const char* answer;
  } steps[] = {
      {R"({"action":"list"})", "No config values set."},
      {R"({"action":"get","key":"b"})", "Config key \"b\" not found"},
      {R"({"action":"set","key":"b","value":"x y"})", "Config set: b = \"x y\""},
      {R"({"action":"get","key":"b"})", "\"x y\""},
      {R"({"action":"set","key":"a"})", "Config set: a = null"},
      {R"({"action":"set","key":"o","value":{"k": [1, 2.5, true]}})",
       "Config set: o = {\"k\":[1,2.5,true]}"},
      {R"({"action":"list"})", "a = null\nb = \"x y\"\no = {\"k\":[1,2.5,true]}"},
      {R"({"action":"get"})", "Invalid input: key required for get"},
      {R"({"action":"set","value":1})", "Invalid input: key required for set"},
      {R"({"action":"GET","key":"b"})", "[error] Unknown action: GET"},
      {R"({"key":"b"})", "Invalid input: Missing 'action'"},
  };
  for (const auto& s : steps) EXPECT_EQ(bench.answer("Config", s.input), s.answer) << s.input;
  EXPECT_EQ(bench.schema("Config"),
            R"({"type":"object","properties":{"action":{"type":"string","enum":["get","set",)"
            R"("list"],"description":"Operation to perform"},"key":{"type":"string",)"
            R"j("description":"Config key"},"value":{"description":"Config value (for set)"}},)j"
            R"("required":["action"],"additionalProperties":false})");
}

// The flags must hold for unusable input too: an unknown action, an empty object and a bare JSON
// string all count as writes.
TEST(ConfigTool, FlagsFollowTheAction) {
  auto tool = make_config_tool();
  static const struct {
    const char* input;
    bool reads;
  } cases[] = {{R"({"action":"get"})", true},
               {R"({"action":"list"})", true},
               {R"({"action":"set"})", false},
               {R"({"action":"drop"})", false},
               {R"({})", false},
               {R"("get")", false}};
  for (const auto& c : cases) {
    const Json input = tarsk::base::json::parse(c.input).value();
    EXPECT_EQ(tool->is_read_only(input), c.reads) << c.input;
    // Both flags share one expected value because the tool derives the second from the first.
    EXPECT_EQ(tool->is_concurrency_safe(input), c.reads) << c.input;
  }
}

}  // namespace
}  // namespace cadrel
