#pragma once

// What a prompt carries to an external agent: the attachments that count as
// images, each stored attachment as a prompt resource naming its stored file
// by a `file:` URI, and the content blocks of `session/prompt` (at most one
// `text` block, then one `image` or `resource_link` block per resource).
// Only images carry their bytes (the Base64 the interface sent); every other
// file travels as a link the agent opens itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp-client/schema/content_block.hpp"
#include "core/types/attachment.hpp"

namespace tarsk::app {

// An attachment is an image when its declared type starts with "image/"
// (white space and ASCII case aside), else when its name's extension is an
// image extension.
bool is_image_attachment(std::string_view file_name, std::string_view mime_type);
// The first image of the list, if any.
std::optional<std::size_t> first_image_attachment(const std::vector<core::AttachmentInput>& inputs);

struct PromptResource {
  std::string name;
  std::string mime_type;
  std::string uri;
  // Only for an image: the Base64 text the interface sent.
  std::optional<std::string> data;
  std::uint64_t size = 0;

  bool operator==(const PromptResource&) const = default;
};

// "file://" and the absolute path with every byte outside the unreserved
// set, "/" and the sub-delimiters percent-encoded; none for a relative path.
std::optional<std::string> file_uri_of_path(const std::filesystem::path& path);

// The resource of the stored attachment `stored` made from `input` (the same
// position of the prompt): its effective MIME type, the data only for an
// image, the stored file's URI. Errors: "Invalid persisted attachment path
// for {name}: {error}", "Could not convert persisted attachment path to a
// file URI: {path}".
std::expected<PromptResource, std::string> attachment_file_uri(
    const core::AttachmentInput& input, const core::Attachment& stored,
    const std::filesystem::path& documents_root);

// The blocks of a prompt, checked by `check_prompt_blocks` at the end. The
// first failure stops: "ACP attachment file name must not be empty", "ACP
// attachment MIME type must not be empty", "ACP attachment `{name}` file URI
// must not be empty", "ACP agent does not advertise image prompt
// capability", "image attachment `{name}` has no Base64 payload",
// "attachment `{name}` size exceeds the ACP ResourceLink limit".
std::expected<std::vector<acp::schema::ContentBlock>, std::string> prompt_content_blocks(
    std::string_view text, const std::vector<PromptResource>& resources, bool image_capable);

}  // namespace tarsk::app
