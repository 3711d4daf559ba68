#pragma once

// The checks that keep inline image data out of places that do not expect
// it, and the decoding of a new message's attachments.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types/attachment.hpp"

namespace tarsk::core {

// The byte offset of the first "data:image/" in the text, ASCII letters
// compared without case (other bytes exactly); none when absent.
std::optional<std::size_t> find_data_image_uri(std::string_view text);

// The decoded bytes of every input, in order, or the first failure, with the
// input's position counted from 0:
//   Validation "Attachment {index} metadata contains inline image data"
//     (the name, else the type, holds "data:image/");
//   Validation "Invalid attachment base64 for {file_name}: {decoder's message}";
//   Validation "Attachment size mismatch for {file_name}: declared {file_size},
//     decoded {length}".
// Inputs after the first failure are not looked at.
Result<std::vector<std::vector<std::uint8_t>>> validate_attachment_metadata(
    std::span<const AttachmentInput> inputs);

}  // namespace tarsk::core
