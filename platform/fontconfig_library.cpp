// fontconfig is not linked: only `list_system_fonts` reads the installed
// fonts (platform/system_fonts.cpp), and a start that never lists them does
// not load the seven shared objects it brings (fontconfig, FreeType, expat,
// and the shared libpng, brotli and zlib FreeType needs beside the program's
// own), which cost every start about 1 ms of CPU in the dynamic loader.
// Each function the font list calls is defined here with the declaration of
// its header and forwards to the library's own, loaded the first time any
// of them is called; FcObjectSetBuild forwards to its va_list form. Where
// the library is missing, no configuration loads and the list is empty.
#include <fontconfig/fontconfig.h>

#include <cstdarg>

#include "platform/loaded_library.hpp"

namespace {

const tarsk::platform::LoadedLibrary& fontconfig_library() {
  static const tarsk::platform::LoadedLibrary library("libfontconfig.so.1");
  return library;
}

}  // namespace

#define TARSK_FC_FORWARD(result, name, fallback, params, args) \
  TARSK_FORWARD_LOADED(fontconfig_library, result, name, fallback, params, args)
#define TARSK_FC_FORWARD_VOID(name, params, args)                              \
  void name params {                                                           \
    static const auto real = fontconfig_library().find<void(*) params>(#name); \
    if (real != nullptr) real args;                                            \
  }

extern "C" {

TARSK_FC_FORWARD(FcConfig*, FcInitLoadConfigAndFonts, nullptr, (void), ())
TARSK_FC_FORWARD_VOID(FcConfigDestroy, (FcConfig * config), (config))
TARSK_FC_FORWARD(FcFontSet*, FcFontList, nullptr,
                 (FcConfig * config, FcPattern* p, FcObjectSet* os), (config, p, os))
TARSK_FC_FORWARD_VOID(FcFontSetDestroy, (FcFontSet * s), (s))
TARSK_FC_FORWARD(FcStrSet*, FcGetDefaultLangs, nullptr, (void), ())
TARSK_FC_FORWARD_VOID(FcObjectSetDestroy, (FcObjectSet * os), (os))
TARSK_FC_FORWARD(FcPattern*, FcPatternCreate, nullptr, (void), ())
TARSK_FC_FORWARD_VOID(FcPatternDestroy, (FcPattern * p), (p))
TARSK_FC_FORWARD(FcResult, FcPatternGetDouble, FcResultNoMatch,
                 (const FcPattern* p, const char* object, int n, double* d), (p, object, n, d))
TARSK_FC_FORWARD(FcResult, FcPatternGetInteger, FcResultNoMatch,
                 (const FcPattern* p, const char* object, int n, int* i), (p, object, n, i))
TARSK_FC_FORWARD(FcResult, FcPatternGetString, FcResultNoMatch,
                 (const FcPattern* p, const char* object, int n, FcChar8** s), (p, object, n, s))
TARSK_FC_FORWARD(FcStrList*, FcStrListCreate, nullptr, (FcStrSet * set), (set))
TARSK_FC_FORWARD_VOID(FcStrListDone, (FcStrList * list), (list))
TARSK_FC_FORWARD(FcChar8*, FcStrListNext, nullptr, (FcStrList * list), (list))
TARSK_FC_FORWARD_VOID(FcStrSetDestroy, (FcStrSet * set), (set))
TARSK_FC_FORWARD(int, FcWeightToOpenType, 400, (int fc_weight), (fc_weight))
TARSK_FORWARD_LOADED_VARIADIC(fontconfig_library, FcObjectSet*, FcObjectSetBuild,
                              FcObjectSetVaBuild, nullptr, (const char* first, ...),
                              (const char*, va_list), first, (first, ap))

}  // extern "C"

#undef TARSK_FC_FORWARD
#undef TARSK_FC_FORWARD_VOID
