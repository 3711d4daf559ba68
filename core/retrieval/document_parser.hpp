#pragma once

// The plain text of a document file, by its MIME type (compared exactly).
//
//   text/plain, text/markdown, text/html, text/csv, text/xml,
//   application/xml, application/json     the file as text, unchanged but
//                                         for its byte-order mark: UTF-16
//                                         (either order) is converted to
//                                         UTF-8, a UTF-8 mark dropped
//   application/pdf                       the PDF's text (poppler, reading
//                                         the file as it needs its parts,
//                                         never whole), pages joined by a
//                                         line feed
//   application/msword                    legacy Word through `antiword` (a
//                                         child process with a time limit);
//                                         a file that is really a Word XML
//                                         package: its `t` elements' text,
//                                         each paragraph on a line
//   application/vnd.openxmlformats-officedocument.wordprocessingml.document
//                                         the DOCX scan: `word/document.xml`
//                                         split at "<w:p" and "<w:t" as text,
//                                         no XML parser, no unescaping
//   anything else                         the file as text, as above
//
// The source must be a regular file: anything else (a FIFO, a device, a
// socket) is refused before it is opened, with the reason "not a regular
// file". A document's text is read up to kMaxDocumentTextBytes: past it the
// reading stops with the reason "the text is larger than 64 MiB". A PDF that
// yields no text at all (only images, a broken page tree) fails with "the
// PDF has no text". A stop requested through `stop` ends the extraction at
// its next check (between pages, blocks of a file, reads of a child's
// output) with the reason "stopped".
//
// Every failure is a Provider error with one of these texts:
//   "Failed to read file: {}"             text types
//   "Failed to read PDF file: {}", "Failed to extract PDF text: {}"
//   "Failed to open Word document: {}", "Failed to extract Word document text: {}"
//   "Failed to open DOCX file: {}", "Failed to read DOCX as ZIP: {}",
//   "DOCX: word/document.xml not found", "Failed to read document.xml: {}"
//   "Unsupported MIME type '{}', fallback read failed: {}"
// `word/document.xml` is read up to 256 MiB: a small archive whose entry
// inflates past that fails with "Failed to read document.xml: {}" instead
// of exhausting memory.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarsk::core {

inline constexpr std::size_t kMaxDocumentXmlBytes = std::size_t{256} << 20;
// The most text one document may yield.
inline constexpr std::size_t kMaxDocumentTextBytes = std::size_t{64} << 20;
// How long `antiword` may take over one file.
inline constexpr std::chrono::seconds kWordReaderTimeLimit{60};

Result<std::string> parse_knowledge_document(const std::filesystem::path& path,
                                             std::string_view mime_type, std::stop_token stop = {});

// The DOCX scan of a `word/document.xml` text (step 5 onwards).
std::string scan_docx_document_xml(std::string_view xml);

}  // namespace tarsk::core
