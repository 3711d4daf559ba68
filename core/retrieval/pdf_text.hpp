#pragma once

// The pages of a PDF as text, through the PDF reader module
// (pdf_text_module.hpp), which is loaded from beside the program the first
// time a PDF is read and kept for the life of the process.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarsk::core {

enum class PdfReadOutcome { done, unreadable, encrypted, stopped, failed };

// Offers the UTF-8 text of each page of the PDF file at `file` (read from
// the file as the reader needs it, never whole), in order, to `page` (null
// for a page that could not be read); `page` returns false to stop. Fails
// with a Provider error "Failed to extract PDF text: the PDF reader could not
// be loaded: {reason}" when the module could not be loaded.
Result<PdfReadOutcome> read_pdf_pages(
    const std::filesystem::path& file,
    const std::function<bool(const char* utf8, std::size_t size)>& page);

}  // namespace tarsk::core
