/*
 * Turns the XML answers of an S3 service into plain structs and backup records by way of a pugixml
 * tree. A listing goes through parse_list_objects_v2 into an S3ListPage, which s3_page_backups
 * then filters by name and converts; parse_s3_error reads error bodies apart from that path. Each
 * reader builds its own document and copies the strings out before it is destroyed, so results
 * outlive both the tree and the input. No state is kept between calls. The prefix given to
 * s3_page_backups is compared as it stands, so the caller normalizes it first.
 */
#include "core/backup/s3_xml.hpp"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>

#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/backup/remote_backup_names.hpp"

namespace tarsk::core {
namespace {

using base::unicode::trim_white_space;

// 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
constexpr std::int64_t kFirstYearOne = -62135596800;
constexpr std::int64_t kFirstYearTenThousand = 253402300800;

// Cuts after the last colon, so "s3:Key" gives "Key". The view points into the node's name and
// holds only while the document lives.
std::string_view local_name(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon == nullptr ? std::string_view(name) : std::string_view(colon + 1);
}

// Looks at direct children only, and the first match wins when a name is repeated. The null node
// returned otherwise tests false.
pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && local_name(child.name()) == name) return child;
  }
  return {};
}

// The element's character data, its CDATA sections included.
std::string text_of(const pugi::xml_node& element) {
  std::string text;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      // Character data can be split over several nodes, so the pieces are joined:
      // "a<![CDATA[&]]>b" reads as "a&b". Taking the first piece alone would cut a key short.
      text += child.value();
    }
  }
  return text;
}

std::optional<std::string> child_text(const pugi::xml_node& parent, std::string_view name) {
  const pugi::xml_node child = child_named(parent, name);
  if (!child) return std::nullopt;
  return text_of(child);
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
  text = trim_white_space(text);
  // std::from_chars takes a leading minus but no plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, as in "12abc"; a number too large for 64 bits comes
  // back as an error. Both give no value rather than a partial one.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool parse_document(pugi::xml_document& document, std::string_view xml,
                    pugi::xml_parse_result* result = nullptr) {
  // load_buffer parses a copy, so `xml` need not outlive the document. The encoding is fixed as
  // UTF-8 instead of being detected.
  const pugi::xml_parse_result parsed =
      document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (result != nullptr) *result = parsed;
  return static_cast<bool>(parsed);
}

pugi::xml_node root_element(const pugi::xml_document& document) {
  for (pugi::xml_node child = document.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return child;
  }
  return {};
}

}  // namespace

Result<S3ListPage> parse_list_objects_v2(std::string_view xml) {
  pugi::xml_document document;
  pugi::xml_parse_result result;
  if (!parse_document(document, xml, &result)) {
    return std::unexpected(CoreError::gateway(std::string("the ListObjectsV2 answer is not XML: ") +
                                              result.description() + " at offset " +
                                              std::to_string(result.offset)));
  }
  const pugi::xml_node root = root_element(document);
  if (!root || local_name(root.name()) != "ListBucketResult") {
    return std::unexpected(
        CoreError::gateway("the ListObjectsV2 answer holds no ListBucketResult"));
  }
  S3ListPage page;
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = local_name(child.name());
    if (name == "Contents") {
      S3ListedObject object;
      object.key = child_text(child, "Key");
      // A size that does not parse leaves the field empty; the object still stays in the page.
      if (auto size = child_text(child, "Size")) object.size = parse_int64(*size);
      if (auto modified = child_text(child, "LastModified")) {
        object.last_modified = std::string(trim_white_space(*modified));
      }
      page.objects.push_back(std::move(object));
    } else if (name == "IsTruncated") {
      page.is_truncated =
          base::unicode::ascii_lowercase(trim_white_space(text_of(child))) == "true";
    } else if (name == "NextContinuationToken") {
      std::string token = text_of(child);
      // An empty token counts as absent, so a page can be truncated and yet carry no token.
      if (!token.empty()) page.next_continuation_token = std::move(token);
    }
  }
  return page;
}

S3ErrorBody parse_s3_error(std::string_view xml) {
  S3ErrorBody error;
  pugi::xml_document document;
  if (xml.empty() || !parse_document(document, xml)) return error;
  pugi::xml_node node = root_element(document);
  // Looks one level below another root, as in an Error wrapped in an ErrorResponse; deeper nesting
  // is not searched.
  if (node && local_name(node.name()) != "Error") node = child_named(node, "Error");
  if (!node) return error;
  if (auto code = child_text(node, "Code"); code && !code->empty()) error.code = std::move(code);
  error.message = child_text(node, "Message");
  return error;
}

std::string format_s3_last_modified(std::string_view text) {
  const auto time = base::time::parse_rfc3339(trim_white_space(text));
  if (!time) return "";
  // This check must come before the formatting, because the fixed position used below relies on a
  // four-digit year.
  if (time->seconds < kFirstYearOne || time->seconds >= kFirstYearTenThousand) {
    return std::to_string(time->seconds);
  }
  std::string out = base::time::format_sqlite_utc(time->seconds);
  // Position 10 is the blank between date and time in "2024-05-01 12:00:00".
  out[10] = 'T';
  // Digits below a microsecond are cut, not rounded. 5,000,000 ns is 5000 micros, padded to
  // "005000" and shortened to ".005"; without the padding it would read ".5". As micros is not
  // zero, the trimming loop stops at a digit.
  if (const std::uint32_t micros = time->nanos / 1000; micros != 0) {
    std::string fraction = std::to_string(micros);
    fraction.insert(0, 6 - fraction.size(), '0');
    while (fraction.ends_with('0')) fraction.pop_back();
    out += '.';
    out += fraction;
  }
  return out + "Z";
}

std::string normalized_s3_prefix(std::string_view prefix) {
  std::string_view text = trim_white_space(prefix);
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  // A prefix such as "///" ends here, so that keys made from it do not begin with "/".
  if (text.empty()) return "";
  return std::string(text) + "/";
}

std::string s3_object_key(std::string_view prefix, std::string_view file_name) {
  while (file_name.starts_with('/')) file_name.remove_prefix(1);
  return normalized_s3_prefix(prefix) + std::string(file_name);
}

std::vector<RemoteBackupInfo> s3_page_backups(const S3ListPage& page,
                                              std::string_view normalized_prefix,
                                              std::vector<std::string>* other_files) {
  std::vector<RemoteBackupInfo> backups;
  for (const S3ListedObject& object : page.objects) {
    if (!object.key) continue;
    std::string_view name = *object.key;
    // With the prefix "a/", the key "a/x" gives "x", while "a/b/x" gives "b/x" and "a/" gives "",
    // both skipped next. A key outside the prefix keeps its full text.
    if (name.starts_with(normalized_prefix)) name.remove_prefix(normalized_prefix.size());
    if (name.empty() || name.find('/') != std::string_view::npos) continue;
    if (!is_remote_backup_name(name)) {
      // Names are appended and the vector is not cleared, so one vector can gather them over
      // several pages.
      if (other_files != nullptr) other_files->emplace_back(name);
      continue;
    }
    RemoteBackupInfo info;
    info.file_name = std::string(name);
    // A missing or unreadable size becomes 0 here, no longer distinct from an empty object.
    info.size = object.size.value_or(0);
    info.last_modified = object.last_modified ? format_s3_last_modified(*object.last_modified) : "";
    info.hostname = hostname_from_backup_name(name);
    backups.push_back(std::move(info));
  }
  return backups;
}

}  // namespace tarsk::core
