#include "cadrel-kit/tools/fileread.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/base64.hpp"
#include "base/unicode.hpp"
#include "cadrel-kit/tools/file_io.hpp"
#include "cadrel-kit/tools/tool_input.hpp"

namespace cadrel {

namespace {

constexpr std::uint64_t kDefaultLimit = 2000;
constexpr std::size_t kReadOutputLimit = 100000;
constexpr std::string_view kNotAFile = "Cannot read device or proc files";

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kImageTypes = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
}};

std::optional<std::string_view> image_type(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (extension.empty()) return std::nullopt;
  extension = tarsk::base::unicode::unicode_lower(extension.substr(1));
  for (const auto& [ext, mime] : kImageTypes)
    if (extension == ext) return mime;
  return std::nullopt;
}

}  // namespace

ToolInputSchema ReadTool::input_schema() const {
  return object_input_schema(
      {{"file_path", schema_property("string", "The absolute path to the file to read")},
       {"offset", schema_property("integer", "The line number to start reading from (0-based)")},
       {"limit", schema_property("integer", "The number of lines to read")}},
      {"file_path"});
}

ToolOutcome ReadTool::call(const Json& input, const ToolContext& context) const {
  const auto file_path = input_string(input, "file_path");
  if (!file_path) return std::unexpected(ToolError::invalid_input("Missing 'file_path' field"));
  const std::filesystem::path resolved = resolve_tool_path(context.cwd, *file_path);
  const std::string resolved_text = path_text(resolved);
  if (file_path->starts_with("/dev/") || file_path->starts_with("/proc/"))
    return ToolResult::error(std::string(kNotAFile));

  const auto target = tool_open_path(resolved);
  if (!target) return std::unexpected(ToolError::io(target.error()));
  struct stat info {};
  if (::stat(target->c_str(), &info) != 0)
    return ToolResult::error("File not found: " + resolved_text);
  if (S_ISDIR(info.st_mode)) {
    return ToolResult::error(resolved_text +
                             " is a directory, not a file. Use Bash with 'ls' to list directory "
                             "contents.");
  }
  if (!S_ISREG(info.st_mode)) return ToolResult::error(std::string(kNotAFile));

  if (auto mime = image_type(resolved)) {
    auto bytes = read_regular_file(*target);
    if (!bytes) {
      if (bytes.error().kind == FileReadError::Kind::NotRegular)
        return ToolResult::error(std::string(kNotAFile));
      return std::unexpected(ToolError::io(bytes.error().message));
    }
    return ToolResult{.content = {ToolResultImage{ImageContentSource{
                          .type = "base64",
                          .media_type = std::string(*mime),
                          .data = tarsk::base::base64_encode(std::string_view(*bytes))}}},
                      .is_error = false};
  }

  auto text = read_regular_text(*target);
  if (!text) {
    if (text.error().kind == FileReadError::Kind::NotRegular)
      return ToolResult::error(std::string(kNotAFile));
    return std::unexpected(ToolError::io(text.error().message));
  }
  context.read_file_state->record(resolved_text, content_fingerprint(*text));

  // The lines as text_lines cuts them, without listing them all: a large
  // file is counted, and only the lines shown are visited.
  const std::string_view whole = *text;
  const std::uint64_t n = static_cast<std::uint64_t>(std::count(whole.begin(), whole.end(), '\n')) +
                          (!whole.empty() && whole.back() != '\n' ? 1 : 0);
  const std::uint64_t offset = input_count(input, "offset").value_or(0);
  const std::uint64_t limit = input_count(input, "limit").value_or(kDefaultLimit);
  const std::uint64_t start = std::min(offset, n);
  const bool sum_overflows = limit > std::numeric_limits<std::uint64_t>::max() - start;
  const std::uint64_t end = sum_overflows ? n : std::min(start + limit, n);

  std::string output;
  std::size_t at = 0;
  for (std::uint64_t skipped = 0; skipped < start; ++skipped) {
    const std::size_t newline = whole.find('\n', at);
    at = newline == std::string_view::npos ? whole.size() : newline + 1;
  }
  // Lines past the cut are not needed: it is enough to know that it cuts.
  for (std::uint64_t i = start; i < end && output.size() <= kReadOutputLimit; ++i) {
    const std::size_t line_end = std::min(whole.find('\n', at), whole.size());
    std::string_view line = whole.substr(at, line_end - at);
    if (line_end < whole.size() && line.ends_with('\r')) line.remove_suffix(1);
    output += std::to_string(i + 1);
    output += '\t';
    output.append(line);
    output += '\n';
    at = line_end + 1;
  }
  if (output.size() > kReadOutputLimit) {
    output.resize(tarsk::base::unicode::cut_utf8(output, kReadOutputLimit).size());
    output += "\n... (content truncated)";
  }
  if (!sum_overflows && start + limit < n) {
    output += "\n(showing lines " + std::to_string(start + 1) + "-" + std::to_string(end) + " of " +
              std::to_string(n) + ")";
  }
  return ToolResult::text(std::move(output));
}

}  // namespace cadrel
