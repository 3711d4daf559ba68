#include "core/retrieval/document_parser.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/unicode.hpp"

namespace tarsk::core {
namespace {

constexpr std::array<std::string_view, 7> kTextTypes = {
    "text/plain", "text/markdown",   "text/html",       "text/csv",
    "text/xml",   "application/xml", "application/json"};

// The whole file as UTF-8 text, or the reason it cannot be had.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return std::unexpected("Is a directory (os error 21)");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno != 0 ? errno : ENOENT;
    return std::unexpected(CoreError(std::error_code(err, std::system_category())).message());
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("read error");
  if (auto valid = base::unicode::validate_utf8(bytes); !valid) {
    return std::unexpected("stream did not contain valid UTF-8");
  }
  return bytes;
}

}  // namespace

Result<std::string> parse_knowledge_document(const std::filesystem::path& path,
                                             std::string_view mime_type) {
  for (auto type : kTextTypes) {
    if (mime_type != type) continue;
    auto text = read_utf8_file(path);
    if (!text) return std::unexpected(CoreError::provider("Failed to read file: " + text.error()));
    return std::move(*text);
  }
  if (mime_type == "application/pdf") {
    return std::unexpected(
        CoreError::provider("Failed to extract PDF text: no PDF reader in this build"));
  }
  if (mime_type == "application/msword") {
    return std::unexpected(
        CoreError::provider("Failed to open Word document: no Word reader in this build"));
  }
  if (mime_type == "application/vnd.openxmlformats-officedocument.wordprocessingml.document") {
    return std::unexpected(
        CoreError::provider("Failed to open DOCX file: no DOCX reader in this build"));
  }
  auto text = read_utf8_file(path);
  if (!text) {
    return std::unexpected(CoreError::provider("Unsupported MIME type '" + std::string(mime_type) +
                                               "', fallback read failed: " + text.error()));
  }
  return std::move(*text);
}

}  // namespace tarsk::core
