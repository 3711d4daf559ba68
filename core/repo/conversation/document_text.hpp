#pragma once

// The text of document attachments (plain text, Markdown, CSV, HTML, XML,
// JSON, PDF, Word) appended to a message's text when it goes into a prompt.
// The stored message never changes; extraction runs again for every prompt.
//
// Each document's text is quoted line by line ("> ") under
// `Document attachment "{name}":`, all blocks under the heading
// "[Parsed document attachments]", and the whole addition bounded by a
// character budget shared by the documents in attachment order. A document
// that cannot be read is not an error: its block holds a quoted note naming
// the error and a warning is logged, so one broken attachment never stops a
// conversation from being sent.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/types/attachment.hpp"

namespace tarsk::core {

// Turns one file into text, given its effective MIME type.
using DocumentParser =
    std::function<Result<std::string>(const std::filesystem::path& file, std::string_view mime)>;

// The parser used until a full document parser is bound: the text types are
// read as they are (invalid UTF-8 replaced); PDF and Word fail (Validation
// "Document type {mime} cannot be read").
Result<std::string> read_text_document(const std::filesystem::path& file, std::string_view mime);

// The type a document is read as: `file_type` unless empty or
// "application/octet-stream", else mapped from the extension of `file_name`
// (ASCII case ignored); unknown or no extension gives "text/plain".
std::string attachment_mime_type(const Attachment& attachment);

// Whether the effective type is one of the document types.
bool is_document_attachment(const Attachment& attachment);

// The shared character budget: 2 × window held within 12,000..96,000, or
// 48,000 when the window is unknown.
std::size_t document_character_budget(std::optional<std::uint32_t> context_window);

struct DocumentOptions {
  // The setting document_attachment_reading_enabled.
  bool reading_enabled = false;
  // The model's context window in tokens, when known.
  std::optional<std::uint32_t> context_window;
  // Empty: read_text_document.
  DocumentParser parser;
};

// `content` with the document blocks appended ("\n\n" after the content with
// its trailing white space removed, unless that is empty), or `content`
// unchanged when reading is off or no document gave a block. Stored files
// are found under `documents_root`; inline data goes through a temporary
// file ("tarsk-doc-{uuid}.{ext}") that is removed afterwards. Missing stored
// files and documents without text are skipped silently.
std::string extract_document_attachment_text(const std::filesystem::path& documents_root,
                                             std::string_view content,
                                             std::span<const Attachment> attachments,
                                             const DocumentOptions& options);

}  // namespace tarsk::core
