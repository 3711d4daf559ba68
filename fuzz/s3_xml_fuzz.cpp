// The readers of S3 answers: a ListObjectsV2 page (`parse_list_objects_v2`)
// with the listing's rules (`s3_page_backups` below a prefix taken from
// the input's first line), an error document (`parse_s3_error`), the time
// of a listing (`format_s3_last_modified`) and the prefix and key helpers.
//
// Whatever the input: a page or an error text; every backup of a page is
// a bundle name without "/" whose host is `hostname_from_backup_name` of
// it, whose size is the object's (0 without one) and whose time is "" or
// ends in "Z" (or is all digits, a sign allowed) and reads again as the
// same text; there are never more backups than objects; an error's code
// is never empty; a normalized prefix is "" or ends in exactly one "/" and
// normalizes to itself unless it begins with white space (the trim comes
// before the leading "/" go, so "/ a" gives " a/", which gives "a/"); a key
// begins with its normalized prefix.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/backup/s3_xml.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::s3_xml_target {
namespace {

using namespace tarsk;

bool all_digits(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(s3_xml)(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string_view first_line = input.substr(0, line_end);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  const std::string prefix = core::normalized_s3_prefix(first_line);
  FUZZ_CHECK(prefix.empty() || (prefix.ends_with('/') && !prefix.ends_with("//")));
  // It ends in "/", so only leading white space can be trimmed.
  if (base::unicode::trim_white_space(prefix).size() == prefix.size()) {
    FUZZ_CHECK(core::normalized_s3_prefix(prefix) == prefix);
  }
  FUZZ_CHECK(core::s3_object_key(first_line, body.substr(0, 64)).starts_with(prefix));

  for (std::string_view xml : {input, body}) {
    if (auto page = core::parse_list_objects_v2(xml)) {
      std::vector<std::string> others;
      const auto backups = core::s3_page_backups(*page, prefix, &others);
      FUZZ_CHECK(backups.size() + others.size() <= page->objects.size());
      FUZZ_CHECK(core::s3_page_backups(*page, prefix) == backups);
      for (const std::string& name : others) {
        FUZZ_CHECK(!name.empty() && name.find('/') == std::string::npos);
        FUZZ_CHECK(!core::is_remote_backup_name(name));
      }
      for (const core::RemoteBackupInfo& backup : backups) {
        FUZZ_CHECK(core::is_remote_backup_name(backup.file_name));
        FUZZ_CHECK(backup.file_name.find('/') == std::string::npos);
        FUZZ_CHECK(backup.hostname == core::hostname_from_backup_name(backup.file_name));
        const std::string& time = backup.last_modified;
        FUZZ_CHECK(time.empty() || time.ends_with('Z') || all_digits(time));
        if (time.ends_with('Z')) FUZZ_CHECK(core::format_s3_last_modified(time) == time);
      }
      if (page->next_continuation_token) FUZZ_CHECK(!page->next_continuation_token->empty());
    } else {
      FUZZ_CHECK(!page.error().message().empty());
    }
    const core::S3ErrorBody error = core::parse_s3_error(xml);
    if (error.code) FUZZ_CHECK(!error.code->empty());
  }

  const std::string time = core::format_s3_last_modified(first_line);
  FUZZ_CHECK(time.empty() || time.ends_with('Z') || all_digits(time));
  if (time.ends_with('Z')) FUZZ_CHECK(core::format_s3_last_modified(time) == time);
  return 0;
}

}  // namespace tarsk::fuzz::s3_xml_target
