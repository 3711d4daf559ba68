#pragma once

// The pages of a PDF as text, through the PDF reader module
// (pdf_text_module.hpp), which is loaded from beside the program the first
// time a PDF is read and kept for the life of the process.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tarsk::core {

enum class PdfReadOutcome { done, unreadable, encrypted, stopped, failed };

// Offers the UTF-8 text of each page of the PDF in `bytes`, in order, to
// `page` (null for a page that could not be read); `page` returns false to
// stop. Fails with the reason when the module could not be loaded.
std::expected<PdfReadOutcome, std::string> read_pdf_pages(
    std::string_view bytes, const std::function<bool(const char* utf8, std::size_t size)>& page);

}  // namespace tarsk::core
