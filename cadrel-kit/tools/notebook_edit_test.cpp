/*
 * Drives NotebookEditTool end to end against a notebook in a temporary folder, and checks
 * notebook_source_lines on its own. The fixture writes a fresh n.ipynb for each test; run()
 * flattens a call's outcome into one string, while cells() and the Python check read the result
 * back from disk. The edit test applies its calls in sequence to one file, so its later cell
 * numbers depend on the earlier inserts. The refusal test compares error texts and then confirms
 * that the refused calls left the file bytes alone.
 */
#include "cadrel-kit/tools/notebook_edit.hpp"
#include "base/json/value.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "base/json/parse.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace cadrel {
namespace {

using tarsk::testing::read_file;
using tarsk::testing::TempDir;
using tarsk::testing::write_file;

// One-space indentation, a final line break, a code cell with outputs and a
// markdown cell.
constexpr const char* kNotebook = R"nb({
 "cells": [
  {
   "cell_type": "code",
   "execution_count": 3,
   "metadata": {"tags": []},
   "outputs": [{"name": "stdout", "output_type": "stream", "text": ["é\n"]}],
   "source": ["print('é')"]
  },
  {
   "cell_type": "markdown",
   "metadata": {},
   "source": ["# Title"]
  }
 ],
 "metadata": {"kernelspec": {"display_name": "Python 3", "language": "python", "name": "python3"}},
 "nbformat": 4,
 "nbformat_minor": 4
}
)nb";

class NotebookEdit : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so edits never carry over. The one-space layout
  // and final line break of the input differ from what a successful edit writes, so the layout
  // check can pass only once the file has been written anew.
  void SetUp() override { write_file(dir_ / "n.ipynb", kNotebook); }

  // Gives both kinds of failure a distinguishable text: a ToolError gets the "ToolError: " prefix,
  // whereas a refusal that the tool returns as a result shows its own "Error: " text. Only the
  // first content block is looked at; at() and std::get throw if it is absent or not text, which
  // fails the test.
  std::string run(const Json& input) {
    const auto outcome = NotebookEditTool().call(input, context_);
    if (!outcome) return "ToolError: " + outcome.error().display();
    return std::get<ToolResultText>(outcome->content.at(0)).text;
  }

  // Parsed from disk on every call, so an assertion sees the last write; value() throws if the
  // file is no longer JSON.
  Json cells() { return tarsk::base::json::parse(read_file(dir_ / "n.ipynb")).value().at("cells"); }

  // nbformat accepts the file, and Python's two-space dump of it (keys in
  // their order, UTF-8, no final line break) is the file byte for byte.
  void expect_valid_two_space_notebook() {
    // Exit status 3 means only the layout differs; an unreadable or invalid notebook raises in
    // Python, which ends with status 1 and a traceback.
    const std::string script =
        "import json, sys, nbformat\n"
        "text = open(sys.argv[1], encoding='utf-8').read()\n"
        "nbformat.validate(nbformat.reads(text, as_version=4))\n"
        "same = json.dumps(json.loads(text), indent=2, ensure_ascii=False) == text\n"
        "sys.exit(0 if same else 3)\n";
    write_file(dir_ / "check.py", script);
    // Debian's python3-nbformat sits beside the system interpreter.
    const std::string command = "/usr/bin/python3 '" + (dir_ / "check.py").string() + "' '" +
                                (dir_ / "n.ipynb").string() + "' > '" +
                                (dir_ / "check.log").string() + "' 2>&1";
    // Both output streams go to check.log, so a failed expectation prints the traceback.
    EXPECT_EQ(std::system(command.c_str()), 0) << read_file(dir_ / "check.log");
  }

  TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order, and cwd is taken from
  // dir_.
  ToolContext context_{.cwd = dir_.path().string(), .shell = {}, .tool_text = "", .abort = {}};
};

TEST(NotebookSource, Lines) {
  // Only "\n" splits, so "\r" stays with its line. "a\r\nb\n" gives three pieces, the last one
  // empty; joined together, the pieces give the content back exactly.
  EXPECT_EQ(notebook_source_lines(""), Json::array({""}));
  EXPECT_EQ(notebook_source_lines("a\nb"), Json::array({"a\n", "b"}));
  EXPECT_EQ(notebook_source_lines("a\r\nb\n"), Json::array({"a\r\n", "b\n", ""}));
}

TEST_F(NotebookEdit, InsertReplaceDelete) {
  // Inserting at 1 puts the new cell before the old cell 1, so "# Title" moves to index 2. The
  // relative file_path is resolved against the context's cwd, and the answer names the resulting
  // path.
  EXPECT_EQ(run({{"file_path", "n.ipynb"},
                 {"command", "insert"},
                 {"cell_number", 1},
                 {"cell_type", "markdown"},
                 {"source", "## Sub\ntext"}}),
            "Notebook insert: cell 1 in " + (dir_ / "n.ipynb").string());
  expect_valid_two_space_notebook();
  // Compact text is compared instead of values so that key order counts too. A markdown cell gets
  // no outputs or execution_count.
  EXPECT_EQ(tarsk::base::json::compact(cells().at(1)),
            R"({"cell_type":"markdown","source":["## Sub\n","text"],"metadata":{}})");

  // The notebook now has three cells, so number 3 equals the count and appends. With no type and
  // no source given, the cell becomes code with [""] as its source.
  run({{"file_path", "n.ipynb"}, {"command", "insert"}, {"cell_number", 3}});
  expect_valid_two_space_notebook();
  EXPECT_EQ(tarsk::base::json::compact(cells().at(3)),
            R"({"cell_type":"code","source":[""],"metadata":{},"outputs":[],)"
            R"("execution_count":null})");

  // Replace keeps the other keys (outputs, count) and turns a markdown cell
  // into code when no type is given; an empty type keeps the cell's own.
  run({{"file_path", "n.ipynb"},
       {"command", "replace"},
       {"cell_number", 0},
       {"source", "x = 1\n"}});
  expect_valid_two_space_notebook();
  EXPECT_EQ(tarsk::base::json::compact(cells().at(0)),
            R"({"cell_type":"code","execution_count":3,"metadata":{"tags":[]},)"
            R"("outputs":[{"name":"stdout","output_type":"stream","text":["é\n"]}],)"
            R"("source":["x = 1\n",""]})");
  // Cell 2 is the original "# Title" cell, shifted by the first insert.
  run({{"file_path", "n.ipynb"},
       {"command", "replace"},
       {"cell_number", 2},
       {"cell_type", ""},
       {"source", "plain"}});
  EXPECT_EQ(cells().at(2).at("cell_type"), "markdown");

  // Deletes the appended cell, the last of four, leaving three.
  EXPECT_EQ(run({{"file_path", "n.ipynb"}, {"command", "delete"}, {"cell_number", 3}}),
            "Notebook delete: cell 3 in " + (dir_ / "n.ipynb").string());
  expect_valid_two_space_notebook();
  EXPECT_EQ(cells().size(), 3u);
}

TEST_F(NotebookEdit, Refusals) {
  // Three kinds of damage: "cells" that is not an array, a cell that is not an object, and JSON
  // cut off in the middle.
  write_file(dir_ / "bad.ipynb", "{\"cells\": 5}");
  write_file(dir_ / "odd.ipynb", "{\"cells\": [7], \"nbformat\": 4}");
  write_file(dir_ / "broken.ipynb", "{\"cells\": [");
  // The number must be a non-negative JSON integer: 2.0 and -1 are both reported as missing. With
  // two cells, insert accepts up to 2 and delete up to 1, hence the refusals of 3 and 2. The
  // missing file is paired with an unknown command to pin the order: the file error wins.
  const struct {
    Json input;
    std::string text;
  } cases[] = {
      {{{"command", "insert"}, {"cell_number", 0}},
       "ToolError: Invalid input: Missing 'file_path'"},
      {{{"file_path", "n.ipynb"}, {"cell_number", 0}},
       "ToolError: Invalid input: Missing 'command'"},
      {{{"file_path", "n.ipynb"}, {"command", "insert"}, {"cell_number", 2.0}},
       "ToolError: Invalid input: Missing 'cell_number'"},
      {{{"file_path", "n.ipynb"}, {"command", "insert"}, {"cell_number", -1}},
       "ToolError: Invalid input: Missing 'cell_number'"},
      {{{"file_path", "n.ipynb"}, {"command", "insert"}, {"cell_number", 3}},
       "Error: Cell 3 does not exist"},
      {{{"file_path", "n.ipynb"}, {"command", "delete"}, {"cell_number", 2}},
       "Error: Cell 2 does not exist"},
      {{{"file_path", "n.ipynb"}, {"command", "Insert"}, {"cell_number", 0}},
       "Error: Unknown command 'Insert'"},
      {{{"file_path", "missing.ipynb"}, {"command", "Insert"}, {"cell_number", 0}},
       "Error: No such file or directory"},
      {{{"file_path", "bad.ipynb"}, {"command", "insert"}, {"cell_number", 0}},
       "Error: Invalid notebook format"},
      {{{"file_path", "odd.ipynb"}, {"command", "replace"}, {"cell_number", 0}},
       "Error: Invalid notebook format"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.input), c.text) << tarsk::base::json::compact(c.input);
  // Only the start is compared, as the column and the rest of the message depend on the parser.
  EXPECT_TRUE(run({{"file_path", "broken.ipynb"}, {"command", "insert"}, {"cell_number", 0}})
                  .starts_with("Error: Invalid JSON: parse error at line 1, column"));
  // Still the original one-space text, so a refused call does not even reformat the file.
  EXPECT_EQ(read_file(dir_ / "n.ipynb"), kNotebook);
  EXPECT_EQ(read_file(dir_ / "odd.ipynb"), "{\"cells\": [7], \"nbformat\": 4}");
}

}  // namespace
}  // namespace cadrel
