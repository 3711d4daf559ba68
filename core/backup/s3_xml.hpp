#pragma once

// The readers of what an S3 service answers, with pugixml: a ListObjectsV2
// page (`Contents` with `Key`, `Size` and `LastModified`, `IsTruncated`,
// `NextContinuationToken`) and an error document (`Code`, `Message`), and
// the listing's rules that turn a page into backup records.
//
// Element names are matched without their namespace prefix; an element's
// text is its character data with references decoded, whatever the
// element holds besides. The readers hold the answer they are given (the
// client reads at most 64 MiB of one) and are linear in it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types/remote_backup.hpp"

namespace tarsk::core {

// The most of one answer the client reads (a listing page, an error).
inline constexpr std::size_t kMaxS3AnswerBytes = 64 << 20;

struct S3ListedObject {
  std::optional<std::string> key;
  std::optional<std::int64_t> size;          // none when absent or not a number
  std::optional<std::string> last_modified;  // the text as sent, trimmed

  bool operator==(const S3ListedObject&) const = default;
};

struct S3ListPage {
  std::vector<S3ListedObject> objects;                 // in the answer's order
  bool is_truncated = false;                           // `IsTruncated` is "true" (any case)
  std::optional<std::string> next_continuation_token;  // none when absent or empty
};

// Fails with Gateway errors whose message is the parser's text when the
// answer is not XML or its root holds no listing ("the ListObjectsV2 answer
// is not XML: …"); the client words the failure around that message.
Result<S3ListPage> parse_list_objects_v2(std::string_view xml);

struct S3ErrorBody {
  std::optional<std::string> code;     // none when absent or empty
  std::optional<std::string> message;  // as sent (may be blank)
};

// The `Code` and `Message` of an `Error` document (the root, or an `Error`
// inside it); nothing for anything else. Never fails.
S3ErrorBody parse_s3_error(std::string_view xml);

// A listing's time as the records show it: RFC 3339 in UTC with "Z", a
// fraction of up to six digits only when there is one (trailing zeros
// dropped), seconds since 1970 for a year outside 1 to 9999; "" for no
// time or one that does not read.
std::string format_s3_last_modified(std::string_view text);

// The trimmed prefix without its leading and trailing "/", followed by one
// "/"; "" when nothing is left.
std::string normalized_s3_prefix(std::string_view prefix);

// The normalized prefix and the file name without its leading "/".
std::string s3_object_key(std::string_view prefix, std::string_view file_name);

// The page's backups below `normalized_prefix`, in the page's order:
// objects without a key, whose name (the key less the prefix when it begins
// with it) is empty, holds a "/" or is not a bundle name are left out; the
// names that are not bundle names (nor empty, nor holding a "/") go into
// `other_files` when given.
std::vector<RemoteBackupInfo> s3_page_backups(const S3ListPage& page,
                                              std::string_view normalized_prefix,
                                              std::vector<std::string>* other_files = nullptr);

}  // namespace tarsk::core
