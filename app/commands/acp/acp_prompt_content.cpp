/*
 * Turns the prompt text and the stored attachments into the content blocks for an agent.
 * attachment_file_uri makes one PromptResource from an attachment, resolving its stored path under
 * the documents root and encoding it through file_uri_of_path. prompt_content_blocks then walks
 * the resources in order and makes an image or a link block of each, after the text block if there
 * is one. No function here keeps state between calls. Failures come back as text, and one bad
 * resource fails the whole prompt instead of being left out.
 */
#include "app/commands/acp/acp_prompt_content.hpp"

#include <fmt/format.h>

#include <limits>

#include "acp-client/runtime/prompt_turn.hpp"
#include "base/unicode.hpp"
#include "core/file_store.hpp"
#include "core/repo/media/attachment_persistence.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::app {

namespace {

// The caller trims first, because a leading space would already fail the match. Only the input is
// lowered, so the prefix has to stay in lower case: "IMAGE/PNG" matches, while "image" is too
// short and returns before any index is used.
bool starts_with_image(std::string_view trimmed) {
  constexpr std::string_view prefix = "image/";
  if (trimmed.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (base::unicode::ascii_lower(trimmed[i]) != prefix[i]) return false;
  }
  return true;
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = base::unicode::ascii_lower(c);
  return out;
}

// RFC 3986 path characters that stay as they are.
bool keeps_in_path(unsigned char c) {
  // The ranges are spelled out because std::isalnum depends on the locale, which could let other
  // bytes through unescaped.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '/':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      // A percent sign ends up here too, so a file named "50%20.txt" gives "50%2520.txt" and
      // decodes back to its real name.
      return false;
  }
}

}  // namespace

bool is_image_attachment(std::string_view file_name, std::string_view mime_type) {
  // Either test is enough: a file with an image extension counts even when its declared type says
  // something else.
  return core::is_image_mime(mime_type) || core::mime_for_extension(file_name).has_value();
}

std::optional<std::size_t> first_image_attachment(
    const std::vector<core::AttachmentInput>& inputs) {
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (is_image_attachment(inputs[i].file_name, inputs[i].file_type)) return i;
  }
  return std::nullopt;
}

std::optional<std::string> file_uri_of_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  const std::string text = path.generic_string();
  std::string out = "file://";
  out.reserve(out.size() + text.size());
  for (const char ch : text) {
    // Where char is signed, the byte C3 would be a negative number and print as "-3D". As unsigned
    // it gives "%C3", so a two-byte UTF-8 letter becomes two escapes.
    const auto c = static_cast<unsigned char>(ch);
    if (keeps_in_path(c)) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::expected<PromptResource, std::string> attachment_file_uri(
    const core::AttachmentInput& input, const core::Attachment& stored,
    const std::filesystem::path& documents_root) {
  PromptResource resource;
  resource.name = stored.file_name;
  resource.mime_type = core::attachment_mime_type(stored.file_name, stored.file_type);
  // The effective type worked out just above decides this, not the type declared in the input.
  if (core::is_image_mime(resource.mime_type)) resource.data = input.data;
  auto path = core::resolve_stored_file_path(documents_root, stored.file_path);
  if (!path) {
    return std::unexpected(fmt::format("Invalid persisted attachment path for {}: {}",
                                       stored.file_name, path.error().display()));
  }
  auto uri = file_uri_of_path(*path);
  if (!uri) {
    return std::unexpected(fmt::format(
        "Could not convert persisted attachment path to a file URI: {}", path->string()));
  }
  resource.uri = std::move(*uri);
  resource.size = stored.file_size;
  return resource;
}

std::expected<std::vector<acp::schema::ContentBlock>, std::string> prompt_content_blocks(
    std::string_view text, const std::vector<PromptResource>& resources, bool image_capable) {
  using base::unicode::trim_white_space;
  std::vector<acp::schema::ContentBlock> blocks;
  // The text is not trimmed here, so a prompt of only spaces still makes a block, while an empty
  // one with attachments makes none.
  if (!text.empty()) {
    acp::schema::TextContent block;
    block.text = std::string(text);
    blocks.emplace_back(std::move(block));
  }
  for (const auto& resource : resources) {
    if (trim_white_space(resource.name).empty())
      return std::unexpected("ACP attachment file name must not be empty");
    const std::string_view mime = trim_white_space(resource.mime_type);
    if (mime.empty()) return std::unexpected("ACP attachment MIME type must not be empty");
    if (trim_white_space(resource.uri).empty()) {
      return std::unexpected(
          fmt::format("ACP attachment `{}` file URI must not be empty", resource.name));
    }
    // A declared image type wins over the extension: "Image/PNG" on "a.jpg" is sent as
    // "image/png". The name is consulted only when the declared type is not an image.
    std::optional<std::string> image_mime;
    if (starts_with_image(mime)) {
      image_mime = ascii_lowered(mime);
    } else if (auto by_name = core::mime_for_extension(resource.name)) {
      image_mime = std::string(*by_name);
    }
    if (image_mime) {
      // An image is never turned into a link for an agent without the capability; the prompt
      // fails, and it does so before the payload is looked at.
      if (!image_capable)
        return std::unexpected("ACP agent does not advertise image prompt capability");
      if (!resource.data || resource.data->empty()) {
        return std::unexpected(
            fmt::format("image attachment `{}` has no Base64 payload", resource.name));
      }
      acp::schema::ImageContent image;
      image.data = *resource.data;
      image.mime_type = std::move(*image_mime);
      image.uri = resource.uri;
      blocks.emplace_back(std::move(image));
      continue;
    }
    // The link holds a signed size. Without this check a size of 2^63 would turn negative in the
    // cast below; 2^63 - 1 still passes.
    if (resource.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(
          fmt::format("attachment `{}` size exceeds the ACP ResourceLink limit", resource.name));
    }
    acp::schema::ResourceLink link;
    link.mime_type = resource.mime_type;
    link.name = resource.name;
    link.size = static_cast<std::int64_t>(resource.size);
    link.uri = resource.uri;
    blocks.emplace_back(std::move(link));
  }
  if (auto checked = acp::check_prompt_blocks(blocks, image_capable); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return blocks;
}

}  // namespace tarsk::app
