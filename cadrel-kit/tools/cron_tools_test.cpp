/*
 * Runs the three cron tools through one bench as a single scripted session and compares each
 * answer text exactly. It then checks two flags and that a second set of tools starts with an
 * empty store.
 */
#include "cadrel-kit/tools/cron_tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cadrel-kit/testing/tool_bench.hpp"

namespace cadrel {
namespace {

TEST(CronTools, CreateDeleteAndListWithTheExactTexts) {
  testing::ToolBench bench(make_cron_tools());
  // Exactly the preview limit: cron_1 uses it unchanged and must be listed without dots, while
  // cron_2 adds one byte and must be cut.
  const std::string fifty(50, 'c');
  // 49 ASCII bytes and a euro sign across bytes 50 to 52: cut before the sign.
  const std::string split = std::string(49, 'e') + "\xE2\x82\xAC!";
  // The steps share state and must stay in order. Three creates fail between cron_3 and the last
  // one, which still gets cron_4: rejected input uses up no number, and the deleted cron_2 is not
  // handed out again.
  static const struct {
    const char* tool;
    std::string input;
    std::string answer;
  } steps[] = {
      {"CronList", "{}", "No cron jobs scheduled."},
      {"CronCreate", R"({"name":"a","schedule":"not cron","command":")" + fifty + "\"}",
       "Cron job created: cron_1 \"a\" schedule=\"not cron\""},
      {"CronCreate", R"({"name":"b","schedule":"","command":")" + fifty + "d\"}",
       "Cron job created: cron_2 \"b\" schedule=\"\""},
      {"CronCreate", R"({"name":"c","schedule":"* * * * *","command":")" + split + "\"}",
       "Cron job created: cron_3 \"c\" schedule=\"* * * * *\""},
      {"CronCreate", R"({"name":1,"schedule":"x","command":"y"})", "Invalid input: Missing 'name'"},
      {"CronCreate", R"({"name":"n"})", "Invalid input: Missing 'schedule'"},
      {"CronCreate", R"({"name":"n","schedule":"s"})", "Invalid input: Missing 'command'"},
      {"CronList", "{}",
       "[cron_1] enabled \"a\" schedule=\"not cron\" command=\"" + fifty + "\"\n" +
           "[cron_2] enabled \"b\" schedule=\"\" command=\"" + fifty + "...\"\n" +
           "[cron_3] enabled \"c\" schedule=\"* * * * *\" command=\"" + std::string(49, 'e') +
           "...\""},
      {"CronDelete", R"({"id":"cron_2"})", "Cron job deleted: cron_2"},
      {"CronDelete", R"({"id":"cron_2"})", "[error] Cron job not found: cron_2"},
      {"CronDelete", R"({"id":2})", "Invalid input: Missing 'id'"},
      {"CronCreate", R"({"name":"d","schedule":"s","command":"x"})",
       "Cron job created: cron_4 \"d\" schedule=\"s\""},
  };
  for (const auto& s : steps) EXPECT_EQ(bench.answer(s.tool, s.input), s.answer) << s.input;
  EXPECT_TRUE(bench.tool("CronList").is_concurrency_safe(Json::object()));
  EXPECT_FALSE(bench.tool("CronDelete").is_read_only(Json::object()));
  // The first bench still holds jobs here, so an empty list shows that stores are not shared
  // between calls of the factory.
  EXPECT_EQ(testing::ToolBench(make_cron_tools()).answer("CronList", "{}"),
            "No cron jobs scheduled.");
}

}  // namespace
}  // namespace cadrel
