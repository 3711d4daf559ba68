/*
 * Appends the text of a message's document attachments to its content, as quoted blocks under one
 * heading and within a budget of characters they share. For each attachment the type decides
 * whether it is a document; its text then comes from the stored file or from inline base64 data
 * written to a temporary file, in both cases through a parser that the options may replace. The
 * text is trimmed, cut to what is left of the budget and quoted. An attachment that fails leaves a
 * note in place of its text, and the others are still read.
 */
#include "core/repo/conversation/document_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::core {
namespace {

constexpr std::string_view kLogTarget = "tarsk_core::documents";
constexpr std::string_view kWordDocumentType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
// Includes every type the extension table further down can yield as well as its fallback; a type
// added there must be added here too, or its files are passed over.
constexpr std::array<std::string_view, 10> kDocumentTypes = {
    "text/plain",         "text/markdown",   "text/csv",         "text/html",
    "text/xml",           "application/xml", "application/json", "application/pdf",
    "application/msword", kWordDocumentType};
// Starts on a new line with its own quote mark so that it continues the block it follows. It is
// not counted against the budget.
constexpr std::string_view kTruncationNote =
    "\n> [Document text truncated for model context budget.]";
constexpr std::string_view kSectionHeading = "[Parsed document attachments]\n\n";

// The text after the last full stop of the final path component; none when
// there is no full stop or the only one starts the name.
std::string_view file_extension(std::string_view name) {
  if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Puts "> " before each line. "a\r\nb\n" becomes "> a\n> b": the carriage return goes with its
// line break, and the final break adds no empty quoted line. A carriage return at the very end of
// the text, with no break after it, is kept.
std::string quote_lines(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    if (!first) out += '\n';
    out += "> ";
    out += line;
    first = false;
    pos = next;
  }
  return out;
}

// The document's text; nothing when it is to be skipped silently.
Result<std::optional<std::string>> document_text(const std::filesystem::path& root,
                                                 const Attachment& attachment,
                                                 std::string_view mime,
                                                 const DocumentParser& parser) {
  // A stored path takes precedence over inline data. A path that cannot be resolved is an error,
  // while a file that is no longer there is skipped without a note.
  if (!attachment.file_path.empty()) {
    const auto path = TRY(resolve_stored_file_path(root, attachment.file_path));
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec) return std::nullopt;
    return TRY(parser(path, mime));
  }
  if (!attachment.data) return std::nullopt;
  auto bytes = base::base64_decode(*attachment.data);
  if (!bytes) {
    return std::unexpected(CoreError::validation(fmt::format(
        "Invalid attachment base64 for {}: {}", attachment.file_name, bytes.error().message())));
  }
  std::string extension(file_extension(attachment.file_name));
  // The extension comes from the attachment's name and ends up in a file name, so only ASCII
  // letters and digits are let through; "tar-gz" or no extension becomes "tmp".
  const bool plain =
      !extension.empty() && std::all_of(extension.begin(), extension.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      });
  if (!plain) extension = "tmp";
  std::error_code ec;
  const auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(CoreError(ec));
  const auto temp = folder / fmt::format("tarsk-doc-{}.{}", new_uuid(), extension);
  {
    // The surrounding block closes the stream before the parser opens the file, so that buffered
    // bytes are written out by then.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
    if (!out) {
      std::filesystem::remove(temp, ec);
      return std::unexpected(CoreError::io(
          fmt::format("Failed to write temporary document {}", attachment.file_name)));
    }
  }
  // The result is kept as it is and unwrapped only after the removal; unwrapping it here would
  // return early on a parser error and leave the temporary file behind.
  auto parsed = parser(temp, mime);
  std::filesystem::remove(temp, ec);
  if (ec) base::log::debug(kLogTarget, "temporary document not removed: {}", ec.message());
  return TRY(std::move(parsed));
}

}  // namespace

// The default parser. It refuses the PDF and Word types and reads anything else as UTF-8 text,
// with a replacement character where the bytes are not valid.
Result<std::string> read_text_document(const std::filesystem::path& file, std::string_view mime) {
  if (mime == "application/pdf" || mime == "application/msword" || mime == kWordDocumentType) {
    return std::unexpected(
        CoreError::validation(fmt::format("Document type {} cannot be read", mime)));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::unexpected(CoreError::io(fmt::format("Cannot open {}", file.filename().string())));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::unexpected(CoreError::io(fmt::format("Cannot read {}", file.filename().string())));
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto decoded = base::unicode::decode_utf8(bytes, pos);
    if (decoded.valid()) {
      text.append(bytes, pos, decoded.length);
    } else {
      base::unicode::append_utf8(text, base::unicode::kReplacementCharacter);
    }
    pos += decoded.length;
  }
  return text;
}

// A declared type wins unless it is empty or the generic binary one; then the extension decides,
// regardless of case.
std::string attachment_mime_type(const Attachment& attachment) {
  if (!attachment.file_type.empty() && attachment.file_type != "application/octet-stream") {
    return attachment.file_type;
  }
  const std::string extension =
      base::unicode::ascii_lowercase(file_extension(attachment.file_name));
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {"md", "text/markdown"},      {"markdown", "text/markdown"}, {"txt", "text/plain"},
      {"csv", "text/csv"},          {"htm", "text/html"},          {"html", "text/html"},
      {"xml", "text/xml"},          {"pdf", "application/pdf"},    {"doc", "application/msword"},
      {"json", "application/json"}, {"docx", kWordDocumentType}};
  for (const auto& [ext, mime] : kByExtension) {
    if (extension == ext) return std::string(mime);
  }
  // With an unknown extension the file counts as plain text, so an attachment without a telling
  // type is treated as a document.
  return "text/plain";
}

bool is_document_attachment(const Attachment& attachment) {
  const std::string mime = attachment_mime_type(attachment);
  return std::find(kDocumentTypes.begin(), kDocumentTypes.end(), mime) != kDocumentTypes.end();
}

// Two characters per token of the window, held between 12,000 and 96,000: a window of 4,000 gives
// 12,000, one of 20,000 gives 40,000 and one of 200,000 gives 96,000. Without a known window it is
// 48,000.
std::size_t document_character_budget(std::optional<std::uint32_t> context_window) {
  if (!context_window) return 48'000;
  return std::clamp<std::size_t>(std::size_t{2} * *context_window, 12'000, 96'000);
}

std::string extract_document_attachment_text(const std::filesystem::path& documents_root,
                                             std::string_view content,
                                             std::span<const Attachment> attachments,
                                             const DocumentOptions& options) {
  if (!options.reading_enabled) return std::string(content);
  const DocumentParser parser =
      options.parser ? options.parser : DocumentParser(read_text_document);
  std::size_t budget = document_character_budget(options.context_window);
  std::vector<std::string> blocks;
  for (const Attachment& attachment : attachments) {
    if (!is_document_attachment(attachment)) continue;
    // Once the budget is used up, later documents are left out without a block of their own.
    if (budget == 0) break;
    const std::string mime = attachment_mime_type(attachment);
    auto text = document_text(documents_root, attachment, mime, parser);
    if (!text) {
      const std::string error = text.error().display();
      base::log::warn(kLogTarget, "document attachment {} left out: {}", attachment.file_name,
                      error);
      blocks.push_back(
          fmt::format("Document attachment \"{}\":\n> [Document could not be read: {}]",
                      attachment.file_name, error));
      continue;
    }
    if (!*text) continue;
    const std::string_view trimmed = base::unicode::trim_white_space(**text);
    if (trimmed.empty()) continue;
    // Budget and cut are in code points, not bytes, so a character is never split. Quote marks,
    // headings and error notes cost nothing.
    const std::size_t length = base::unicode::count_code_points(trimmed);
    const std::string_view kept = base::unicode::first_code_points(trimmed, budget);
    std::string quoted = quote_lines(kept);
    // With 12,000 left, a text of 15,000 is cut and marked; one of exactly 12,000 is complete and
    // gets no note, though it too leaves nothing for the next.
    if (length > budget) {
      quoted += kTruncationNote;
      budget = 0;
    } else {
      budget -= length;
    }
    blocks.push_back(fmt::format("Document attachment \"{}\":\n{}", attachment.file_name, quoted));
  }
  // Without any block the content goes back exactly as it came, trailing white space included.
  if (blocks.empty()) return std::string(content);
  std::string out(content);
  const auto trimmed = base::unicode::trim_white_space(out);
  // Cuts only the end: the trimmed view points into the text, so its offset plus its size is where
  // the last visible character stops. " hi \n" gives 1 + 2 = 3 and becomes " hi". Content of
  // nothing but white space becomes empty, and the heading then comes first.
  out.resize(
      trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - out.data()) + trimmed.size());
  if (!out.empty()) out += "\n\n";
  out += kSectionHeading;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += blocks[i];
  }
  return out;
}

}  // namespace tarsk::core
