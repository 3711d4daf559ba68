#include "base/http/header_lines.hpp"

#include <string>

namespace tarsk::base::http {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void add_header_line(std::vector<Header>& headers, std::string_view line) {
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!headers.empty()) {  // a folded continuation line
      std::string& value = headers.back().value;
      value += ' ';
      value += trim_blanks(line);
    }
    return;
  }
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers.push_back(Header{std::string(trim_blanks(line.substr(0, colon))),
                             std::string(trim_blanks(line.substr(colon + 1)))});
  }
}

}  // namespace tarsk::base::http
