#pragma once

// The lines of a response head as both transports read them: libcurl hands
// the engine each line (curl_transport.cpp), and the engine's own reader
// finds them in what a connection gives (http1_response.cpp).

#include <string_view>
#include <vector>

#include "base/http/request.hpp"

namespace tarsk::base::http {

// `text` without the spaces and tabs at either end.
std::string_view trim_blanks(std::string_view text);

// Reads one header line (without its line end; neither the status line nor
// the blank line that ends the head) into `headers`: "Name: value", both
// trimmed, or a folded continuation (a line that starts with a blank),
// joined to the last value with one space. A line without a colon is
// skipped.
void add_header_line(std::vector<Header>& headers, std::string_view line);

}  // namespace tarsk::base::http
