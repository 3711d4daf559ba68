#pragma once

// Response bodies as UTF-8 text, decoded by the character set their
// Content-Type names.

#include <optional>
#include <string>
#include <string_view>

namespace tarsk::base::http {

// The charset parameter of a Content-Type value ("text/html; charset=
// "ISO-8859-1"" gives ISO-8859-1), none when it names none or an empty one.
std::optional<std::string> charset_of(std::string_view content_type);

// The body as UTF-8: decoded from the named character set when ICU knows
// it, otherwise (no name, an unknown one, UTF-8 itself) read as UTF-8.
// Bytes that do not decode become U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

// decode_body_text with a leading byte-order mark taken into account: a
// UTF-8 mark is removed and the rest read as UTF-8; a UTF-16 mark (FF FE
// little-endian, FE FF big-endian) is removed and the rest read as UTF-16
// of that order, whatever the Content-Type names (an odd byte left at the
// end becomes U+FFFD). Without a mark, exactly decode_body_text.
std::string decode_body_text_with_bom(std::string_view body,
                                      std::optional<std::string_view> content_type);

}  // namespace tarsk::base::http
