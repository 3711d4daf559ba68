// The NotebookEdit tool on a real notebook file whose text is the input (up
// to its first NUL byte; what follows is the new cell's source). The first
// byte chooses the command (insert, replace, delete) and the cell number.
//
// Whatever the notebook: an edit that is refused leaves the file as it was;
// one that succeeds leaves JSON that reads again, with one cell more, the
// same number or one less, the cell edited holding the source's lines and
// every other cell as it was. The new source is taken only when it is
// UTF-8: it comes from the tool's JSON input, which holds nothing else (the
// notebook itself may hold anything).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/unicode.hpp"
#include "cadrel-kit/tools/notebook_edit.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::notebook_edit_target {
namespace {

namespace fs = std::filesystem;
using cadrel::Json;

const fs::path& work_dir() {
  static const fs::path dir = [] { return fuzz::scratch_folder("notebook"); }();
  return dir;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(notebook_edit)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kCommands[] = {"insert", "replace", "delete"};
  const std::string command = kCommands[data[0] % 3];
  const std::uint64_t cell = (data[0] / 3) % 5;
  std::string_view rest = tarsk::fuzz::as_text(data + 1, size - 1);
  const std::size_t cut = rest.find('\0');
  const std::string_view text = rest.substr(0, cut);
  const std::string source(cut == std::string_view::npos ? "" : rest.substr(cut + 1));
  if (!tarsk::base::unicode::validate_utf8(source)) return 0;

  const fs::path file = work_dir() / "n.ipynb";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  Json input = Json::object();
  input["file_path"] = "n.ipynb";
  input["command"] = command;
  input["cell_number"] = cell;
  input["cell_type"] = "markdown";
  input["source"] = source;
  const cadrel::ToolContext context{
      .cwd = work_dir().string(), .shell = {}, .tool_text = "", .abort = {}};
  auto outcome = cadrel::NotebookEditTool().call(input, context);
  const std::string after = read_file(file);
  if (!outcome || outcome->is_error) {
    FUZZ_CHECK(after == text);
    return 0;
  }
  auto before_json = tarsk::base::json::parse(text);
  auto after_json = tarsk::base::json::parse(after);
  FUZZ_CHECK(before_json && after_json);
  const Json& old_cells = *before_json->find("cells");
  const Json& new_cells = *after_json->find("cells");
  const std::size_t n = old_cells.size();
  const std::size_t at = static_cast<std::size_t>(cell);
  if (command == "insert") {
    FUZZ_CHECK(new_cells.size() == n + 1);
    FUZZ_CHECK(new_cells[at]["source"] == cadrel::notebook_source_lines(source));
    for (std::size_t i = 0; i < n; ++i) FUZZ_CHECK(new_cells[i < at ? i : i + 1] == old_cells[i]);
  } else if (command == "replace") {
    FUZZ_CHECK(new_cells.size() == n);
    FUZZ_CHECK(new_cells[at].find("source").value() == cadrel::notebook_source_lines(source));
    for (std::size_t i = 0; i < n; ++i)
      if (i != at) FUZZ_CHECK(new_cells[i] == old_cells[i]);
  } else {
    FUZZ_CHECK(new_cells.size() + 1 == n);
    for (std::size_t i = 0; i + 1 < n; ++i)
      FUZZ_CHECK(new_cells[i] == old_cells[i < at ? i : i + 1]);
  }
  return 0;
}

}  // namespace tarsk::fuzz::notebook_edit_target
