#pragma once

// Small documents written by tests: a one-page PDF and the
// `word/document.xml` of a DOCX.

#include <string>
#include <string_view>
#include <vector>

namespace tarsk::core::testing {

// A one-page PDF showing each line with the standard Helvetica font, with a
// correct cross-reference table.
std::string minimal_pdf(const std::vector<std::string>& lines);
// A PDF of the given objects, numbered from 1 (the first the catalog), with
// a correct cross-reference table.
std::string pdf_from_objects(const std::vector<std::string>& objects);

// A WordprocessingML document whose body is `body`.
std::string document_xml(std::string_view body);

}  // namespace tarsk::core::testing
