#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarsk::base::http {

// The standard reason phrase of a status code, none for a code without one.
// Our own table: HTTP/2 answers carry no reason phrase.
std::optional<std::string_view> reason_phrase(int status);

// "401 Unauthorized"; a code without a standard phrase is followed by
// "<unknown status code>".
std::string http_status_text(int status);

// The User-Agent of requests this program makes: "Tarsk-{os}_{arch}/0.0.1"
// ("Tarsk-linux_x86_64/0.0.1" on this build).
std::string_view default_user_agent();

}  // namespace tarsk::base::http
