/*
 * Edits one cell of a notebook file by parsing the whole document, changing its cell array in
 * memory and writing everything back. A call checks the three required inputs, reads and parses
 * the file, applies the command and only then serializes and writes, so an error before the write
 * leaves the file as it was. The edit goes through a reference into the parsed document, which is
 * why the document itself is serialized at the end.
 */
#include "cadrel-kit/tools/notebook_edit.hpp"

#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "cadrel-kit/tools/file_io.hpp"
#include "cadrel-kit/tools/tool_input.hpp"

namespace cadrel {

namespace {

// {"type", "enum" (when given), "description"} in that order.
Json notebook_parameter(std::string_view type, std::initializer_list<const char*> choices,
                        std::string_view description) {
  Json property = Json::object();
  property["type"] = type;
  // No choices leaves "enum" out altogether; an empty list in the schema would allow no value.
  if (choices.size() > 0) {
    Json list = Json::array();
    for (const char* choice : choices) list.push_back(choice);
    property["enum"] = std::move(list);
  }
  property["description"] = description;
  return property;
}

ToolResult cell_missing(std::uint64_t cell) {
  return ToolResult::error("Error: Cell " + std::to_string(cell) + " does not exist");
}

}  // namespace

Json NotebookEditTool::input_schema_value() const {
  ToolInputSchema schema;
  schema.properties = {
      {"file_path", notebook_parameter("string", {}, "Path to the .ipynb file")},
      {"command", notebook_parameter("string", {"insert", "replace", "delete"},
                                     "The edit operation to perform")},
      {"cell_number", notebook_parameter("number", {}, "Cell index (0-based) to operate on")},
      {"cell_type",
       notebook_parameter("string", {"code", "markdown"}, "Type of cell (for insert/replace)")},
      {"source", notebook_parameter("string", {}, "Cell content (for insert/replace)")},
  };
  // cell_type and source stay optional because call has defaults for them.
  schema.required = {"file_path", "command", "cell_number"};
  schema.additionalProperties = false;
  return tool_input_schema_to_json(schema);
}

// Splits after each line feed and keeps it, so joining the pieces gives the content back: "a\nb"
// becomes "a\n" and "b", "a\n" becomes "a\n" and an empty string, and empty content gives one
// empty string.
Json notebook_source_lines(std::string_view content) {
  Json lines = Json::array();
  while (true) {
    const auto end = content.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(std::string(content));
      return lines;
    }
    lines.push_back(std::string(content.substr(0, end + 1)));
    content.remove_prefix(end + 1);
  }
}

ToolOutcome NotebookEditTool::call(const Json& input, const ToolContext& context) const {
  const auto file_path = input_string(input, "file_path");
  if (!file_path) return std::unexpected(ToolError::invalid_input("Missing 'file_path'"));
  const auto command = input_string(input, "command");
  if (!command) return std::unexpected(ToolError::invalid_input("Missing 'command'"));
  const auto cell = input_count(input, "cell_number");
  if (!cell) return std::unexpected(ToolError::invalid_input("Missing 'cell_number'"));

  const std::filesystem::path path = resolve_tool_path(context.cwd, *file_path);
  // The same target and scope serve the read here and the write at the end; shown is the name used
  // in messages.
  const auto target = tool_open_path(path);
  if (!target) return ToolResult::error("Error: " + target.error());
  const std::string shown = path_text(path);
  const OpenScope scope = open_scope(context, shown);
  auto text = read_regular_text(*target, scope, kMaxEditFileBytes);
  // Handled before the general read error because its text is built from the file's size.
  if (!text && text.error().kind == FileReadError::Kind::TooLarge)
    return ToolResult::error("Error: " + too_large_to_edit(shown, text.error().size));
  if (!text) return ToolResult::error("Error: " + text.error().message);
  auto document = tarsk::base::json::parse(*text);
  if (!document) return ToolResult::error("Error: Invalid JSON: " + document.error().message);
  if (!document->is_object()) return ToolResult::error("Error: Invalid notebook format");
  auto cells_at = document->find("cells");
  if (cells_at == document->end() || !cells_at->is_array())
    return ToolResult::error("Error: Invalid notebook format");
  Json& cells = *cells_at;

  // Without cell_type the value is "code", for replace as well, and a missing source becomes one
  // empty line.
  const std::string cell_type = input_string(input, "cell_type").value_or("code");
  const Json source = notebook_source_lines(input_string(input, "source").value_or(""));
  const std::uint64_t count = cells.size();

  if (*command == "insert") {
    // Insert may name the position just past the end: with 3 cells, 0 to 3 are valid and 3
    // appends. Replace and delete need an existing cell, here 0 to 2.
    if (*cell > count) return cell_missing(*cell);
    Json new_cell = Json::object();
    new_cell["cell_type"] = cell_type;
    new_cell["source"] = source;
    new_cell["metadata"] = Json::object();
    // Outputs and an execution count belong to code cells in the notebook format, so a markdown
    // cell goes without them.
    if (cell_type != "markdown") {
      new_cell["outputs"] = Json::array();
      new_cell["execution_count"] = nullptr;
    }
    cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(*cell), std::move(new_cell));
  } else if (*command == "replace") {
    if (*cell >= count) return cell_missing(*cell);
    // Hides the outer target, which is the path the write at the end uses.
    Json& target = cells[static_cast<std::size_t>(*cell)];
    // A cell of another kind is no notebook cell: nothing is written.
    if (!target.is_object() && !target.is_null())
      return ToolResult::error("Error: Invalid notebook format");
    // Assigning by key turns a null cell into an object; in an existing cell the other keys, such
    // as metadata and outputs, stay as they are.
    target["source"] = source;
    // An explicitly empty cell_type keeps the type the cell has.
    if (!cell_type.empty()) target["cell_type"] = cell_type;
  } else if (*command == "delete") {
    if (*cell >= count) return cell_missing(*cell);
    cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(*cell));
  } else {
    // Reached only after the file was read and parsed, so problems with the file are reported
    // before an unknown command; nothing is written.
    return ToolResult::error("Error: Unknown command '" + *command + "'");
  }

  std::string serialized;
  // An exception while serializing becomes a tool error before the write starts, so the file keeps
  // its old content.
  try {
    serialized = tarsk::base::json::pretty(*document, 2);
  } catch (const std::exception& e) {
    return std::unexpected(
        ToolError::execution_failed(std::string("Failed to serialize: ") + e.what()));
  }
  if (auto written = write_file_in_place(*target, serialized, scope); !written)
    return ToolResult::error("Error writing file: " + written.error());
  return ToolResult::text("Notebook " + *command + ": cell " + std::to_string(*cell) + " in " +
                          shown);
}

}  // namespace cadrel
