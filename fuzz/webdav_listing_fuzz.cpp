// The reader of a WebDAV folder listing (a PROPFIND "Depth: 1" answer):
// `parse_webdav_listing`, with `xml_element_text` and the name decoding
// under it, over any text.
//
// Whatever the input: every entry is a bundle name ("tarsk-backup-" …
// ".zip") of valid UTF-8 whose host is `hostname_from_backup_name` of it;
// texts are valid UTF-8 and trimmed; the list is sorted by name, newest
// first; an element's text is trimmed and not blank; decoding a name that
// holds no "%" leaves valid UTF-8 unchanged. What the runs read of the
// listing's names (a listing that names each entry once, as a server gives
// it): an owner marker's name read back is the name it is made from; an
// owner per bundle, "this" exactly for a bundle the record (here made of
// the home's own markers at the listed size) names with no marker of an
// upload it does not name beside it, or, without a record, for a bundle
// whose only markers are an earlier version's of the home; what a sweep deletes is
// only the home's own temporaries and markers, never a bundle on WebDAV;
// the next second's name of a bundle is a bundle name greater than it,
// with the same host.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/backup/remote_ownership.hpp"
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
  std::set<std::string> other_names;
  for (const std::string& name : others) {
    FUZZ_CHECK(!name.empty() && !core::is_remote_backup_name(name));
    FUZZ_CHECK(base::unicode::validate_utf8(name).has_value());
    FUZZ_CHECK(other_names.insert(name).second);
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
    // Each name once: a name the answer repeats is its first block's.
    if (i > 0) FUZZ_CHECK(listed[i - 1].file_name > entry.file_name);
  }
  // Never more entries than response elements could hold.
  FUZZ_CHECK(listed.size() <= size / 20 + 1);

  // A server lists each name once: what follows models the runs over such
  // a listing.
  for (std::size_t i = 1; i < listed.size(); ++i) {
    if (listed[i - 1].file_name == listed[i].file_name) return 0;
  }

  const std::string home = "11111111-2222-4333-8444-555555555555";
  const core::RemoteUploadScope scope{"webdav", "https://dav/"};
  std::vector<core::RemoteBackupUploadRow> record;
  for (const std::string& name : others) {
    const auto marker = core::parse_remote_backup_owner_marker(name);
    if (!marker) continue;
    FUZZ_CHECK(core::is_remote_backup_name(marker->bundle) || !marker->upload_id);
    if (!marker->upload_id) continue;
    FUZZ_CHECK(core::remote_upload_marker(marker->bundle, marker->home_id, *marker->upload_id,
                                          *marker->size) == name);
    const auto bundle = std::find_if(listed.begin(), listed.end(), [&](const auto& entry) {
      return entry.file_name == marker->bundle;
    });
    if (marker->home_id == home && bundle != listed.end() && bundle->size == *marker->size)
      record.push_back(core::remote_upload_row(scope, *marker->upload_id, marker->bundle,
                                               *marker->size, home, core::upload_marker::kUpload,
                                               core::upload_state::kKept));
  }
  const core::RemoteOwnership unrecorded(listed, others, home, {});
  const core::RemoteOwnership recorded(listed, others, home, record);
  const auto owners = unrecorded.owners();
  const auto owned = recorded.owners();
  FUZZ_CHECK(owners.size() == listed.size() && owned.size() == listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    std::vector<core::OwnerMarker> markers;
    for (const std::string& name : others)
      if (auto marker = core::parse_remote_backup_owner_marker(name);
          marker && marker->bundle == listed[i].file_name)
        markers.push_back(std::move(*marker));
    const bool earlier_only_mine =
        !markers.empty() && std::all_of(markers.begin(), markers.end(), [&](const auto& m) {
          return !m.upload_id && m.home_id == home;
        });
    FUZZ_CHECK(earlier_only_mine == (owners[i].kind == core::RemoteBackupOwner::Kind::This));
    // The uploads of mine the record names here; the bundle is mine when
    // every marker beside it is one of them (two uploads of this home may
    // share a name on a server that ignored a condition).
    std::vector<std::string> recorded;
    for (const auto& m : markers)
      if (m.upload_id && m.home_id == home && m.size == listed[i].size)
        recorded.push_back(*m.upload_id);
    const bool uploads_of_mine =
        !recorded.empty() && std::all_of(markers.begin(), markers.end(), [&](const auto& m) {
          return m.upload_id &&
                 std::find(recorded.begin(), recorded.end(), *m.upload_id) != recorded.end();
        });
    FUZZ_CHECK((earlier_only_mine || uploads_of_mine) ==
               (owned[i].kind == core::RemoteBackupOwner::Kind::This));
    for (const auto* list : {&owners, &owned})
      FUZZ_CHECK(((*list)[i].kind == core::RemoteBackupOwner::Kind::Unknown) ==
                 !(*list)[i].home_id.has_value());
    if (auto next = core::next_backup_file_name(listed[i].file_name)) {
      FUZZ_CHECK(core::is_remote_backup_name(*next));
      FUZZ_CHECK(*next > listed[i].file_name);
      FUZZ_CHECK(core::hostname_from_backup_name(*next) == listed[i].hostname);
    }
  }
  const core::RemoteSweep sweep = recorded.sweep(scope, true);
  for (const std::string& left : sweep.temporaries)
    FUZZ_CHECK(left.starts_with(".tarsk-upload-" + home + "."));
  for (const auto* checks : {&sweep.unlisted, &sweep.not_as_sent}) {
    for (const core::RemoteSweep::Check& check : *checks) {
      FUZZ_CHECK(!check.delete_bundle);
      for (const std::string& marker : check.markers) {
        const auto read = core::parse_remote_backup_owner_marker(marker);
        FUZZ_CHECK(read && read->home_id == home);
      }
    }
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
