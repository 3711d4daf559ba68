// The look-up of imported files by the names a message's text gives them
// (`ImportedFileNames`, the Cherry Studio import's attachments).
//
// The input is the files, then the text: lines of "id<TAB>name" up to the
// first empty line, the rest the text. Whatever the input:
//   - the files named are those whose id or name occurs in the text as a
//     whole (no word byte just before or after it), found by trying every
//     offset of the text, each file once and in list order;
//   - an empty id or name names nothing;
//   - the attachment of a file carries its id, name, type, path and size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/repo/import/import_rules.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::imported_file_names_target {
namespace {

bool is_word_byte(unsigned char c) {
  return c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// Whether `name` stands whole somewhere in `text`, by trying every offset.
bool stands_whole(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t at = text.find(name); at != std::string_view::npos;
       at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    const bool before = at == 0 || !is_word_byte(static_cast<unsigned char>(text[at - 1]));
    const bool after = end == text.size() || !is_word_byte(static_cast<unsigned char>(text[end]));
    if (before && after) return true;
  }
  return false;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(imported_file_names)(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  std::vector<core::ImportedFile> files;
  while (!input.empty()) {
    const std::size_t line_end = input.find('\n');
    const std::string_view line = input.substr(0, line_end);
    input.remove_prefix(line_end == std::string_view::npos ? input.size() : line_end + 1);
    if (line.empty()) break;
    const std::size_t tab = line.find('\t');
    core::ImportedFile file;
    file.id = std::string(line.substr(0, tab));
    if (tab != std::string_view::npos) file.file_name = std::string(line.substr(tab + 1));
    file.file_type = "type-" + std::to_string(files.size());
    file.file_path = "path-" + std::to_string(files.size());
    file.size = static_cast<std::int64_t>(files.size()) - 2;
    files.push_back(std::move(file));
  }
  const std::string_view text = input;
  const core::ImportedFileNames names(files);
  const std::vector<core::Attachment> found = names.attachments_in(text);
  std::size_t next = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const core::ImportedFile& file = files[i];
    if (!stands_whole(text, file.id) && !stands_whole(text, file.file_name)) continue;
    FUZZ_CHECK(next < found.size());
    const core::Attachment& attachment = found[next++];
    FUZZ_CHECK(attachment.id == file.id && attachment.file_name == file.file_name);
    FUZZ_CHECK(attachment.file_type == file.file_type && attachment.file_path == file.file_path);
    FUZZ_CHECK(attachment.file_size == static_cast<std::uint64_t>(file.size < 0 ? 0 : file.size));
    FUZZ_CHECK(!attachment.data);
  }
  FUZZ_CHECK(next == found.size());
  return 0;
}

}  // namespace tarsk::fuzz::imported_file_names_target
