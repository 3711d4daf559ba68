/*
 * Reads PDF pages through a C function looked up in a shared object at run time. module() does the
 * loading, and read_pdf_pages hands the function on_page with a PageContext from its own stack.
 * on_page turns the caller's bool into the module's int, and the code that comes back becomes a
 * PdfReadOutcome.
 */
#include "core/retrieval/pdf_text.hpp"

#include <filesystem>
#include <system_error>

#include "base/shared_library.hpp"
#include "core/retrieval/pdf_text_module.hpp"

namespace tarsk::core {
namespace {

constexpr const char* kModuleName = "tarsk-pdf-text.so";

struct Module {
  // decltype takes the type from the header's declaration without linking to the function.
  decltype(&tarsk_pdf_file_text_v1) read = nullptr;
};

// Loaded once, from the folder of the running program, and never unloaded.
const base::LoadedFunctions<Module>& module() {
  // A failed load is kept as well, so later calls report the same error without trying again.
  static const auto* once = [] {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::string path =
        error ? std::string(kModuleName) : (self.parent_path() / kModuleName).string();
    return base::load_functions<Module>(
        path, [](const base::SharedLibrary& so, Module& m, std::string& missing) {
          return so.find(kTarskPdfTextSymbol, m.read, missing);
        });
  }();
  return *once;
}

struct PageContext {
  const std::function<bool(const char*, std::size_t)>* page;
  bool threw = false;
};

// No exception crosses into the module: one thrown by `page` stops the
// reading and makes it a failure.
int on_page(void* context, const char* utf8, std::size_t size) {
  auto* c = static_cast<PageContext*>(context);
  try {
    // The meanings are reversed: true (go on) becomes 0, false (stop) becomes 1.
    return (*c->page)(utf8, size) ? 0 : 1;
  } catch (...) {
    c->threw = true;
    return 1;
  }
}

}  // namespace

Result<PdfReadOutcome> read_pdf_pages(
    const std::filesystem::path& file,
    const std::function<bool(const char* utf8, std::size_t size)>& page) {
  const Module* m = module().get();
  if (m == nullptr)
    return std::unexpected(CoreError::provider(
        "Failed to extract PDF text: the PDF reader could not be loaded: " + module().error));
  PageContext context{&page};
  const int outcome = m->read(file.c_str(), on_page, &context);
  // Tested before the code, since a throw also returns 1 and the module would report it as
  // stopped.
  if (context.threw) return PdfReadOutcome::failed;
  switch (outcome) {
    case kTarskPdfDone:
      return PdfReadOutcome::done;
    case kTarskPdfUnreadable:
      return PdfReadOutcome::unreadable;
    case kTarskPdfEncrypted:
      return PdfReadOutcome::encrypted;
    case kTarskPdfStopped:
      return PdfReadOutcome::stopped;
    default:
      return PdfReadOutcome::failed;
  }
}

}  // namespace tarsk::core
