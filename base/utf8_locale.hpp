#pragma once

// The calling thread's character type set to UTF-8 for a scope. The program
// keeps the "C" locale it starts in (it never calls setlocale), in which a
// library that converts text to "the current locale" has nothing to spell
// a character past ASCII with: the archive library then gives a ZIP entry's
// UTF-8 name (general-purpose bit 11, as most archivers write any such
// name) as no name at all. Within the scope, only this thread reads and
// writes multibyte text as UTF-8 (C.UTF-8's LC_CTYPE, nothing else of the
// locale); the thread's locale before it comes back when it ends, scopes
// nest, and where the system has no such locale the scope changes nothing.
//
//   { base::Utf8CharacterScope utf8;  r = archive_read_next_header(a, &entry); }

#include <locale.h>
#include <clocale>

namespace tarsk::base {

class Utf8CharacterScope {
 public:
  Utf8CharacterScope();
  ~Utf8CharacterScope();
  Utf8CharacterScope(const Utf8CharacterScope&) = delete;
  Utf8CharacterScope& operator=(const Utf8CharacterScope&) = delete;

 private:
  locale_t previous_ = nullptr;
};

}  // namespace tarsk::base
