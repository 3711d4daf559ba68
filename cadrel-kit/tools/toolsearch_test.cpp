/*
 * Checks the search tool's full answers, first over a small hand-made catalogue and then over one
 * collected from a tool map. The entries share one schema, so the expected text can be put
 * together from name and description alone. Comparing whole answers covers order and layout as
 * well as the choice of tools.
 */
#include "cadrel-kit/tools/toolsearch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "cadrel-kit/testing/scripted.hpp"
#include "cadrel-kit/testing/tool_bench.hpp"

namespace cadrel {
namespace {

ToolSearchEntry entry(std::string name, std::string description) {
  return {.name = std::move(name),
          .description = std::move(description),
          .schema = tarsk::base::json::parse(R"({"type":"object","properties":{}})").value()};
}

// Mirrors the tool's output exactly, including the two-space indent, "type" before "properties"
// and the blank line that ends a block.
std::string block(const std::string& name, const std::string& description) {
  return "## " + name + "\n" + description +
         "\n\nInput Schema:\n```json\n{\n  \"type\": \"object\",\n  \"properties\": {}\n}\n```\n\n";
}

TEST(ToolSearch, ExactSelectionAndKeywordScores) {
  testing::ToolBench bench({make_tool_search({
      entry("Edit", "Change a file in place"),
      entry("Grep", "Search file contents"),
      entry("Read", "Read a file"),
      entry("FileTool", "Writes things"),
      entry("Kelvin", "Temperatures"),
  })});
  const std::string edit = block("Edit", "Change a file in place");
  const std::string grep = block("Grep", "Search file contents");
  const std::string read = block("Read", "Read a file");
  const std::string file_tool = block("FileTool", "Writes things");
  // The order of the joined blocks is part of each expectation. "select:read, edit" answers Edit
  // first because the catalogue does, and a limit of 2.0 is ignored, so all four "file" matches
  // appear in catalogue order.
  static const struct {
    std::string input;
    std::string answer;
  } cases[] = {
      {R"({"query":"select:read, edit"})", edit + read},
      {R"({"query":"select:READ,read,Read"})", read},
      {R"({"query":"select:"})", "No tools found matching: select:"},
      {R"({"query":"select:,"})", "No tools found matching: select:,"},
      {R"({"query":"Select:Read"})", "No tools found matching: Select:Read"},
      // Two keywords in FileTool, one in the others; "read" twice in Read counts once.
      {R"({"query":"file write"})", file_tool + edit + grep + read},
      {R"({"query":"READ"})", read},
      {"{\"query\":\"file\u3000writes\"}", file_tool + edit + grep + read},
      {"{\"query\":\"\u212Aelvin\"}", block("Kelvin", "Temperatures")},  // Kelvin sign
      {R"({"query":"   "})", "No tools found matching:    "},
      {R"({"query":"file","max_results":0})", "No tools found matching: file"},
      {R"({"query":"file","max_results":2})", edit + grep},
      {R"({"query":"file","max_results":2.0})", edit + grep + read + file_tool},
      {R"({"query":"file","max_results":-1})", edit + grep + read + file_tool},
      {R"({"max_results":1})", "Invalid input: Missing 'query'"},
  };
  // The input is printed on failure, since the cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(bench.answer("ToolSearch", c.input), c.answer) << c.input;
}

TEST(ToolSearch, FiveAtMostAndNeverItself) {
  ToolMap tools;
  // Ten names contain "t", twice the default limit, so exactly five blocks show that the cut took
  // place.
  for (int i = 0; i < 10; ++i) {
    register_tool(tools, std::make_shared<testing::ScriptedTool>(
                             "T" + std::to_string(i), true,
                             [](const Json&, const ToolContext&) { return ToolResult{}; }));
  }
  // Registered with an empty catalogue; the refresh then replaces it, which is why the tool is
  // looked up again by name afterwards.
  register_tool(tools, make_tool_search());
  refresh_tool_search(tools);
  const auto answer =
      find_tool_by_name(tools, "ToolSearch")
          ->call(tarsk::base::json::parse(R"({"query":"t"})").value(), ToolContext{});
  const std::string text = testing::outcome_text(answer);
  std::size_t blocks = 0;
  for (auto at = text.find("## "); at != std::string::npos; at = text.find("## ", at + 1)) ++blocks;
  EXPECT_EQ(blocks, 5u);
  // With a single keyword all matches score 1, so the map's order puts T0 first.
  EXPECT_TRUE(text.starts_with("## T0\n")) << text;
  // Name selection ignores ASCII case, so this query would find the tool if its own catalogue
  // listed it.
  EXPECT_EQ(testing::outcome_text(
                find_tool_by_name(tools, "ToolSearch")
                    ->call(tarsk::base::json::parse(R"({"query":"select:toolsearch"})").value(),
                           ToolContext{})),
            "No tools found matching: select:toolsearch");
}

}  // namespace
}  // namespace cadrel
