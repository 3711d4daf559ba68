#pragma once

// The interface of the PDF text reader module (tarsk-pdf-text.so, built from
// pdf_text_module.cpp beside the programs): a shared object of our own that
// links poppler, loaded by pdf_text.cpp the first time a PDF is read, so that
// poppler and the two dozen libraries it brings (NSS, TIFF, OpenJPEG, Little
// CMS, FreeType) are not loaded at every start. Plain C types only, so the
// two sides need not agree on a C++ library.

#include <cstddef>

extern "C" {

// Called once per page in order, with the page's text in UTF-8 (`utf8` null
// when the page could not be read); nonzero stops the reading.
typedef int (*tarsk_pdf_page_fn)(void* context, const char* utf8, std::size_t size);

enum {
  kTarskPdfDone = 0,        // every page offered
  kTarskPdfUnreadable = 1,  // not a PDF poppler can open
  kTarskPdfEncrypted = 2,   // locked by a password
  kTarskPdfStopped = 3,     // `page` asked to stop
  kTarskPdfFailed = 4,      // the reader failed (out of memory)
};

// Reads the PDF file at `path` from the file, as poppler needs its parts
// (never whole into memory). Poppler's own messages about damaged files are
// dropped.
int tarsk_pdf_file_text_v1(const char* path, tarsk_pdf_page_fn page, void* context);
}

// The name `tarsk_pdf_file_text_v1` is looked up by.
inline constexpr const char* kTarskPdfTextSymbol = "tarsk_pdf_file_text_v1";
