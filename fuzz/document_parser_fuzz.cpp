// Knowledge documents: the text a file gives by its type, read from a real
// file. The first byte chooses the type and how the rest becomes the file:
//   0  text/plain, the bytes as they are
//   1  an unknown type (the fallback read), the bytes as they are
//   2  a DOCX file, the bytes as they are
//   3  a DOCX file: a ZIP archive whose word/document.xml is the bytes
//   4  a Word file, the bytes as they are when they start as a ZIP archive
//      (the older binary format is a helper program's business)
//   5  a Word file: a ZIP archive whose word/document.xml is the bytes
//
// Whatever the file: a text or an error with its documented beginning; a
// text file gives its bytes exactly when they are UTF-8; a DOCX archive gives
// the scan of its document.xml; a text that comes out of valid UTF-8 is
// valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/unicode.hpp"
#include "core/retrieval/document_parser.hpp"
#include "core/testing/archive_files.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::document_parser_target {
namespace {

using namespace tarsk;
namespace fs = std::filesystem;

constexpr std::string_view kDocx =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

const fs::path& work_dir() {
  static const fs::path dir = [] { return fuzz::scratch_folder("documents"); }();
  return dir;
}

bool valid(std::string_view text) { return base::unicode::validate_utf8(text).has_value(); }

bool starts_with_any(const std::string& text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes)
    if (std::string_view(text).starts_with(prefix)) return true;
  return false;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(document_parser)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 6;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  const bool utf8 = valid(bytes);
  const std::string scanned = core::scan_docx_document_xml(bytes);
  if (utf8) FUZZ_CHECK(valid(scanned));

  if (mode == 4 && !bytes.starts_with(std::string_view("PK\x03\x04", 4))) return 0;
  const fs::path file = work_dir() / "document";
  if (mode == 3 || mode == 5) {
    core::testing::write_zip(file, {{"word/document.xml", std::string(bytes)}});
  } else {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static constexpr std::string_view kTypes[] = {
      "text/plain", "application/x-fuzz", kDocx, kDocx, "application/msword", "application/msword"};
  auto text = core::parse_knowledge_document(file, kTypes[mode]);

  switch (mode) {
    case 0:
    case 1: {
      // A byte-order mark decides: UTF-16 gives valid UTF-8 or an error, a
      // UTF-8 mark is dropped, anything else is the bytes when they are
      // UTF-8.
      const bool utf16 = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
      if (utf16) {
        if (text) FUZZ_CHECK(valid(*text));
      } else if (utf8) {
        const std::string_view expected =
            bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
        FUZZ_CHECK(text && *text == expected);
      } else {
        FUZZ_CHECK(!text);
      }
      break;
    }
    case 3:
      if (utf8) {
        FUZZ_CHECK(text && *text == scanned);
      } else {
        FUZZ_CHECK(!text && text.error().message() ==
                                "Failed to read document.xml: stream did not contain valid UTF-8");
      }
      break;
    case 2:
      if (!text)
        FUZZ_CHECK(starts_with_any(
            text.error().message(),
            {"Failed to open DOCX file: ", "Failed to read DOCX as ZIP: ",
             "DOCX: word/document.xml not found", "Failed to read document.xml: "}));
      break;
    default:
      if (!text)
        FUZZ_CHECK(starts_with_any(
            text.error().message(),
            {"Failed to open Word document: ", "Failed to extract Word document text: "}));
      if (text && mode == 5 && utf8) FUZZ_CHECK(valid(*text));
      break;
  }
  if (text && mode == 2) FUZZ_CHECK(valid(*text));
  return 0;
}

}  // namespace tarsk::fuzz::document_parser_target
