#pragma once

// libarchive, loaded when the program first reads or unpacks an archive
// rather than when it starts: the library and the ones it brings (libxml2,
// Nettle, ACL, the compressors, ICU through libxml2) cost every start about
// 2.5 ms of loading, and a start opens no archive. The program is not linked
// with it; every call goes through these functions, which load
// "libarchive.so.13" once per process. The functions that make a handle
// (`read_new`, `write_disk_new`) give null when it cannot be loaded, and
// `load_error` says why; the others take a handle, so they run only once it
// is loaded.

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "base/utf8_locale.hpp"

namespace tarsk::core::libarchive {

// The functions of the library used here, as its headers declare them
// (without their "archive_" prefix).
// clang-format off
#define TARSK_ARCHIVE_FUNCTIONS(X)                                                            \
  X(read_new) X(read_free) X(read_support_format_zip) X(read_support_format_zip_seekable)    \
  X(read_support_format_tar) X(read_support_filter_gzip) X(read_open_fd)                     \
  X(read_open_memory) X(read_next_header) X(read_data) X(read_data_block) X(read_data_skip)  \
  X(error_string) X(entry_pathname) X(entry_pathname_utf8) X(entry_size)                     \
  X(entry_size_is_set) X(entry_filetype) X(entry_hardlink) X(entry_symlink)                  \
  X(entry_symlink_utf8) X(entry_is_encrypted) X(entry_set_pathname) X(entry_set_perm)        \
  X(entry_perm) X(write_disk_new) X(write_disk_set_options) X(write_header)                  \
  X(write_data_block) X(write_finish_entry) X(write_close) X(write_free)                      \
  X(read_set_read_callback) X(read_set_seek_callback) X(read_set_skip_callback)              \
  X(read_set_callback_data) X(read_open1) X(set_error)
// clang-format on

struct Library {
#define TARSK_ARCHIVE_POINTER(name) decltype(&::archive_##name) name = nullptr;
  TARSK_ARCHIVE_FUNCTIONS(TARSK_ARCHIVE_POINTER)
#undef TARSK_ARCHIVE_POINTER
};

// The loaded library, or null when it could not be loaded.
const Library* library();
// Why it could not be loaded; empty while it could.
std::string load_error();
// Why `read_new` or `write_disk_new` gave null: "the archive library could
// not be loaded: {why}", else "out of memory".
std::string no_handle_reason();

// A new reader, or null when the library cannot be loaded (or is out of
// memory).
inline archive* read_new() {
  const Library* l = library();
  return l != nullptr ? l->read_new() : nullptr;
}
// A new writer to the disk, or null as `read_new`.
inline archive* write_disk_new() {
  const Library* l = library();
  return l != nullptr ? l->write_disk_new() : nullptr;
}

// The rest need a handle made above, hence the library.
#define TARSK_ARCHIVE_FORWARD(name)  \
  template <typename... Args>        \
  auto name(Args... args) {          \
    return library()->name(args...); \
  }
TARSK_ARCHIVE_FORWARD(read_free)
TARSK_ARCHIVE_FORWARD(read_support_format_zip)
TARSK_ARCHIVE_FORWARD(read_support_format_zip_seekable)
TARSK_ARCHIVE_FORWARD(read_support_format_tar)
TARSK_ARCHIVE_FORWARD(read_support_filter_gzip)
TARSK_ARCHIVE_FORWARD(read_open_fd)
TARSK_ARCHIVE_FORWARD(read_open_memory)
TARSK_ARCHIVE_FORWARD(read_data)
TARSK_ARCHIVE_FORWARD(read_data_block)
TARSK_ARCHIVE_FORWARD(read_data_skip)
TARSK_ARCHIVE_FORWARD(error_string)
TARSK_ARCHIVE_FORWARD(entry_pathname)
TARSK_ARCHIVE_FORWARD(entry_pathname_utf8)
TARSK_ARCHIVE_FORWARD(entry_size)
TARSK_ARCHIVE_FORWARD(entry_size_is_set)
TARSK_ARCHIVE_FORWARD(entry_filetype)
TARSK_ARCHIVE_FORWARD(entry_hardlink)
TARSK_ARCHIVE_FORWARD(entry_symlink)
TARSK_ARCHIVE_FORWARD(entry_symlink_utf8)
TARSK_ARCHIVE_FORWARD(entry_is_encrypted)
TARSK_ARCHIVE_FORWARD(entry_set_pathname)
TARSK_ARCHIVE_FORWARD(entry_set_perm)
TARSK_ARCHIVE_FORWARD(entry_perm)
TARSK_ARCHIVE_FORWARD(write_disk_set_options)
TARSK_ARCHIVE_FORWARD(write_header)
TARSK_ARCHIVE_FORWARD(write_data_block)
TARSK_ARCHIVE_FORWARD(write_finish_entry)
TARSK_ARCHIVE_FORWARD(write_close)
TARSK_ARCHIVE_FORWARD(write_free)
TARSK_ARCHIVE_FORWARD(read_set_read_callback)
TARSK_ARCHIVE_FORWARD(read_set_seek_callback)
TARSK_ARCHIVE_FORWARD(read_set_skip_callback)
TARSK_ARCHIVE_FORWARD(read_set_callback_data)
TARSK_ARCHIVE_FORWARD(read_open1)
TARSK_ARCHIVE_FORWARD(set_error)
#undef TARSK_ARCHIVE_FORWARD

// The next entry's header. Its name is read in the thread's UTF-8 scope
// (base/utf8_locale.hpp): the library converts a name it knows to be UTF-8
// (a ZIP name flagged so, its Unicode path field, a tar's pax path) to the
// locale, and in the program's "C" it would keep no name at all for one
// that holds a character past ASCII.
inline int read_next_header(archive* a, archive_entry** entry) {
  const base::Utf8CharacterScope utf8;
  return library()->read_next_header(a, entry);
}

// An entry's name as UTF-8 where the archive gives one, else as stored
// (the bytes of a name in another code page, unconverted); null when it has
// neither. Every reader of entry names takes it.
inline const char* entry_name(archive_entry* entry) {
  const base::Utf8CharacterScope utf8;
  if (const char* name = entry_pathname_utf8(entry)) return name;
  return entry_pathname(entry);
}

// Deleters for std::unique_ptr.
struct ReadFree {
  void operator()(archive* a) const { read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { write_free(a); }
};

}  // namespace tarsk::core::libarchive
