#pragma once

// The lines of a response head as both transports read them: libcurl hands
// the engine each line (curl_transport.cpp), and the engine's own reader
// finds them in what a connection gives (http1_response.cpp). A line the
// gateway would relay must be well formed: a control character in it (a
// bare CR among them, which some clients take for a line end) or a line
// that is no header would let an upstream slip a header past the ones the
// gateway strips, so such an answer fails.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "base/http/request.hpp"

namespace tarsk::base::http {

// The texts of a refused line. libcurl gives the first two itself.
inline constexpr std::string_view kNulInHeader = "Nul byte in header";
inline constexpr std::string_view kHeaderWithoutColon = "Header without colon";
inline constexpr std::string_view kControlInHeader = "Control character in header";
inline constexpr std::string_view kInvalidHeaderName = "Invalid header name";

// `text` without the spaces and tabs at either end.
std::string_view trim_blanks(std::string_view text);

// Why a line of a response head (the status line too; without its line
// end) is refused: a NUL, or another control character than HTAB (DEL
// included). None when it passes.
std::optional<std::string_view> head_line_fault(std::string_view line);

// One header line (without its line end; neither the status line nor the
// blank line that ends the head): "Name: value", both trimmed, or a folded
// continuation of the last value (a line that starts with a blank).
struct HeaderLine {
  bool folded = false;
  std::string_view name;
  std::string_view value;  // the continuation's text when folded
};

// Reads a header line, or gives why it is refused: head_line_fault's
// reason, a line without a colon, or a name that is not a token (empty, or
// with a blank or separator in it; blanks between the name and the colon
// are dropped, as a proxy must drop them).
std::expected<HeaderLine, std::string_view> read_header_line(std::string_view line);

// Adds a line read by read_header_line to `headers`: a continuation is
// joined to the last value with one space (and dropped when none came
// before it).
void add_header_line(std::vector<Header>& headers, const HeaderLine& line);

}  // namespace tarsk::base::http
