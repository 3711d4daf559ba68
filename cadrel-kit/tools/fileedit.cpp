/*
 * Swaps a piece of text in a file for another and answers with a diff. A call checks its input,
 * follows the path to its target, reads the whole text within the edit limit and compares it with
 * the fingerprint recorded for that path. Occurrences are counted before anything is written, so
 * an absent or ambiguous old text leaves the file as it was. After the write the new fingerprint
 * is recorded, which lets the next edit in the run pass.
 */
#include "cadrel-kit/tools/fileedit.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "cadrel-kit/tools/diff.hpp"
#include "cadrel-kit/tools/file_io.hpp"
#include "cadrel-kit/tools/tool_input.hpp"

namespace cadrel {

namespace {

// Counts matches that do not overlap, as the search resumes behind each one: "aa" occurs once in
// "aaa".
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  // Without this case the loop would never end, since an empty needle is found again at the same
  // position.
  if (needle.empty()) return tarsk::base::unicode::count_code_points(text) + 1;
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// Every occurrence (or the first) of a non-empty needle replaced; an empty
// needle stands before every character and at the end.
std::string replace_occurrences(std::string_view text, std::string_view needle,
                                std::string_view replacement, bool all) {
  std::string out;
  if (needle.empty()) {
    if (!all) return std::string(replacement) + std::string(text);
    std::size_t at = 0;
    // Steps by whole characters so that no replacement lands inside one: "ab" with "-" becomes
    // "-a-b-". The text was checked to be UTF-8 when read.
    while (at < text.size()) {
      out.append(replacement);
      const auto length = tarsk::base::unicode::decode_utf8(text, at).length;
      out.append(text.substr(at, length));
      at += length;
    }
    out.append(replacement);
    return out;
  }
  return replace_text(text, needle, replacement, all);
}

}  // namespace

ToolInputSchema EditTool::input_schema() const {
  Json replace_all = schema_property("boolean", "Replace all occurrences (default false)");
  replace_all["default"] = false;
  return object_input_schema(
      {{"file_path", schema_property("string", "The absolute path to the file to modify")},
       {"old_string", schema_property("string", "The text to replace")},
       {"new_string", schema_property("string", "The replacement text")},
       {"replace_all", replace_all}},
      {"file_path", "old_string", "new_string"});
}

ToolOutcome EditTool::call(const Json& input, const ToolContext& context) const {
  const auto file_path = input_string(input, "file_path");
  if (!file_path) return std::unexpected(ToolError::invalid_input("Missing 'file_path' field"));
  const auto old_string = input_string(input, "old_string");
  if (!old_string) return std::unexpected(ToolError::invalid_input("Missing 'old_string' field"));
  const auto new_string = input_string(input, "new_string");
  if (!new_string) return std::unexpected(ToolError::invalid_input("Missing 'new_string' field"));
  // An absent value counts as false, and so does one that is not a boolean.
  const bool replace_all = input_bool(input, "replace_all") == true;
  if (*old_string == *new_string)
    return ToolResult::error("old_string and new_string must be different");

  const std::filesystem::path resolved = resolve_tool_path(context.cwd, *file_path);
  // Made from the path before links are followed. It serves messages and the read-file state; only
  // the opens use the target.
  const std::string key = path_text(resolved);
  const auto target = tool_open_path(resolved);
  if (!target) return std::unexpected(ToolError::io(target.error()));
  struct stat info {};
  if (::stat(target->c_str(), &info) != 0) return ToolResult::error("File not found: " + key);
  const OpenScope scope = open_scope(context, key);
  auto text = read_regular_text(*target, scope, kMaxEditFileBytes);
  if (!text) {
    if (text.error().kind == FileReadError::Kind::NotRegular)
      return std::unexpected(ToolError::io(key + " is not a regular file"));
    if (text.error().kind == FileReadError::Kind::TooLarge)
      return ToolResult::error(too_large_to_edit(key, text.error().size));
    return std::unexpected(ToolError::io(text.error().message));
  }

  // A file without a record is edited unchecked. A record of a partial read starts with "prefix:"
  // and never equals a plain fingerprint.
  const auto recorded = context.read_file_state->lookup(key);
  if (recorded && *recorded != content_fingerprint(*text)) {
    return ToolResult::error(
        "File has been modified since last read. Please Read the file again before editing.");
  }

  const std::size_t count = count_occurrences(*text, *old_string);
  if (count == 0) {
    return ToolResult::error("old_string not found in " + key +
                             ". Make sure the string matches exactly, including whitespace and "
                             "indentation.");
  }
  if (count > 1 && !replace_all) {
    return ToolResult::error("old_string found " + std::to_string(count) + " times in " + key +
                             ". Either provide more context to make it unique, or set "
                             "replace_all to true.");
  }
  const std::string updated = replace_occurrences(*text, *old_string, *new_string, replace_all);
  const std::string diff = unified_diff(*text, updated, *file_path);
  if (auto written = write_file_in_place(*target, updated, scope); !written)
    return std::unexpected(ToolError::io(written.error()));
  // Recorded only once the write has succeeded.
  context.read_file_state->record(key, content_fingerprint(updated));

  std::string result = "Edited file: " + key;
  if (replace_all) result += " (" + std::to_string(count) + " replacements)";
  result += "\n\n" + diff;
  return ToolResult::text(std::move(result));
}

}  // namespace cadrel
