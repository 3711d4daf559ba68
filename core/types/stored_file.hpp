#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarsk::core {

// One file kept under the documents root, as a row of `stored_files`
// describes it. Several records may share one `storage_path` (the file store
// is content-addressed and every producer inserts a record of its own), so a
// file on disk may go only when no record names its path any more.
struct StoredFile {
  std::string id;    // version-4 UUID; messages and drawings name the file by it
  std::string hash;  // SHA-256 of the bytes, 64 lower-case hex digits
  std::string original_name;
  std::string mime_type;  // column default "application/octet-stream"
  std::int64_t size_bytes = 0;
  // Relative to the documents root: "images/" or "files/" and the file name.
  std::string storage_path;
  std::optional<std::string> conversation_id;
  // Never written by our code: the column default fills it on insert with
  // SQLite's "%Y-%m-%d %H:%M:%S" UTC text.
  std::string created_at;

  bool operator==(const StoredFile&) const = default;
};

// The JSON object of a record: the eight members in the order above,
// snake_case; `conversation_id` is always present (null when absent).
nlohmann::ordered_json stored_file_to_json(const StoredFile& file);
// A JSON array of those objects, in list order.
nlohmann::ordered_json serialize_stored_file_list(const std::vector<StoredFile>& files);

}  // namespace tarsk::core
