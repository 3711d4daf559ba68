#pragma once

// A multipart/form-data body as Python's email parser reads it, for tests
// that check the forms sent to loopback services.

#include <string>
#include <string_view>

namespace tarsk::testing {

// The parts as compact JSON: a list of [name, file name or null,
// Content-Type or null, payload as Latin-1 text]; "python failed: …" when the
// parser refuses the body.
std::string python_form_parts(std::string_view content_type, std::string_view body);

}  // namespace tarsk::testing
