/*
 * Checks and parses single lines of a response head, then stores them as owned headers.
 * read_header_line() refuses a line with a control character before it looks for a name, and its
 * result only views the line passed in. add_header_line() copies those views into strings, so it
 * has to run while the line's bytes still exist.
 */
#include "base/http/header_lines.hpp"

#include <string>

namespace tarsk::base::http {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> head_line_fault(std::string_view line) {
  for (const char c : line) {
    // Where char is signed, a byte such as 0xE9 is negative and would fail the 0x20 test without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) continue;
    if (c == '\t') continue;
    // A NUL is told apart, as libcurl tells it.
    return c == '\0' ? kNulInHeader : kControlInHeader;
  }
  return std::nullopt;
}

std::expected<HeaderLine, std::string_view> read_header_line(std::string_view line) {
  if (const std::optional<std::string_view> fault = head_line_fault(line)) {
    return std::unexpected(*fault);
  }
  HeaderLine read;
  // Tested before the colon search, so a continuation such as " a: b" stays text and starts no new
  // header.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    read.folded = true;
    read.value = trim_blanks(line);
    return read;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::unexpected(kHeaderWithoutColon);
  read.name = trim_blanks(line.substr(0, colon));
  if (!is_token(read.name)) return std::unexpected(kInvalidHeaderName);
  read.value = trim_blanks(line.substr(colon + 1));
  return read;
}

void add_header_line(std::vector<Header>& headers, const HeaderLine& line) {
  if (line.folded) {
    if (!headers.empty()) {
      std::string& value = headers.back().value;
      value += ' ';
      value += line.value;
    }
    return;
  }
  headers.push_back(Header{std::string(line.name), std::string(line.value)});
}

}  // namespace tarsk::base::http
