#include "cadrel-kit/tools/fileread.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/image/image.hpp"
#include "base/siphash.hpp"
#include "base/unicode.hpp"
#include "cadrel-kit/tools/file_io.hpp"
#include "cadrel-kit/tools/tool_input.hpp"

namespace cadrel {

namespace {

constexpr std::uint64_t kDefaultLimit = 2000;
constexpr std::size_t kReadOutputLimit = 100000;
constexpr std::size_t kReadBlockBytes = 1 << 20;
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

// An image given to the model must be one: a kind the decoders read is
// decoded whole (its share of the program's image memory given back at
// once), the others (GIF, SVG) are passed on as they are.
std::expected<void, std::string> check_image_bytes(std::string_view bytes) {
  namespace image = tarsk::base::image;
  const auto kind = image::detect_image_kind(bytes);
  if (!kind || !image::is_decodable_image_kind(*kind)) return {};
  auto decoded = image::decode_image(bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return {};
}

struct LineWindow {
  std::string output;  // the window's numbered lines, up to a few bytes past the cut
  std::uint64_t lines = 0;
  std::string fingerprint;
  // The whole file was read (its lines counted, its fingerprint taken); a
  // file past kMaxEditFileBytes is read only as far as the window, and its
  // fingerprint is then `prefix_fingerprint`'s.
  bool whole = true;
};

// One pass over the file in blocks, up to the size it had when opened (a
// file that keeps growing is read as it was then): its lines counted, its
// bytes checked to be UTF-8 and fingerprinted, and only the window's lines
// kept (up to the output cut), so what is held does not grow with the
// file. A file larger than kMaxEditFileBytes (which no edit takes, so whose
// fingerprint serves only a Write's check) is read only until the window
// is complete. The abort is seen between blocks.
std::expected<LineWindow, ToolError> read_line_window(int fd, std::uint64_t size,
                                                      std::uint64_t offset, std::uint64_t limit,
                                                      const std::stop_token& abort) {
  namespace unicode = tarsk::base::unicode;
  LineWindow window;
  tarsk::base::SipHash13 hasher;
  // Past the cut the window's text only needs to show that it cuts, on a
  // character boundary at most three bytes back.
  constexpr std::size_t kKept = kReadOutputLimit + 4;
  std::string& output = window.output;
  std::uint64_t line = 0;      // the line the next byte belongs to
  bool line_open = false;      // bytes of `line` seen
  bool shown_open = false;     // `line` is in the window and its number written
  std::size_t line_start = 0;  // where its text begins in the output
  bool full = false;           // the output is past the cut: no more lines are added
  std::string carry;           // the start of a character cut by the block's end
  std::uint64_t consumed = 0;  // bytes before `carry`
  std::vector<char> block(kReadBlockBytes);
  auto in_window = [&](std::uint64_t i) { return i >= offset && i - offset < limit && !full; };
  const bool may_stop = size > kMaxEditFileBytes;
  auto window_done = [&] { return full || (line >= offset && line - offset >= limit); };
  std::uint64_t remaining = size;
  for (;;) {
    if (abort.stop_requested()) return std::unexpected(ToolError::aborted());
    if (may_stop && window_done()) {
      window.whole = false;
      break;
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), remaining));
    const ssize_t got = want == 0 ? 0 : ::read(fd, block.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          ToolError::io(std::error_code(errno, std::generic_category()).message()));
    }
    remaining -= static_cast<std::uint64_t>(got);
    const std::string_view bytes(block.data(), static_cast<std::size_t>(got));
    hasher.update(bytes);
    // UTF-8 checked over whole characters, the last one's start carried.
    std::string checked = std::move(carry);
    carry.clear();
    checked.append(bytes);
    if (auto valid = unicode::validate_utf8(checked); !valid) {
      const bool cut_by_block =
          got != 0 && valid.error().kind == unicode::Utf8ErrorKind::Incomplete;
      if (!cut_by_block) {
        unicode::Utf8Error at = valid.error();
        at.index += consumed;
        return std::unexpected(ToolError::io(at.message()));
      }
      carry = checked.substr(valid.error().index);
    }
    consumed += checked.size() - carry.size();
    if (got == 0) break;
    for (std::size_t at = 0; at < bytes.size();) {
      if (!line_open) {
        line_open = true;
        shown_open = in_window(line);
        if (shown_open) {
          output += std::to_string(line + 1);
          output += '\t';
          line_start = output.size();
        }
      }
      const std::size_t newline = bytes.find('\n', at);
      const std::size_t piece_end = newline == std::string_view::npos ? bytes.size() : newline;
      if (shown_open && output.size() < kKept)
        output.append(bytes.substr(at, std::min(piece_end - at, kKept - output.size())));
      if (newline == std::string_view::npos) break;
      if (shown_open) {
        if (output.size() < kKept && output.size() > line_start && output.back() == '\r')
          output.pop_back();
        output += '\n';
        full = output.size() > kReadOutputLimit;
      }
      ++line;
      line_open = false;
      at = newline + 1;
      if (may_stop && window_done()) break;
    }
  }
  if (!window.whole) {
    window.lines = line;
    window.fingerprint =
        prefix_fingerprint(size - remaining, size, hasher.finish(kFingerprintTerminator));
    return window;
  }
  if (line_open) {
    ++line;
    if (shown_open) output += '\n';
  }
  window.lines = line;
  window.fingerprint = fingerprint_text(hasher.finish(kFingerprintTerminator));
  return window;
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
    // Its size is checked before a byte is read, then it is read as it was
    // when opened and decoded within the program's budget for images.
    auto bytes = read_regular_file(*target, open_scope(context, resolved_text), kMaxReadImageBytes);
    if (!bytes) {
      if (bytes.error().kind == FileReadError::Kind::NotRegular)
        return ToolResult::error(std::string(kNotAFile));
      if (bytes.error().kind == FileReadError::Kind::TooLarge)
        return ToolResult::error(too_large_to_read_image(resolved_text, bytes.error().size));
      return std::unexpected(ToolError::io(bytes.error().message));
    }
    if (auto checked = check_image_bytes(*bytes); !checked)
      return ToolResult::error("Image file " + resolved_text +
                               " could not be decoded: " + checked.error());
    return ToolResult{.content = {ToolResultImage{ImageContentSource{
                          .type = "base64",
                          .media_type = std::string(*mime),
                          .data = tarsk::base::base64_encode(std::string_view(*bytes))}}},
                      .is_error = false};
  }

  auto opened = open_regular_file(*target, open_scope(context, resolved_text));
  if (!opened) {
    if (opened.error().kind == FileReadError::Kind::NotRegular)
      return ToolResult::error(std::string(kNotAFile));
    return std::unexpected(ToolError::io(opened.error().message));
  }
  const std::uint64_t offset = input_count(input, "offset").value_or(0);
  const std::uint64_t limit = input_count(input, "limit").value_or(kDefaultLimit);
  auto window = read_line_window(opened->fd.get(), opened->size, offset, limit, context.abort);
  if (!window) return std::unexpected(std::move(window.error()));
  context.read_file_state->record(resolved_text, window->fingerprint);

  std::string output = std::move(window->output);
  const std::uint64_t n = window->lines;
  const std::uint64_t start = std::min(offset, n);
  const bool sum_overflows = limit > std::numeric_limits<std::uint64_t>::max() - start;
  const std::uint64_t end = sum_overflows ? n : std::min(start + limit, n);
  if (output.size() > kReadOutputLimit) {
    output.resize(tarsk::base::unicode::cut_utf8(output, kReadOutputLimit).size());
    output += "\n... (content truncated)";
  }
  if (!window->whole) {
    output += fmt::format(
        "\n(showing lines {}-{}; the file is larger than {} bytes (64 MiB), so it was read only "
        "as far as these lines)",
        start + 1, end, kMaxEditFileBytes);
  } else if (!sum_overflows && start + limit < n) {
    output += "\n(showing lines " + std::to_string(start + 1) + "-" + std::to_string(end) + " of " +
              std::to_string(n) + ")";
  }
  return ToolResult::text(std::move(output));
}

}  // namespace cadrel
