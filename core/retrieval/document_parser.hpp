#pragma once

// The plain text of a document file, by its MIME type (compared exactly).
//
//   text/plain, text/markdown, text/html, text/csv, text/xml,
//   application/xml, application/json     the file as UTF-8 text, unchanged
//   application/pdf                       PDF text extraction
//   application/msword                    Word document reader
//   application/vnd.openxmlformats-officedocument.wordprocessingml.document
//                                         DOCX text scan
//   anything else                         the file as UTF-8 text
//
// Every failure is a Provider error: "Failed to read file: {}" (text types),
// "Unsupported MIME type '{}', fallback read failed: {}" (the fallback). The
// PDF, Word and DOCX readers are not part of this build yet and fail with
// "Failed to extract PDF text: {}", "Failed to open Word document: {}" and
// "Failed to open DOCX file: {}" naming that.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarsk::core {

Result<std::string> parse_knowledge_document(const std::filesystem::path& path,
                                             std::string_view mime_type);

}  // namespace tarsk::core
