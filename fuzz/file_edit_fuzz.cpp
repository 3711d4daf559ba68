// The agent's file edits: the unified diff the Write and Edit tools answer
// with, and the Edit tool itself on a real file.
//
// The input is cut at its first two NUL bytes into a file's text, a piece
// to replace and its replacement; the first byte says whether every
// occurrence is replaced.
//
// Whatever the texts: the diff of two texts, applied to the first text's
// lines hunk by hunk, gives the second text's lines (a hunk's counts and
// starts agree with its lines); an edit that succeeds leaves the file
// holding the text with exactly the asked replacement, and answers with the
// diff of the two; an edit that is refused leaves the file as it was.

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cadrel-kit/tools/diff.hpp"
#include "cadrel-kit/tools/fileedit.hpp"
#include "cadrel-kit/tools/tool_input.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::file_edit_target {
namespace {

namespace fs = std::filesystem;
using cadrel::Json;

const fs::path& work_dir() {
  static const fs::path dir = [] { return fuzz::scratch_folder("edit"); }();
  return dir;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : cadrel::text_lines(text)) out.emplace_back(line);
  return out;
}

// Reads "{number},{number}" at the front of `text` and drops it.
bool read_range(std::string_view& text, std::size_t& start, std::size_t& count) {
  auto got = std::from_chars(text.data(), text.data() + text.size(), start);
  if (got.ec != std::errc() || got.ptr == text.data() + text.size() || *got.ptr != ',')
    return false;
  text.remove_prefix(got.ptr + 1 - text.data());
  got = std::from_chars(text.data(), text.data() + text.size(), count);
  if (got.ec != std::errc()) return false;
  text.remove_prefix(got.ptr - text.data());
  return true;
}

// The new lines: `diff`'s hunks applied to `old_lines`; none when the diff
// does not fit them.
std::optional<std::vector<std::string>> apply_diff(std::string_view diff,
                                                   const std::vector<std::string>& old_lines) {
  const std::string header = "--- a/f\n+++ b/f\n";
  if (!diff.starts_with(header)) return std::nullopt;
  diff.remove_prefix(header.size());
  std::vector<std::string> out;
  std::size_t at = 0;  // the next old line
  while (!diff.empty()) {
    const std::size_t end = diff.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view head = diff.substr(0, end);
    diff.remove_prefix(end + 1);
    std::size_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
    if (!head.starts_with("@@ -")) return std::nullopt;
    head.remove_prefix(4);
    if (!read_range(head, old_start, old_count) || !head.starts_with(" +")) return std::nullopt;
    head.remove_prefix(2);
    if (!read_range(head, new_start, new_count) || head != " @@") return std::nullopt;
    if (old_start == 0 || old_start - 1 < at || old_start - 1 > old_lines.size())
      return std::nullopt;
    while (at < old_start - 1) out.push_back(old_lines[at++]);
    if (out.size() != new_start - 1) return std::nullopt;
    std::size_t old_seen = 0, new_seen = 0;
    while (old_seen < old_count || new_seen < new_count) {
      const std::size_t line_end = diff.find('\n');
      if (line_end == std::string_view::npos || line_end == 0) return std::nullopt;
      const char op = diff[0];
      const std::string line(diff.substr(1, line_end - 1));
      diff.remove_prefix(line_end + 1);
      if (op == ' ' || op == '-') {
        if (at >= old_lines.size() || old_lines[at] != line) return std::nullopt;
        ++at;
        ++old_seen;
      }
      if (op == ' ' || op == '+') {
        out.push_back(line);
        ++new_seen;
      }
      if (op != ' ' && op != '-' && op != '+') return std::nullopt;
    }
    if (old_seen != old_count || new_seen != new_count) return std::nullopt;
  }
  while (at < old_lines.size()) out.push_back(old_lines[at++]);
  return out;
}

void check_diff(std::string_view before, std::string_view after) {
  const std::string diff = cadrel::unified_diff(before, after, "f");
  FUZZ_CHECK(apply_diff(diff, lines_of(before)) == lines_of(after));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

void check_edit(std::string_view text, std::string_view from, std::string_view to, bool all) {
  const fs::path file = work_dir() / "f";
  write_file(file, text);
  Json input = Json::object();
  input["file_path"] = "f";
  input["old_string"] = std::string(from);
  input["new_string"] = std::string(to);
  input["replace_all"] = all;
  const cadrel::ToolContext context{
      .cwd = work_dir().string(), .shell = {}, .tool_text = "", .abort = {}};
  auto outcome = cadrel::EditTool().call(input, context);
  const std::string after = read_file(file);
  if (!outcome || outcome->is_error) {
    FUZZ_CHECK(after == text);
    return;
  }
  // The replacement itself, for a piece that is not empty.
  if (!from.empty()) {
    FUZZ_CHECK(all || occurrences(text, from) == 1);
    std::string expected;
    std::size_t at = 0;
    for (auto found = text.find(from); found != std::string_view::npos;
         found = all ? text.find(from, at) : std::string_view::npos) {
      expected.append(text.substr(at, found - at)).append(to);
      at = found + from.size();
    }
    expected.append(text.substr(at));
    FUZZ_CHECK(after == expected);
  }
  const auto& answer = outcome->content;
  FUZZ_CHECK(answer.size() == 1);
  const std::string diff = cadrel::unified_diff(text, after, "f");
  const auto* shown = std::get_if<cadrel::ToolResultText>(&answer.front());
  FUZZ_CHECK(shown != nullptr && std::string_view(shown->text).ends_with(diff));
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(file_edit)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest = tarsk::fuzz::as_text(data + 1, size - 1);
  std::string_view parts[3];
  for (int i = 0; i < 2; ++i) {
    const std::size_t cut = rest.find('\0');
    parts[i] = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  parts[2] = rest;

  check_diff(parts[0], parts[1]);
  check_diff(parts[0], parts[2]);
  check_edit(parts[0], parts[1], parts[2], data[0] % 2 == 1);
  return 0;
}

}  // namespace tarsk::fuzz::file_edit_target
