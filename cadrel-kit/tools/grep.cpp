/*
 * Builds argument lists for ripgrep and grep from one JSON input, runs ripgrep first and grep if
 * that fails, and turns their NUL-separated output into readable text. `grep_commands` also
 * decides whether a linked search path needs its names written back, and hands that pair on to
 * `named_output`. The output mode is read both there and in `GrepTool::call`, and the two readings
 * must agree, since the mode decides how the bytes are parsed. A refused confinement ends the call
 * before grep is tried.
 */
#include "cadrel-kit/tools/grep.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include "cadrel-kit/skills/loader.hpp"
#include "cadrel-kit/tools/command_runner.hpp"
#include "cadrel-kit/tools/file_io.hpp"
#include "cadrel-kit/tools/search_confinement.hpp"
#include "cadrel-kit/tools/tool_input.hpp"

namespace cadrel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSkillRuntimeFolder = ".tarsk-skills-runtime";
constexpr std::string_view kProgressLabel = "搜索中";
// Used when "head_limit" is absent or is not accepted as a count.
constexpr std::uint64_t kDefaultHeadLimit = 250;

// True when one component of the path text is the skill runtime folder.
bool names_skill_runtime(std::string_view path) {
  // Compares whole path components: "a/.tarsk-skills-runtime/s" matches, while a folder named
  // ".tarsk-skills-runtime-old" does not.
  for (const auto& part : fs::path(std::string(path)))
    if (part == kSkillRuntimeFolder) return true;
  return false;
}

}  // namespace

std::string_view GrepTool::description() const {
  return "A powerful search tool built on ripgrep. Supports full regex syntax, file type "
         "filtering, and multiple output modes.";
}

ToolInputSchema GrepTool::input_schema() const {
  Json output_mode = schema_property("string", "Output mode (default: files_with_matches)");
  // The list informs the caller; `grep_commands` does not enforce it and treats an unlisted mode
  // as files_with_matches.
  output_mode["enum"] = Json::array({"content", "files_with_matches", "count"});
  return object_input_schema(
      {{"pattern", schema_property("string", "The regex pattern to search for")},
       {"path", schema_property("string", "File or directory to search in")},
       {"output_mode", output_mode},
       {"glob", schema_property("string", "Glob pattern to filter files (e.g. \"*.rs\")")},
       {"type", schema_property("string", "File type to search (e.g. rust, js, py)")},
       {"-i", schema_property("boolean", "Case insensitive search")},
       {"-n", schema_property("boolean", "Show line numbers")},
       {"-A", schema_property("number", "Lines to show after each match")},
       {"-B", schema_property("number", "Lines to show before each match")},
       {"-C", schema_property("number", "Lines of context around each match")},
       {"head_limit", schema_property("number", "Limit output to first N entries (default 250)")},
       {"multiline", schema_property("boolean", "Enable multiline matching")}},
      {"pattern"});
}

// Runs neither program, but does consult the file system to resolve links in the search path. The
// pattern comes separately because the caller has already checked that it is there.
GrepCommands grep_commands(const Json& input, const std::string& pattern, const std::string& cwd,
                           const PathConfinement* held) {
  GrepCommands commands;
  const std::string input_path = input_string(input, "path").value_or(cwd);
  const fs::path resolved =
      fs::path(input_path).is_absolute() ? fs::path(input_path) : fs::path(cwd) / input_path;
  const std::string resolved_text = path_text(resolved);
  std::error_code error;
  // `fs::canonical` needs an existing path. This overload reports a missing one through `error`
  // instead of throwing.
  const fs::path canonical = fs::canonical(resolved, error);
  // A path that cannot be made canonical is still searched where the
  // permission check saw it: joined to the working directory.
  std::string path_argument = resolved_text;
  if (!error) {
    // A confined search names what lies in the held folder relative to it
    // (the program starts there).
    const std::string canonical_text =
        path_text(held != nullptr ? search_path_argument(*held, canonical) : canonical);
    // Equal texts leave `rewrite` empty and the names untouched. For a link /w/link to /w/real,
    // the programs are given /w/real and the pair (/w/real, /w/link) turns /w/real/n.txt back into
    // /w/link/n.txt.
    if (canonical_text != resolved_text) {
      path_argument = canonical_text;
      commands.rewrite.emplace(canonical_text, resolved_text);
    }
  }
  // Judged on the path as written, or on the working directory when none is given, and not on the
  // canonical path.
  const bool exclude = !names_skill_runtime(input_path);
  const std::string mode = input_string(input, "output_mode").value_or("files_with_matches");
  // An absent or non-boolean value counts as off.
  const bool ignore_case = input_bool(input, "-i") == true;

  auto& rg = commands.rg;
  rg.push_back("--no-heading");
  // Every file name ends with a NUL, so that a name holding a line feed or
  // bytes that are not UTF-8 is read back whole and shown quoted.
  rg.push_back("--null");
  if (mode == "count") {
    rg.push_back("-c");
  } else if (mode == "content") {
    // Compared with false, not true, so that line numbers stay on unless they are explicitly
    // turned off.
    if (input_bool(input, "-n") != false) rg.push_back("-n");
  } else {
    rg.push_back("-l");
  }
  if (ignore_case) rg.push_back("-i");
  // The number is joined to its flag, as in "-A3". A value that `input_count` does not accept
  // leaves its flag out.
  for (const char* flag : {"-A", "-B", "-C"})
    if (auto n = input_count(input, flag)) rg.push_back(flag + std::to_string(*n));
  if (auto glob = input_string(input, "glob")) {
    rg.push_back("--glob");
    rg.push_back(*glob);
  }
  if (auto type = input_string(input, "type")) {
    rg.push_back("--type");
    rg.push_back(*type);
  }
  if (input_bool(input, "multiline") == true) {
    rg.push_back("-U");
    rg.push_back("--multiline-dotall");
  }
  if (exclude) {
    rg.push_back("--glob");
    rg.push_back("!" + std::string(kSkillRuntimeFolder) + "/**");
  }
  // Ends the options, so a pattern such as "-x" is searched for and not read as a flag.
  rg.push_back("--");
  rg.push_back(pattern);
  rg.push_back(path_argument);

  // The fallback drops context lines, glob, type and multiline, and its content mode numbers lines
  // whatever "-n" says. "-Z" does for grep what "--null" does for ripgrep, so `named_output` can
  // read both.
  auto& grep = commands.grep;
  grep.push_back("-r");
  grep.push_back("-Z");
  grep.push_back(mode == "count" ? "-c" : mode == "content" ? "-n" : "-l");
  if (ignore_case) grep.push_back("-i");
  if (exclude) grep.push_back("--exclude-dir=" + std::string(kSkillRuntimeFolder));
  grep.push_back("--");
  grep.push_back(pattern);
  grep.push_back(path_argument);
  return commands;
}

// Each pass consumes one group separator, one name, or one name with the rest of its line. For
// "/d/y", NUL, "3-b" and the pair (/d, /link) it gives "/link/y-3-b".
std::string named_output(std::string_view bytes, bool names_only,
                         const std::optional<std::pair<std::string, std::string>>& rewrite) {
  std::string out;
  while (!bytes.empty()) {
    // The line between two groups of context lines names no file.
    if (!names_only && bytes.starts_with("--\n")) {
      out += "--\n";
      bytes.remove_prefix(3);
      continue;
    }
    const std::size_t end = bytes.find('\0');
    // A search of a single file prints no names, so the output holds no NUL and the remainder is
    // converted in one go.
    if (end == std::string_view::npos) {
      out += command_text(bytes);
      break;
    }
    std::string name(bytes.substr(0, end));
    // The check for an empty first text matters, because each name starts with the empty string
    // and would get the second text put in front.
    if (rewrite && !rewrite->first.empty() && name.starts_with(rewrite->first))
      name = rewrite->second + name.substr(rewrite->first.size());
    out += shown_file_name(name);
    bytes.remove_prefix(end + 1);
    // In this mode no line feed follows the NUL, so the next name begins at once.
    if (names_only) {
      out += '\n';
      continue;
    }
    // The separator the NUL stands for: "-" before a context line's
    // number, ":" otherwise.
    std::size_t digits = 0;
    while (digits < bytes.size() && bytes[digits] >= '0' && bytes[digits] <= '9') ++digits;
    // "3-b" gives "-" and "1:a" gives ":". A bare count such as "5" has nothing after its digits
    // but the line feed, and so also gets ":".
    out += digits > 0 && digits < bytes.size() && bytes[digits] == '-' ? '-' : ':';
    const std::size_t line_end = bytes.find('\n');
    // Takes the line feed along with the line; a last line without one takes whatever is left.
    const std::size_t taken = line_end == std::string_view::npos ? bytes.size() : line_end + 1;
    out += command_text(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
  }
  return out;
}

ToolOutcome GrepTool::call(const Json& input, const ToolContext& context) const {
  const auto pattern = input_string(input, "pattern");
  if (!pattern) return std::unexpected(ToolError::invalid_input("Missing 'pattern' field"));
  const GrepCommands commands =
      grep_commands(input, *pattern, context.cwd, context.confinement.get());
  const std::uint64_t head_limit = input_count(input, "head_limit").value_or(kDefaultHeadLimit);
  const std::string mode = input_string(input, "output_mode").value_or("files_with_matches");
  // Mirrors the choice of "-l" in `grep_commands`, unlisted modes included.
  const bool names_only = mode != "count" && mode != "content";

  auto sink = current_tool_progress_sink();
  // Exit 0 (matches) and 1 (none) are successes with the output.
  // A confined call's programs read only beneath the held folder; where
  // that cannot be made so, the search is refused.
  auto confined_run = [&](const std::string& program)
      -> std::expected<std::pair<std::string, std::optional<SearchConfinement>>, std::string> {
    if (!context.confinement) return std::pair{program, std::optional<SearchConfinement>()};
    auto found = find_command(program, search_path_);
    // The bare name is passed on so that the run itself reports the failure, which lets the other
    // program have its turn.
    if (!found) return std::pair{program, std::optional<SearchConfinement>()};  // fails to start
    auto confined = search_confinement(context, *found);
    if (!confined) return std::unexpected(std::move(confined.error()));
    return std::pair{std::move(*found), std::move(*confined)};
  };
  // Set when confinement could not be arranged, which tells a refusal apart from a program that
  // merely failed.
  std::optional<std::string> refusal;
  auto run = [&](const std::string& program,
                 const std::vector<std::string>& args) -> std::expected<std::string, std::string> {
    auto confined = confined_run(program);
    if (!confined) {
      // Copied here before the next line moves the same error out.
      refusal = confined.error();
      return std::unexpected(std::move(confined.error()));
    }
    // A reference into `confined`, which therefore has to outlive the run that uses its
    // descriptors. -1 stands for no descriptor.
    const auto& held = confined->second;
    auto outcome = run_command_streaming({.program = confined->first,
                                          .args = args,
                                          .cwd = context.cwd,
                                          .cwd_fd = held ? held->cwd_fd : -1,
                                          .read_confinement = held ? held->ruleset() : -1,
                                          .env = {},
                                          .search_path = search_path_,
                                          .keep_stdout_bytes = true},
                                         {.abort = context.abort,
                                          .description = std::string(kProgressLabel),
                                          .tool_name = program,
                                          .sink = sink,
                                          .timeout = std::nullopt,
                                          .timing = {}});
    if (!outcome) return std::unexpected(std::move(outcome).error());
    // Another exit code yields the error text, and whatever was printed to standard output is
    // dropped.
    if (outcome->exit_code == 0 || outcome->exit_code == 1)
      return named_output(outcome->stdout_bytes.value_or(outcome->stdout_text), names_only,
                          commands.rewrite);
    return std::unexpected(std::move(outcome->stderr_text));
  };

  auto rg = run("rg", commands.rg);
  // Has to come before the fallback, or grep would be started after a refusal.
  if (refusal) return ToolResult::error(std::move(*refusal));
  if (rg) {
    const std::string text = std::move(*rg);
    if (text.empty()) return ToolResult::text("No matches found.");
    const auto lines = text_lines(text);
    std::string kept;
    // Counts output lines, not matches, so context lines and group separators use up the limit
    // too.
    for (std::size_t i = 0; i < lines.size() && i < head_limit; ++i) {
      if (i > 0) kept += '\n';
      kept += lines[i];
    }
    // Exactly `head_limit` lines bring no notice. A limit of 0 keeps no line and leaves the notice
    // alone.
    if (lines.size() > head_limit) {
      kept += "\n\n(showing " + std::to_string(head_limit) + " of " + std::to_string(lines.size()) +
              " results)";
    }
    return ToolResult::text(std::move(kept));
  }
  // Reached when ripgrep could not start or exited with a code other than 0 or 1. Finding nothing
  // is a success and does not lead here.
  auto grep = run("grep", commands.grep);
  if (grep) {
    std::string text = std::move(*grep);
    if (text.empty()) return ToolResult::text("No matches found.");
    return ToolResult::text(std::move(text));
  }
  return ToolResult::error("Search failed: rg: " + rg.error() + "; grep: " + grep.error());
}

}  // namespace cadrel
