/*
 * Three independent text helpers for Kelivo data, sharing no state: a lookup of MIME types by
 * extension, a time reader that tries one format after another, and an appender for titled
 * sections.
 */
#include "core/repo/import/kelivo_text.hpp"

#include <charconv>

#include "base/unicode.hpp"
#include "core/repo/import/import_time.hpp"

namespace tarsk::core {

// The result views a string literal, so it stays valid after file_name is gone.
std::string_view kelivo_mime_type(std::string_view file_name) {
  constexpr std::string_view kDefault = "application/octet-stream";
  const std::size_t slash = file_name.find_last_of("/\\");
  const std::string_view component =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = component.rfind('.');
  // A leading dot starts a name, not an extension: ".md" gets the default, "notes.md" does not.
  // Cutting the directories off first keeps "dir.png/file" from matching png.
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  const std::string_view extension = component.substr(dot + 1);
  if (!base::unicode::validate_utf8(extension)) return kDefault;
  struct Entry {
    std::string_view extension, mime;
  };
  static constexpr Entry kTable[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"csv", "text/csv"},
      {"txt", "text/plain"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"md", "text/markdown"},
      {"json", "application/json"},
  };
  const std::string lower = base::unicode::ascii_lowercase(extension);
  for (const Entry& entry : kTable) {
    if (entry.extension == lower) return entry.mime;
  }
  return kDefault;
}

// Surrounding white space is ignored. Each form is tried only when those before it gave nothing.
std::optional<std::int64_t> parse_kelivo_timestamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::unicode::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  std::string_view digits = trimmed;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // A lone sign leaves no digits and so is not an integer.
  bool integer = !digits.empty();
  for (char c : digits) integer = integer && c >= '0' && c <= '9';
  if (integer) {
    std::int64_t value = 0;
    // from_chars takes a "-" but not a "+".
    const std::string_view number = trimmed.front() == '+' ? digits : trimmed;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number too large for 64 bits falls through to the date readers.
    if (ec == std::errc() && end == number.data() + number.size()) {
      // 1704164645000 becomes 1704164645, while exactly 10000000000 stays as it is. Negative
      // values are never divided.
      return value > 10'000'000'000 ? value / 1000 : value;
    }
  }
  if (auto seconds = rfc3339_unix_seconds(trimmed)) return seconds;
  return local_wall_clock_seconds(trimmed);
}

void append_kelivo_section(std::string& text, std::string_view title, std::string_view body) {
  // White space already in the text is kept; it only doesn't call for a blank line.
  if (!base::unicode::trim_white_space(text).empty()) text += "\n\n";
  text += "### ";
  text += title;
  text += "\n";
  text += body;
}

}  // namespace tarsk::core
