#include "base/utf8_locale.hpp"

#include <initializer_list>

namespace tarsk::base {

namespace {

// Made once and kept for the life of the process (a thread may hold it at
// exit); null where the system has no UTF-8 locale of the C kind.
locale_t utf8_character_locale() {
  static const locale_t made = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return made;
}

}  // namespace

Utf8CharacterScope::Utf8CharacterScope() {
  if (const locale_t utf8 = utf8_character_locale()) previous_ = ::uselocale(utf8);
}

Utf8CharacterScope::~Utf8CharacterScope() {
  if (previous_ != nullptr) ::uselocale(previous_);
}

}  // namespace tarsk::base
