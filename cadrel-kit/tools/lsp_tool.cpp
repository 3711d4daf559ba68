/*
 * Answers code lookups with text searches run by outside programs and hands the matching lines
 * back. A call picks its branch by operation name; a definition or reference lookup reads the
 * symbol out of the file, builds a pattern from it and goes through search_code, while a symbol
 * listing calls run_search directly on one file. Both paths share run_search, which tells a search
 * without matches from one that failed, and only a failure leads from rg to grep. With a
 * confinement in the context, paths are rewritten before the search, and search_code puts the
 * working folder's name back into its lines.
 */
#include "cadrel-kit/tools/lsp_tool.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <variant>

#include "base/unicode.hpp"
#include "cadrel-kit/tools/command_runner.hpp"
#include "cadrel-kit/tools/file_io.hpp"
#include "cadrel-kit/tools/program_run.hpp"
#include "cadrel-kit/tools/search_confinement.hpp"
#include "cadrel-kit/tools/tool_support.hpp"
#include "cadrel-kit/utils/utf8_lossy.hpp"

namespace cadrel {

namespace {

namespace fs = std::filesystem;
namespace unicode = tarsk::base::unicode;

// Put directly before the symbol, so a hit needs one of these keywords, its blank and then the
// name: for parse_args both "pub fn parse_args" and "const parse_args" match, while a plain call
// such as "valid(id)" does not. The group is not anchored, so the keyword may stand anywhere in
// the line.
constexpr std::string_view kDefinitionPrefix =
    "(?:fn |struct |enum |trait |type |const |let |pub fn |pub struct |pub enum |pub trait |pub "
    "type |pub const |impl |mod |use )\\s*";
// Anchored to the line start, with indentation and one "pub" allowed before the keyword, so an
// indented let is listed but a keyword in the middle of a line is not.
constexpr std::string_view kSymbolPattern =
    "^\\s*(pub\\s+)?(fn |struct |enum |trait |type |const |let |impl |mod |use )";
constexpr std::size_t kSearchLineLimit = 50;

// Compares plain ASCII ranges, so the result does not depend on the locale, and the bytes of a
// multi-byte UTF-8 character end an identifier.
bool identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The file joined to the working folder. A relative path with no folder to
// join gets "./", so a name beginning with "-" is never read as an option.
fs::path joined(const std::string& cwd, const std::string& file_path) {
  const fs::path file(file_path);
  if (file.is_absolute()) return file;
  if (cwd.empty()) return fs::path(".") / file;
  return fs::path(cwd) / file;
}

// A type of its own keeps "searched, nothing there" apart from an error, which would start the
// grep fallback.
struct NoMatch {};
using SearchOutcome = std::variant<std::string, NoMatch>;

class Lsp final : public FixedTool {
 public:
  // Only the operation is required here, because hover needs nothing else; call checks file_path
  // and line itself for the operations that use them.
  explicit Lsp(LspPrograms programs)
      : FixedTool("LSP",
                  "Language Server Protocol operations for code intelligence. Supports "
                  "go-to-definition, find-references, hover, and symbol lookup.",
                  true, true,
                  object_schema(
                      {{"operation",
                        parameter("string", "LSP operation to perform",
                                  {"goToDefinition", "findReferences", "hover", "documentSymbol"})},
                       {"file_path", parameter("string", "File path for the operation")},
                       {"line", parameter("number", "Line number (0-based)")},
                       {"character", parameter("number", "Character position (0-based)")},
                       {"query", parameter("string", "Symbol name (for workspace symbol search)")}},
                      {"operation"})),
        programs_(std::move(programs)) {}

  ToolOutcome call(const Json& input, const ToolContext& context) const override {
    auto operation = string_field(input, "operation");
    if (!operation) return std::unexpected(ToolError::invalid_input("Missing 'operation'"));
    if (*operation == "hover") {
      return ToolResult::text(
          "Hover information requires a running language server. Use FileRead tool to examine "
          "the file content.");
    }
    if (*operation == "goToDefinition" || *operation == "findReferences") {
      const bool definition = *operation == "goToDefinition";
      auto file = string_field(input, "file_path");
      if (!file) return std::unexpected(ToolError::invalid_input("file_path required"));
      auto line = count_field(input, "line");
      if (!line) return std::unexpected(ToolError::invalid_input("line required"));
      // A missing or unusable character counts as column 0, while a missing line has already ended
      // the call.
      auto symbol =
          symbol_at_position(context.cwd, *file, *line, count_field(input, "character").value_or(0),
                             open_scope(context, {}));
      if (!symbol) return ToolResult::text("Could not identify symbol at position");
      // The symbol holds nothing but identifier bytes, so it can follow the prefix without
      // escaping.
      const std::string pattern =
          definition ? std::string(kDefinitionPrefix) + *symbol : escape_regex(*symbol);
      auto found = search_code(pattern, context);
      if (!found) return std::unexpected(ToolError::execution_failed(std::move(found).error()));
      // search_code reports no match as an empty string, so emptiness decides between the lines
      // and the "No ... found" answer.
      if (!found->empty()) return ToolResult::text(std::move(*found));
      return ToolResult::text(std::string(definition ? "No definition" : "No references") +
                              " found for \"" + *symbol + "\"");
    }
    if (*operation == "documentSymbol") {
      auto file = string_field(input, "file_path");
      if (!file) return std::unexpected(ToolError::invalid_input("file_path required"));
      std::string path = utf8_lossy(joined(context.cwd, *file).native());
      if (context.confinement) {
        // Named beneath the held folder the search starts in; never as an
        // option.
        const auto followed = tool_open_path(joined(context.cwd, *file));
        if (!followed) return std::unexpected(ToolError::io(followed.error()));
        const fs::path inside = search_path_argument(*context.confinement, *followed);
        path = utf8_lossy((inside.is_absolute() ? inside : fs::path(".") / inside).native());
      }
      auto rg = run_search(programs_.rg, {"-n", std::string(kSymbolPattern), path}, context);
      // No match is a value here and not an error, so grep runs just when run_search returned an
      // error for rg.
      if (!rg) {
        auto grep = run_search(programs_.grep, {"-n", std::string(kSymbolPattern), path}, context);
        if (!grep) {
          return std::unexpected(
              ToolError::execution_failed("rg: " + rg.error() + "; grep: " + grep.error()));
        }
        rg = std::move(grep);
      }
      // NoMatch leaves text null and ends in the same answer as blank output. Trimming the whole
      // output removes the final line feed and leaves the line breaks between matches alone.
      const auto* text = std::get_if<std::string>(&*rg);
      const std::string trimmed = text ? std::string(unicode::trim_white_space(*text)) : "";
      return ToolResult::text(trimmed.empty() ? "No symbols found" : trimmed);
    }
    return ToolResult::text("LSP operation \"" + *operation +
                            "\" requires a running language server.");
  }

 private:
  // Puts a backslash before each character from the list, so "a.b" becomes "a\.b" and the dot
  // matches only a dot.
  static std::string escape_regex(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  }

  // Exit 0: the output; exit 1: no match; else the error text.
  std::expected<SearchOutcome, std::string> run_search(const std::string& program,
                                                       std::vector<std::string> args,
                                                       const ToolContext& context) const {
    // A confined call's search reads only beneath the held folder.
    std::string started = program;
    // Lives until the function returns, because the run below uses its folder descriptor and
    // ruleset; when it is empty, -1 is passed for both.
    std::optional<SearchConfinement> held;
    if (context.confinement) {
      if (auto found = find_command(program, std::nullopt)) {
        auto confined = search_confinement(context, *found);
        if (!confined) return std::unexpected(std::move(confined.error()));
        started = std::move(*found);
        held = std::move(*confined);
      }
    }
    // The program goes first because the list is the whole argument vector. A confined call puts
    // the path from find_command there, the same one the confinement was made for.
    args.insert(args.begin(), started);
    auto run = run_tool_program(fs::path(program).filename().string(), std::move(args), context.cwd,
                                kLspSearchTimeout, context.abort, held ? held->cwd_fd : -1,
                                held ? held->ruleset() : -1);
    if (!run) return std::unexpected(std::move(run).error());
    // Exit codes 0 and 1 mean the same for rg and grep, which lets both go through this one
    // function.
    if (run->exit_code == 0) return SearchOutcome(std::move(run->stdout_text));
    if (run->exit_code == 1) return SearchOutcome(NoMatch{});
    return std::unexpected(std::move(run->stderr_text));
  }

  // rg over the folder, grep when rg fails; at most 50 lines.
  std::expected<std::string, std::string> search_code(const std::string& pattern,
                                                      const ToolContext& context) const {
    // A confined search starts in the held folder and names it "."; its
    // lines are shown under the working folder's name as before.
    const std::string dir = context.confinement ? std::string(".") : context.cwd;
    // Defines a file type named src for this run alone, and -t limits the search to its eight
    // endings. Because a folder is named, each output line begins with that folder's path.
    auto found = run_search(
        programs_.rg,
        {"-n", pattern, "--type-add", "src:*.{ts,tsx,js,jsx,py,go,rs,java}", "-t", "src", dir},
        context);
    if (!found) {
      auto grep = run_search(programs_.grep,
                             {"-rn", pattern, dir, "--include=*.rs", "--include=*.ts",
                              "--include=*.py", "--include=*.go", "--include=*.java"},
                             context);
      if (!grep) return std::unexpected("rg: " + found.error() + "; grep: " + grep.error());
      found = std::move(grep);
    }
    const auto* text = std::get_if<std::string>(&*found);
    if (!text) return std::string();
    std::string out;
    std::size_t start = 0;
    // Copies line by line, writing the separator before each line but the first. "a\nb\n" gives
    // the pieces a, b and an empty one, so a short result keeps its final line feed; a result of
    // 50 lines or more stops after the fiftieth without one.
    for (std::size_t n = 0; n < kSearchLineLimit; ++n) {
      const auto end = text->find('\n', start);
      if (n > 0) out += '\n';
      // With /work as the working folder, "./src/lib.rs:1:" becomes "/work/src/lib.rs:1:": the
      // folder replaces the dot, and moving start by one keeps the slash. end is a position in the
      // whole text, so the length computed below still fits.
      if (context.confinement && text->compare(start, 2, "./") == 0) {
        out += context.cwd;
        start += 1;
      }
      out.append(*text, start, end == std::string::npos ? std::string::npos : end - start);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  LspPrograms programs_;
};

}  // namespace

// Reads the whole file, walks to the line by counting line feeds, then widens from the column to
// both sides. In "pub fn parse_args(x: u32) {}" column 17 is the "(": left moves back to 7, right
// stays at 17, and the result is parse_args.
std::optional<std::string> symbol_at_position(const std::string& cwd, const std::string& file_path,
                                              std::uint64_t line, std::uint64_t column,
                                              OpenScope scope) {
  const fs::path path = joined(cwd, file_path);
  const auto target = tool_open_path(path);
  if (!target) return std::nullopt;
  const std::string shown = path_text(path);
  if (scope.confinement != nullptr) scope.shown = shown;
  auto read = read_regular_text(*target, scope, kMaxEditFileBytes);
  if (!read) return std::nullopt;
  const std::string text = std::move(*read);
  std::size_t start = 0;
  for (std::uint64_t n = 0; n < line; ++n) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
  const auto end = text.find('\n', start);
  const std::string_view row = std::string_view(text).substr(
      start, end == std::string::npos ? std::string::npos : end - start);
  // Past this check the column lies inside the row, so row[left - 1] and row[right] stay in range.
  // An empty row has no valid column.
  if (column >= row.size()) return std::nullopt;
  std::size_t left = column;
  while (left > 0 && identifier_byte(row[left - 1])) --left;
  std::size_t right = column;
  while (right < row.size() && identifier_byte(row[right])) ++right;
  // Equal ends mean that neither the byte at the column nor the one before it belongs to an
  // identifier.
  if (right == left) return std::nullopt;
  return std::string(row.substr(left, right - left));
}

std::shared_ptr<Tool> make_lsp_tool(LspPrograms programs) {
  return std::make_shared<Lsp>(std::move(programs));
}

}  // namespace cadrel
