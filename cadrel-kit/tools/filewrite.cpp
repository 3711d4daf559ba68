/*
 * Replaces a file's content after comparing what is on disk with the fingerprint the run last
 * recorded for that path. The resolved path's text is the key into the shared read-file state, the
 * same key Read records under. The order matters: compare, build the diff from the old text,
 * write, then record the new content.
 */
#include "cadrel-kit/tools/filewrite.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cadrel-kit/tools/diff.hpp"
#include "cadrel-kit/tools/file_io.hpp"
#include "cadrel-kit/tools/tool_input.hpp"

namespace cadrel {

ToolInputSchema WriteTool::input_schema() const {
  return object_input_schema(
      {{"file_path", schema_property("string", "The absolute path to the file to write")},
       {"content", schema_property("string", "The content to write to the file")}},
      {"file_path", "content"});
}

ToolOutcome WriteTool::call(const Json& input, const ToolContext& context) const {
  const auto file_path = input_string(input, "file_path");
  if (!file_path) return std::unexpected(ToolError::invalid_input("Missing 'file_path' field"));
  const auto content = input_string(input, "content");
  if (!content) return std::unexpected(ToolError::invalid_input("Missing 'content' field"));
  const std::filesystem::path resolved = resolve_tool_path(context.cwd, *file_path);
  const std::string key = path_text(resolved);
  const auto target = tool_open_path(resolved);
  if (!target) return std::unexpected(ToolError::io(target.error()));

  const OpenScope scope = open_scope(context, key);

  struct stat info {};
  // Links are followed, so a link to a regular file passes. A path that cannot be examined counts
  // as new, and the final answer then says "Created".
  const bool existed = ::stat(target->c_str(), &info) == 0;
  if (existed && !S_ISREG(info.st_mode))
    return std::unexpected(ToolError::io(key + " is not a regular file"));

  // The old text, for the diff; a file past the edit limit is compared by
  // its fingerprint alone, read in blocks, and replaced without a diff.
  std::optional<std::string> old_text;
  std::optional<std::string> old_fingerprint;
  // A file Read saw only in part is judged by its size and the part read.
  const auto recorded = context.read_file_state->lookup(key);
  // An empty outer optional means no prefix comparison was made, and the full comparison below
  // runs instead. A contained false means the file differs and is refused.
  std::optional<std::expected<bool, FileReadError>> same_prefix;
  if (existed && recorded) same_prefix = matches_prefix_fingerprint(*recorded, *target, scope);
  if (same_prefix && *same_prefix && !**same_prefix)
    return ToolResult::error(
        "File has been modified since last read. Please Read the file again before writing.");
  if (existed && !same_prefix) {
    auto text = read_regular_text(*target, scope, kMaxEditFileBytes);
    if (text) {
      old_fingerprint = content_fingerprint(*text);
      old_text = std::move(*text);
    } else if (text.error().kind == FileReadError::Kind::NotRegular) {
      return std::unexpected(ToolError::io(key + " is not a regular file"));
    } else if (text.error().kind == FileReadError::Kind::Outside) {
      return std::unexpected(ToolError::io(text.error().message));
    } else if (text.error().kind == FileReadError::Kind::TooLarge) {
      auto fingerprint = file_fingerprint(*target, scope);
      if (fingerprint) old_fingerprint = std::move(*fingerprint);
    }
  }
  std::string diff;
  if (old_fingerprint) {
    // Without a record there is nothing to compare, so an existing file the run has not read is
    // replaced.
    if (recorded && *recorded != *old_fingerprint) {
      return ToolResult::error(
          "File has been modified since last read. Please Read the file again before writing.");
    }
  }
  if (old_text) diff = unified_diff(*old_text, *content, *file_path);

  if (auto written = write_file_in_place(*target, *content, scope, /*create_folders=*/true);
      !written)
    return std::unexpected(ToolError::io(written.error()));
  // Renewing the record lets a second Write in the same run compare equal. With the old
  // fingerprint left in place, the tool's own write would look like a change made by someone else.
  context.read_file_state->record(key, content_fingerprint(*content));

  // Old text in hand means a diff was built; otherwise the answer gives the content's size in
  // bytes, not characters.
  if (old_text) return ToolResult::text("Updated file: " + key + "\n\n" + diff);
  return ToolResult::text(std::string(existed ? "Updated" : "Created") + " file: " + key + " (" +
                          std::to_string(content->size()) + " bytes)");
}

}  // namespace cadrel
