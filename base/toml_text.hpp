#pragma once

// Pieces of TOML text as our writers produce them: a basic (double-quoted)
// string and a key. No TOML library is involved; these are for the files we
// write or splice ourselves.

#include <string>
#include <string_view>

namespace tarsk::base {

// Appends `text` as a TOML basic string: between double quotes, with the
// quote, the backslash and the control characters escaped (\b \t \n \f \r,
// the others and DEL as \uXXXX). Other bytes are copied as they are.
void append_toml_basic_string(std::string& out, std::string_view text);

// Appends a key: bare when it is non-empty and only ASCII letters, digits,
// "_" and "-", else as a basic string.
void append_toml_key(std::string& out, std::string_view key);

}  // namespace tarsk::base
