/*
 * Finds attachment markers in message text, either to turn them into records or to cut them out,
 * and works out where in a backup a named file may lie. Collecting runs the parser over the
 * messages and drops repeats; a record then yields candidate paths, which are intersected with the
 * backup's file list. Parsing and stripping share two patterns and a quick substring check.
 * Nothing here touches the disk, so a candidate is only a name until it has been matched.
 */
#include "core/repo/import/kelivo_attachments.hpp"

#include <re2/re2.h>

#include "base/unicode.hpp"
#include "core/repo/import/kelivo_text.hpp"

namespace tarsk::core {

namespace {

using base::unicode::trim_white_space;

// Leftmost-first with lazy groups; "." stops at a line feed, so a marker
// never spans lines.
const RE2& image_marker() {
  // The group needs at least one character, so "[image:]" is no marker and stays in the text.
  static const RE2 pattern(R"(\[image:(.+?)\])");
  return pattern;
}

const RE2& file_marker() {
  // The third part may itself hold "|": "[file:a|b|c|d]" gives "a", "b" and "c|d".
  static const RE2 pattern(R"(\[file:(.+?)\|(.+?)\|(.+?)\])");
  return pattern;
}

// Works byte by byte, which leaves UTF-8 intact: a backslash byte does not occur inside a
// multi-byte character.
std::string slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

std::optional<std::string> kelivo_file_name(std::string_view path) {
  const std::string normal = slashes(path);
  const std::size_t slash = normal.rfind('/');
  // Trimmed after the split, so a last component of " y.png " gives "y.png". The view points into
  // the local copy, hence the new string on return.
  const std::string_view last =
      trim_white_space(slash == std::string::npos ? std::string_view(normal)
                                                  : std::string_view(normal).substr(slash + 1));
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

// Looks for openings only: an unclosed "[image:" passes too, and the patterns then decide.
bool has_kelivo_attachment_marker(std::string_view text) {
  return text.find("[image:") != std::string_view::npos ||
         text.find("[file:") != std::string_view::npos;
}

std::vector<KelivoAttachment> parse_kelivo_attachment_markers(const KelivoMessage& message) {
  std::vector<KelivoAttachment> out;
  if (!has_kelivo_attachment_marker(message.content)) return out;
  re2::StringPiece input(message.content);
  re2::StringPiece path;
  // A match moves the input past itself, and the captures are views into message.content.
  while (RE2::FindAndConsume(&input, image_marker(), &path)) {
    const std::string_view trimmed = trim_white_space(std::string_view(path.data(), path.size()));
    if (trimmed.empty()) continue;
    KelivoAttachment attachment;
    attachment.path = std::string(trimmed);
    attachment.name = kelivo_file_name(trimmed).value_or("image");
    attachment.mime = std::string(kelivo_mime_type(attachment.name));
    attachment.message_id = message.id;
    out.push_back(std::move(attachment));
  }
  // Back to the start of the text: file markers are a second pass, so they follow the images
  // wherever they stand.
  input = re2::StringPiece(message.content);
  re2::StringPiece name, mime;
  while (RE2::FindAndConsume(&input, file_marker(), &path, &name, &mime)) {
    const std::string_view trimmed = trim_white_space(std::string_view(path.data(), path.size()));
    if (trimmed.empty()) continue;
    KelivoAttachment attachment;
    attachment.path = std::string(trimmed);
    const std::string_view given_name =
        trim_white_space(std::string_view(name.data(), name.size()));
    attachment.name =
        !given_name.empty() ? std::string(given_name) : kelivo_file_name(trimmed).value_or("file");
    const std::string_view given_mime =
        trim_white_space(std::string_view(mime.data(), mime.size()));
    // The fallback type follows the chosen name, not the path: "/x/report.bin" named "Q3
    // report.pdf" is typed as a PDF.
    attachment.mime = !given_mime.empty() ? std::string(given_mime)
                                          : std::string(kelivo_mime_type(attachment.name));
    attachment.message_id = message.id;
    out.push_back(std::move(attachment));
  }
  return out;
}

std::string strip_kelivo_attachment_markers(std::string_view text) {
  // Most texts have no marker: those are read where they are.
  std::string stripped;
  std::string_view source = text;
  if (has_kelivo_attachment_marker(text)) {
    stripped.assign(text);
    RE2::GlobalReplace(&stripped, image_marker(), "");
    RE2::GlobalReplace(&stripped, file_marker(), "");
    // From here the view points into stripped, which must not change until the lines are joined.
    source = stripped;
  }
  std::string joined;
  joined.reserve(source.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = source.find('\n', start);
    std::string_view line =
        source.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Trailing white space only: the trim helper's end is where it stops.
    const std::string_view trimmed = trim_white_space(line);
    // An empty view's pointer need not lie inside the line, so no offset is computed from it.
    if (trimmed.empty()) {
      line = {};
    } else {
      // For "  a " the offset 2 plus the length 1 keeps "  a": indentation survives, except where
      // the final trim reaches it.
      line =
          line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
    }
    joined += line;
    if (end == std::string::npos) break;
    joined += '\n';
    start = end + 1;
  }
  const std::string_view trimmed = trim_white_space(joined);
  if (trimmed.size() == joined.size()) return joined;
  return std::string(trimmed);
}

std::vector<KelivoAttachment> collect_kelivo_attachments(
    const std::vector<KelivoMessage>& messages) {
  std::vector<KelivoAttachment> out;
  for (const KelivoMessage& message : messages) {
    for (KelivoAttachment& attachment : parse_kelivo_attachment_markers(message)) {
      bool seen = false;
      // The message id takes part in the comparison, so one path named in two messages is kept
      // twice.
      for (const KelivoAttachment& kept : out) seen = seen || kept == attachment;
      if (!seen) out.push_back(std::move(attachment));
    }
  }
  return out;
}

std::set<std::string> kelivo_attachment_candidates(const KelivoAttachment& attachment) {
  std::string_view path = trim_white_space(attachment.path);
  while (path.starts_with("file://")) path.remove_prefix(7);
  const std::string normal = slashes(path);
  std::set<std::string> out;
  std::string_view relative = normal;
  while (relative.starts_with('/')) relative.remove_prefix(1);
  if (!relative.empty()) out.emplace(relative);
  const std::optional<std::string> file_name = kelivo_file_name(attachment.path);
  for (std::string_view folder : {"upload", "images", "avatars"}) {
    const std::string inner = "/" + std::string(folder) + "/";
    // The leading "/" demands a whole folder name; "/x/images/2024/cat.png" gives
    // "images/2024/cat.png".
    const std::size_t at = normal.find(inner);
    if (at != std::string::npos) out.insert(normal.substr(at + 1));
    // A marker's given name can differ from the path's last component, so both are tried in the
    // three folders.
    out.insert(std::string(folder) + "/" + attachment.name);
    if (file_name) out.insert(std::string(folder) + "/" + *file_name);
  }
  return out;
}

std::vector<std::string> matching_kelivo_backup_files(const std::set<std::string>& candidates,
                                                      const std::set<std::string>& files) {
  std::vector<std::string> out;
  for (const std::string& candidate : candidates) {
    if (files.contains(candidate)) out.push_back(candidate);
  }
  return out;
}

}  // namespace tarsk::core
