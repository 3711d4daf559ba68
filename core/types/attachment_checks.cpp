/*
 * Screens the attachments of a new message and decodes them in a single pass. The checks on one
 * input run from cheap to costly: metadata first, then the base64 decoding, then the size, which
 * needs the decoded bytes.
 */
#include "core/types/attachment_checks.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "core/inline_media.hpp"

namespace tarsk::core {
std::optional<std::size_t> find_data_image_uri(std::string_view text) {
  return find_data_image_start(text);
}

Result<std::vector<std::vector<std::uint8_t>>> validate_attachment_metadata(
    std::span<const AttachmentInput> inputs) {
  std::vector<std::vector<std::uint8_t>> decoded;
  decoded.reserve(inputs.size());
  for (std::size_t index = 0; index < inputs.size(); ++index) {
    const AttachmentInput& input = inputs[index];
    // Tested before decoding, so this failure wins when the base64 is bad as well.
    if (find_data_image_uri(input.file_name) || find_data_image_uri(input.file_type)) {
      return std::unexpected(CoreError::validation(
          fmt::format("Attachment {} metadata contains inline image data", index)));
    }
    auto bytes = base::base64_decode(input.data);
    if (!bytes) {
      return std::unexpected(CoreError::validation(fmt::format(
          "Invalid attachment base64 for {}: {}", input.file_name, bytes.error().message())));
    }
    // The declared size counts decoded bytes, not base64 characters: "QUJD" decodes to 3 bytes, so
    // a declared 3 passes and 4 is refused.
    if (bytes->size() != input.file_size) {
      return std::unexpected(CoreError::validation(
          fmt::format("Attachment size mismatch for {}: declared {}, decoded {}", input.file_name,
                      input.file_size, bytes->size())));
    }
    decoded.push_back(std::move(*bytes));
  }
  return decoded;
}

}  // namespace tarsk::core
