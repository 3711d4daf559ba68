// The reader of a WebDAV folder listing (a PROPFIND "Depth: 1" answer):
// `parse_webdav_listing`, with `xml_element_text` and the name decoding
// under it, over any text.
//
// Whatever the input: every entry is a bundle name ("tarsk-backup-" …
// ".zip") of valid UTF-8 whose host is `hostname_from_backup_name` of it;
// texts are valid UTF-8 and trimmed; the list is sorted by name, newest
// first; an element's text is trimmed and not blank; decoding a name that
// holds no "%" leaves valid UTF-8 unchanged. What the runs read of the
// listing's names: an owner per bundle, "this" exactly for a bundle with
// the home's marker; leftovers are only the home's own temporaries and
// markers, never a bundle; the next second's name of a bundle is a bundle
// name greater than it, with the same host.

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

  const std::string home = "11111111-2222-4333-8444-555555555555";
  const auto owners = core::remote_backup_owners(listed, others, home);
  FUZZ_CHECK(owners.size() == listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const bool marked =
        std::find(others.begin(), others.end(),
                  core::remote_backup_owner_marker(home, listed[i].file_name)) != others.end();
    // Another home's marker beside this home's makes the bundle neither's.
    const bool contested = std::any_of(others.begin(), others.end(), [&](const std::string& name) {
      const auto marker = core::parse_remote_backup_owner_marker(name);
      return marker && marker->bundle == listed[i].file_name && marker->home_id != home;
    });
    FUZZ_CHECK((marked && !contested) == (owners[i].kind == core::RemoteBackupOwner::Kind::This));
    FUZZ_CHECK((owners[i].kind == core::RemoteBackupOwner::Kind::Unknown) ==
               !owners[i].home_id.has_value());
    if (auto next = core::next_backup_file_name(listed[i].file_name)) {
      FUZZ_CHECK(core::is_remote_backup_name(*next));
      FUZZ_CHECK(*next > listed[i].file_name);
      FUZZ_CHECK(core::hostname_from_backup_name(*next) == listed[i].hostname);
    }
  }
  for (const std::string& left : core::remote_leftovers_of(listed, others, home)) {
    FUZZ_CHECK(!core::is_remote_backup_name(left));
    FUZZ_CHECK(left.starts_with(".tarsk-upload-" + home + ".") ||
               left.starts_with(".tarsk-home." + home + "."));
  }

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
