// The PDF text reader module (see pdf_text_module.hpp). Built as a shared
// object of its own; only its entry point is visible.
#include "core/retrieval/pdf_text_module.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <string>

namespace {

void ignore_poppler_message(const std::string&, void*) {}

}  // namespace

// Everything runs inside the try, as no exception may pass through this C interface to the caller.
extern "C" __attribute__((visibility("default"))) int tarsk_pdf_file_text_v1(const char* path,
                                                                             tarsk_pdf_page_fn page,
                                                                             void* context) {
  try {
    poppler::set_debug_error_function(ignore_poppler_message, nullptr);
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    if (!doc) return kTarskPdfUnreadable;
    // A document that needs a password still loads as an object, so the null test above does not
    // catch it.
    if (doc->is_locked()) return kTarskPdfEncrypted;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> one(doc->create_page(i));
      int stop = 0;
      if (!one) {
        // The unreadable page is still offered, so the nth call stands for the nth page.
        stop = page(context, nullptr, 0);
      } else {
        // The bytes live only until the call returns and carry no terminating zero, hence the
        // size.
        const poppler::byte_array utf8 = one->text().to_utf8();
        stop = page(context, utf8.data(), utf8.size());
      }
      if (stop != 0) return kTarskPdfStopped;
    }
    return kTarskPdfDone;
  } catch (...) {
    return kTarskPdfFailed;
  }
}
