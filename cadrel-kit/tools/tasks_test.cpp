/*
 * Drives the task tools through a bench with JSON text as input and compares their answers word
 * for word. One test runs a long chain of calls on a single store, so each answer may depend on
 * the calls before it. The others check the printed record, the flags and schemas, and the time
 * format that the records use.
 */
#include "cadrel-kit/tools/tasks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "cadrel-kit/testing/tool_bench.hpp"
#include "cadrel-kit/tools/tool_support.hpp"

namespace cadrel {
namespace {

using testing::ToolBench;

// One call: the tool's name, its input as JSON text and the exact answer. An answer starting with
// "[error]" is a result marked as an error; "Invalid input:" comes from a ToolError.
struct Step {
  const char* tool;
  const char* input;
  const char* answer;
};

// Steps run in the order given and a mismatch does not stop the run, so one wrong answer can make
// later steps fail too. The tool and input are printed to find the first.
void run_steps(const ToolBench& bench, std::initializer_list<Step> steps) {
  for (const auto& step : steps)
    EXPECT_EQ(bench.answer(step.tool, step.input), step.answer) << step.tool << " " << step.input;
}

// The refused subject 7 uses no number, which is why D becomes task_4 after A, B and C. Ids match
// by exact case, so TASK_1 is unknown, and the number 1 as an id counts as missing. For task_1 the
// status 7 is ignored while the output beside it is stored. Owner 5 is dropped, so C is listed
// without an "@".
TEST(TaskTools, ARunOfCallsWithTheirExactAnswers) {
  ToolBench bench(make_task_tools());
  run_steps(
      bench,
      {
          {"TaskList", "{}", "No tasks."},
          {"TaskCreate", R"({"subject":"A"})", "Created task: task_1"},
          {"TaskCreate", R"({"subject":"B","owner":"ann","description":"d"})",
           "Created task: task_2"},
          {"TaskCreate", R"({"subject":"C","owner":5})", "Created task: task_3"},
          {"TaskCreate", R"({"subject":7})", "Invalid input: Missing 'subject'"},
          {"TaskGet", R"({"id":1})", "Invalid input: Missing 'id'"},
          {"TaskGet", R"({"id":"TASK_1"})", "[error] Task not found: TASK_1"},
          {"TaskOutput", R"({"id":"task_1"})", "(no output yet)"},
          {"TaskUpdate", R"({"id":"task_2","status":"in_progress"})", "Updated task: task_2"},
          // A bad status changes nothing, not even the fields given beside it.
          {"TaskUpdate", R"({"id":"task_1","status":"Pending","output":"x","owner":"o"})",
           "[error] Invalid status: Pending"},
          {"TaskOutput", R"({"id":"task_1"})", "(no output yet)"},
          {"TaskUpdate", R"({"id":"task_9"})", "[error] Task not found: task_9"},
          {"TaskUpdate", R"({"id":"task_1","output":"built","status":7})", "Updated task: task_1"},
          {"TaskStop", R"({"id":"task_1"})", "Task stopped: task_1"},
          {"TaskOutput", R"({"id":"task_1"})", "built"},  // no reason: output kept
          {"TaskStop", R"({"id":"task_3","reason":"dup"})", "Task stopped: task_3"},
          {"TaskOutput", R"({"id":"task_3"})", "Stopped: dup"},
          {"TaskStop", R"({"id":"nope"})", "[error] Task not found: nope"},
          {"TaskList", "{}",
           "- [task_1] A (Cancelled)\n- [task_2] B (InProgress) @ann\n- [task_3] C (Cancelled)"},
          {"TaskUpdate", R"({"id":"task_3","status":"pending"})", "Updated task: task_3"},
          {"TaskCreate", R"({"subject":"D"})", "Created task: task_4"},
      });
  // A new tool set starts empty and counts from 1 again.
  ToolBench fresh(make_task_tools());
  run_steps(fresh, {{"TaskList", "{}", "No tasks."},
                    {"TaskCreate", R"({"subject":"E"})", "Created task: task_1"}});
}

// Parses the text only to learn the creation time, then compares the raw text, so that key order,
// indent and the escaped quotes are checked as well.
TEST(TaskTools, GetPrintsTheRecordAsIndentedJson) {
  ToolBench bench(make_task_tools());
  bench.answer("TaskCreate", R"({"subject":"Say \"hi\""})");
  const std::string text = bench.answer("TaskGet", R"({"id":"task_1"})");
  const Json record = tarsk::base::json::parse(text).value();
  const std::string created = record.at("created_at").get<std::string>();
  // Equal because TaskCreate copies the first time and does not read the clock twice.
  EXPECT_EQ(record.at("updated_at"), created);
  EXPECT_TRUE(created.ends_with("+00:00")) << created;
  // The time differs on each run, so the expected text is built around the parsed value. Fields
  // never set must appear as null, not be left out.
  EXPECT_EQ(text,
            "{\n  \"id\": \"task_1\",\n  \"subject\": \"Say \\\"hi\\\"\",\n"
            "  \"status\": \"pending\",\n  \"owner\": null,\n  \"description\": null,\n"
            "  \"metadata\": {},\n  \"output\": null,\n  \"created_at\": \"" +
                created + "\",\n  \"updated_at\": \"" + created + "\"\n}");
}

TEST(TaskTools, NamesFlagsAndSchemas) {
  ToolBench bench(make_task_tools());
  static const struct {
    const char* name;
    bool read_only;
  } flags[] = {{"TaskCreate", false}, {"TaskGet", true},   {"TaskList", true},
               {"TaskUpdate", false}, {"TaskStop", false}, {"TaskOutput", true}};
  // One expected value serves both flags, since the task tools pass the same value for the two.
  for (const auto& f : flags) {
    EXPECT_EQ(bench.tool(f.name).is_read_only(Json::object()), f.read_only) << f.name;
    EXPECT_EQ(bench.tool(f.name).is_concurrency_safe(Json::object()), f.read_only) << f.name;
  }
  EXPECT_EQ(bench.tool("TaskStop").description(), "Stop/cancel a running task.");
  // Compared as text, so the order of the properties and of the allowed status words counts too.
  EXPECT_EQ(bench.schema("TaskUpdate"),
            R"({"type":"object","properties":{"id":{"type":"string","description":"Task ID"},)"
            R"("status":{"type":"string","enum":["pending","in_progress","completed","failed",)"
            R"("cancelled"],"description":"New task status"},"owner":{"type":"string",)"
            R"("description":"New task owner"},"output":{"type":"string","description":)"
            R"("Task output/result"}},"required":["id"],"additionalProperties":false})");
  EXPECT_EQ(bench.schema("TaskList"),
            R"({"type":"object","properties":{},"additionalProperties":false})");
}

// The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 120ms stays ".120" and not
// ".12", while 123456700ns needs all nine.
TEST(ToolTimes, Rfc3339WithTheFewestFractionDigits) {
  using namespace std::chrono;
  const auto base = sys_days{year{2025} / 3 / 1} + 8h + 15min + 30s;
  static const struct {
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {0ns, "2025-03-01T08:15:30+00:00"},
      {123ms, "2025-03-01T08:15:30.123+00:00"},
      {120ms, "2025-03-01T08:15:30.120+00:00"},
      {123456us, "2025-03-01T08:15:30.123456+00:00"},
      {123456700ns, "2025-03-01T08:15:30.123456700+00:00"},
      {1ns, "2025-03-01T08:15:30.000000001+00:00"},
  };
  // The sum counts in nanoseconds, so it is cast to the system clock's own unit for the call.
  for (const auto& c : cases)
    EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(base + c.fraction)), c.text);
}

}  // namespace
}  // namespace cadrel
