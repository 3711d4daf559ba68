#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// One file of a message. Kept as a JSON array of these objects in the
// `attachments` column of `messages` and `attachments_json` of `acp_messages`.
// `id` and `file_path` name the stored file behind the attachment; `data` is
// inline content that only older records carry.
struct Attachment {
  std::string id;
  std::string file_type;
  std::string file_name;
  std::string file_path;
  std::uint64_t file_size = 0;
  std::optional<std::string> data;

  bool operator==(const Attachment&) const = default;
};

// One attachment as the interface hands it over with a new message: the
// file's name, declared type and size, and its bytes in standard base64.
struct AttachmentInput {
  std::string file_name;
  std::string file_type;
  std::uint64_t file_size = 0;
  std::string data;

  bool operator==(const AttachmentInput&) const = default;
};

// Reads a JSON array of attachment objects. `file_type`, `file_name` and
// `file_size` (a non-negative integer) are required; an absent `id` or
// `file_path` reads as empty text; `data` may be absent or null; unknown
// members are skipped; a known member given twice is an error, as is text
// that does not parse (the parser's message).
base::json::ReadResult<std::vector<Attachment>> parse_attachments(std::string_view json_text);

// `parse_attachments` for the `attachments` column of a message row:
// Validation "Invalid message attachments JSON: {error}".
Result<std::vector<Attachment>> parse_message_attachments(std::string_view json_text);

// The JSON object of one attachment: "id", "file_type", "file_name",
// "file_path", "file_size", then "data" only when present.
nlohmann::ordered_json attachment_to_json(const Attachment& attachment);
// The JSON array of a list, in list order.
nlohmann::ordered_json attachments_to_json(const std::vector<Attachment>& attachments);

// The compact JSON text of a list ("[]" when empty). Fails only when a text
// member is not valid UTF-8: Validation with the writer's message.
Result<std::string> serialize_attachments(const std::vector<Attachment>& attachments);

}  // namespace tarsk::core
