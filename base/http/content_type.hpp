#pragma once

// The media type a response's Content-Type header names.

#include <optional>
#include <string>
#include <string_view>

namespace tarsk::base::http {

// The header's value cut at the first ";" (its parameters dropped), with the
// white space at its ends removed and ASCII letters lower-cased:
// "Image/JPEG; q=1" gives "image/jpeg". None when there is no header, or
// when the value holds anything but visible ASCII characters and tabs (the
// value cannot be taken as text). The result may be empty.
std::optional<std::string> media_type_of(std::optional<std::string_view> content_type);

}  // namespace tarsk::base::http
