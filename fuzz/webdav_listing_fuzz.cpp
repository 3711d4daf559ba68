// The reader of a WebDAV folder listing (a PROPFIND "Depth: 1" answer):
// `parse_webdav_listing`, with `xml_element_text` and the name decoding
// under it, over any text.
//
// Whatever the input: every entry is a bundle name ("tarsk-backup-" …
// ".zip") of valid UTF-8 whose host is `hostname_from_backup_name` of it;
// texts are valid UTF-8 and trimmed; the list is sorted by name, newest
// first; an element's text is trimmed and not blank; decoding a name that
// holds no "%" leaves valid UTF-8 unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/backup/webdav_client.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::webdav_listing_target {
namespace {

using namespace tarsk;

bool trimmed(std::string_view text) {
  return base::unicode::trim_white_space(text).size() == text.size();
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(webdav_listing)(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> others;
  const auto listed = core::parse_webdav_listing(input, &others);
  // The other files are the entries' names that are not bundles, and the
  // listing is the same with or without them.
  for (const std::string& name : others) {
    FUZZ_CHECK(!name.empty() && !core::is_remote_backup_name(name));
    FUZZ_CHECK(base::unicode::validate_utf8(name).has_value());
  }
  FUZZ_CHECK(core::parse_webdav_listing(input) == listed);
  FUZZ_CHECK(listed.size() + others.size() <= size / 20 + 1);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const core::RemoteBackupInfo& entry = listed[i];
    FUZZ_CHECK(core::is_remote_backup_name(entry.file_name));
    FUZZ_CHECK(base::unicode::validate_utf8(entry.file_name).has_value());
    FUZZ_CHECK(entry.hostname == core::hostname_from_backup_name(entry.file_name));
    FUZZ_CHECK(base::unicode::validate_utf8(entry.last_modified).has_value());
    FUZZ_CHECK(trimmed(entry.last_modified));
    if (i > 0) FUZZ_CHECK(listed[i - 1].file_name >= entry.file_name);
  }
  // Never more entries than response elements could hold.
  FUZZ_CHECK(listed.size() <= size / 20 + 1);

  for (std::string_view tag : {"href", "getcontentlength", "Prop"}) {
    if (auto text = core::xml_element_text(input, tag)) {
      FUZZ_CHECK(!text->empty());
      FUZZ_CHECK(trimmed(*text));
    }
  }

  const std::string decoded = core::percent_decode_name(input);
  FUZZ_CHECK(base::unicode::validate_utf8(decoded).has_value());
  if (input.find('%') == std::string_view::npos && base::unicode::validate_utf8(input)) {
    FUZZ_CHECK(decoded == input);
  }
  return 0;
}

}  // namespace tarsk::fuzz::webdav_listing_target
