#pragma once

// What standard tools make of a backup archive, for the bundle and backup
// tests: Python's zipfile (every entry's CRC checked), `unzip -t` and
// `bsdtar -tvf`. A tool that fails fails the current test.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/sqlite/connection.hpp"

namespace tarsk::core::testing {

// One line per entry as Python's zipfile reads it, after it has checked
// every entry's CRC: "{name}|{method}|{system}|{mode}|{date time}|{utf8}|{size}",
// for example "tarsk.db|8|3|0o100644|2026-06-17 06:02:02|0|8192" (method 8
// is Deflate, system 3 Unix, utf8 the UTF-8 name flag as 0 or 2048).
std::vector<std::string> zipfile_entries(const std::filesystem::path& archive);

// The bytes of one entry, read by zipfile.
std::string zipfile_entry_bytes(const std::filesystem::path& archive, const std::string& name);

// Whether `unzip -t` finds every entry sound; its output otherwise.
std::string unzip_test(const std::filesystem::path& archive);  // "" when sound

// Every entry's name and bytes as libarchive reads them in this process
// (CRCs checked), in archive order: the quick reader for tables of cases.
std::vector<std::pair<std::string, std::string>> libarchive_entries(
    const std::filesystem::path& archive);

// The entry names `bsdtar -tf` lists, in archive order.
std::vector<std::string> bsdtar_names(const std::filesystem::path& archive);

}  // namespace tarsk::core::testing

namespace tarsk::core::testing {

// One entry of a ZIP written by Python's zipfile for the reader's tests.
struct PyZipEntry {
  std::string name;
  std::string bytes;
  // "stored", "deflated", "bzip2" or "lzma".
  std::string method = "deflated";
  // Unix type and permission bits (0100644 for a file); 0 leaves them out.
  unsigned mode = 0;
  // Bytes of zeros appended to `bytes` as the entry is written (a bomb).
  unsigned long long zeros = 0;
  // Damage after writing: the stored CRC-32 flipped; the declared
  // uncompressed size replaced (both headers).
  bool bad_crc = false;
  long long declared_size = -1;
  // The name stored in code page 437, unflagged, with its UTF-8 spelling in
  // Info-ZIP's Unicode path field (as archivers of old Windows write a name
  // past ASCII); the name must be one code page 437 can spell.
  bool unicode_path_field = false;
  // Damage to the compressed data after writing: its declared size moved by
  // this many bytes (both headers); its first byte made a block of the
  // reserved type, which no inflater takes.
  long long compressed_delta = 0;
  bool bad_stream = false;
};

// Writes the entries, in order, as a ZIP archive with Python's zipfile.
void write_py_zip(const std::filesystem::path& archive, const std::vector<PyZipEntry>& entries);
// Several archives with one run of Python.
void write_py_zips(
    const std::vector<std::pair<std::filesystem::path, std::vector<PyZipEntry>>>& archives);

}  // namespace tarsk::core::testing
