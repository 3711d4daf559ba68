#pragma once

// Small text rules of Kelivo backups: the MIME type of a file name, the
// reading of Kelivo's time values, and the sections conversion appends to a
// message text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::core {

// By the extension of the name's last component ("/" and "\" both
// separate), ASCII case ignored; "application/octet-stream" when it has none
// or an unknown one.
std::string_view kelivo_mime_type(std::string_view file_name);

// Unix seconds of a Kelivo time value: an integer text (milliseconds above
// 10^10), an RFC 3339 date-time with offset, or a local wall-clock
// "YYYY-MM-DDTHH:MM:SS[.fraction]"; none otherwise.
std::optional<std::int64_t> parse_kelivo_timestamp(const std::optional<std::string>& text);

// Appends "### {title}\n{body}", after a blank line when the text holds
// anything but white space.
void append_kelivo_section(std::string& text, std::string_view title, std::string_view body);

}  // namespace tarsk::core
