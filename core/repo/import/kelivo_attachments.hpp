#pragma once

// The attachments a Kelivo message names through its markers,
// "[image:path]" and "[file:path|name|mime]", and how a marker's path is
// found among the files of the backup. The path may lie inside the backup,
// be an absolute path of the device that made it, or a file:// URL of one.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/repo/import/kelivo_chats.hpp"

namespace tarsk::core {

struct KelivoAttachment {
  std::string path;  // trimmed, never empty
  std::string name;
  std::string mime;
  std::string message_id;

  bool operator==(const KelivoAttachment&) const = default;
};

// Whether the text holds the opening of a marker ("[image:" or "[file:");
// a text without one has no markers, and stripping them leaves it as it is
// but for its white space.
bool has_kelivo_attachment_marker(std::string_view text);

// The image markers of the message's text in order, then its file markers.
std::vector<KelivoAttachment> parse_kelivo_attachment_markers(const KelivoMessage& message);

// The text without its markers, each line without trailing white space,
// the whole trimmed.
std::string strip_kelivo_attachment_markers(std::string_view text);

// Every message's markers in order, an attachment equal in all four members
// to one listed before left out.
std::vector<KelivoAttachment> collect_kelivo_attachments(
    const std::vector<KelivoMessage>& messages);

// The last component of a path ("/" and "\" both separate), trimmed; none
// when empty.
std::optional<std::string> kelivo_file_name(std::string_view path);

// The relative paths inside the backup where the attachment's file may be.
std::set<std::string> kelivo_attachment_candidates(const KelivoAttachment& attachment);

// The candidates that are files of the backup, in ascending byte order.
std::vector<std::string> matching_kelivo_backup_files(const std::set<std::string>& candidates,
                                                      const std::set<std::string>& files);

}  // namespace tarsk::core
