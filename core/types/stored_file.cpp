/*
 * Turns stored-file records into JSON; the list form calls the single-record form for each entry,
 * so a record looks the same in both.
 */
#include "core/types/stored_file.hpp"

#include <nlohmann/json.hpp>

#include "base/json/value.hpp"

namespace tarsk::core {

nlohmann::ordered_json stored_file_to_json(const StoredFile& file) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output members.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["id"] = file.id;
  object["hash"] = file.hash;
  object["original_name"] = file.original_name;
  object["mime_type"] = file.mime_type;
  object["size_bytes"] = file.size_bytes;
  object["storage_path"] = file.storage_path;
  object["conversation_id"] = base::json::optional_json(file.conversation_id);
  object["created_at"] = file.created_at;
  return object;
}

nlohmann::ordered_json serialize_stored_file_list(const std::vector<StoredFile>& files) {
  // Starting from array() makes an empty list come out as [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const StoredFile& file : files) list.push_back(stored_file_to_json(file));
  return list;
}

}  // namespace tarsk::core
