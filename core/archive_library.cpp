/*
 * Holds one load result for the process, from which both the function table and the failure text
 * are read.
 */
#include "core/archive_library.hpp"

#include "base/shared_library.hpp"

namespace tarsk::core::libarchive {
namespace {

constexpr const char* kSoname = "libarchive.so.13";

const base::LoadedFunctions<Library>& loaded() {
  // The static is initialised once, even with concurrent first callers, so a failed load is kept
  // and not tried again.
  static const auto* once = base::load_functions<Library>(
      kSoname, [](const base::SharedLibrary& so, Library& f, std::string& error) {
#define TARSK_ARCHIVE_LOOK_UP(name) \
  if (!so.find("archive_" #name, f.name, error)) return false;
        TARSK_ARCHIVE_FUNCTIONS(TARSK_ARCHIVE_LOOK_UP)
#undef TARSK_ARCHIVE_LOOK_UP
        return true;
      });
  return *once;
}

}  // namespace

const Library* library() { return loaded().get(); }

std::string load_error() { return loaded().error; }

std::string no_handle_reason() {
  const auto& l = loaded();
  // Without a load error, the null handle came from the library's own constructor.
  return l.error.empty() ? std::string("out of memory")
                         : "the archive library could not be loaded: " + l.error;
}

}  // namespace tarsk::core::libarchive
