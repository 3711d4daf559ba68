/*
 * Reads and writes the content blocks of a message, a variant whose kind is named by the JSON
 * member "type". Reading looks the tag up in `kBlockTypes` and hands the same object to that
 * kind's table; writing goes the other way, from the variant's index back to the name. The order
 * of that array, the `switch` cases and the variant's alternatives must therefore agree. Embedded
 * resources hold a second, untagged variant, which is told apart by trying its tables in turn.
 */
#include "acp-client/schema/content_block.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/json/record_table.hpp"

namespace tarsk::acp::schema {
namespace {

using json::member;

// In these tables a `true` after the name marks a member the block cannot do without; failing to
// read it fails the whole block. The lenient members give way to absent instead.
constexpr auto kTextTable = json::record_table<TextContent>(
    "TextContent",
    {
        member<&TextContent::annotations, lenient_object>({"annotations"}),
        member<&TextContent::text, text_member>({"text", true}),
        member<&TextContent::meta, lenient_object>({"_meta"}),
    },
    false);

constexpr auto kImageTable = json::record_table<ImageContent>(
    "ImageContent",
    {
        member<&ImageContent::annotations, lenient_object>({"annotations"}),
        member<&ImageContent::data, text_member>({"data", true}),
        member<&ImageContent::mime_type, text_member>({"mimeType", true}),
        member<&ImageContent::uri, lenient_string>({"uri"}),
        member<&ImageContent::meta, lenient_object>({"_meta"}),
    },
    false);

constexpr auto kAudioTable = json::record_table<AudioContent>(
    "AudioContent",
    {
        member<&AudioContent::annotations, lenient_object>({"annotations"}),
        member<&AudioContent::data, text_member>({"data", true}),
        member<&AudioContent::mime_type, text_member>({"mimeType", true}),
        member<&AudioContent::meta, lenient_object>({"_meta"}),
    },
    false);

// Here `mimeType` is optional, while images and audio require it: a link carries no data of its
// own to decode, only a name and a URI.
constexpr auto kLinkTable = json::record_table<ResourceLink>(
    "ResourceLink",
    {
        member<&ResourceLink::annotations, lenient_object>({"annotations"}),
        member<&ResourceLink::description, lenient_string>({"description"}),
        member<&ResourceLink::mime_type, lenient_string>({"mimeType"}),
        member<&ResourceLink::name, text_member>({"name", true}),
        member<&ResourceLink::size, lenient_i64>({"size"}),
        member<&ResourceLink::title, lenient_string>({"title"}),
        member<&ResourceLink::uri, text_member>({"uri", true}),
        member<&ResourceLink::meta, lenient_object>({"_meta"}),
    },
    false);

constexpr auto kTextResourceTable = json::record_table<TextResourceContents>(
    "TextResourceContents",
    {
        member<&TextResourceContents::mime_type, lenient_string>({"mimeType"}),
        member<&TextResourceContents::text, text_member>({"text", true}),
        member<&TextResourceContents::uri, text_member>({"uri", true}),
        member<&TextResourceContents::meta, lenient_object>({"_meta"}),
    },
    false);

constexpr auto kBlobResourceTable = json::record_table<BlobResourceContents>(
    "BlobResourceContents",
    {
        member<&BlobResourceContents::blob, text_member>({"blob", true}),
        member<&BlobResourceContents::mime_type, lenient_string>({"mimeType"}),
        member<&BlobResourceContents::uri, text_member>({"uri", true}),
        member<&BlobResourceContents::meta, lenient_object>({"_meta"}),
    },
    false);

// The contents have no tag, so the required members decide: `text` for one form, `blob` for the
// other, with `uri` needed by both.
ReadResult<void> read_resource_contents(EmbeddedResource& record, const Json& value) {
  // Text is tried first, so contents that satisfy both tables are kept as text.
  if (auto text = kTextResourceTable.read(value)) {
    record.resource = std::move(*text);
    return {};
  }
  if (auto blob = kBlobResourceTable.read(value)) {
    record.resource = std::move(*blob);
    return {};
  }
  // The errors of the two attempts are dropped, so contents with `text` but no `uri` get this
  // general message and not the name of the missing member.
  return std::unexpected(
      json::ReadError{"data did not match any variant of untagged enum EmbeddedResourceResource"});
}

// `resource` needs its own reader because no single table describes it; an error from there fails
// the block.
constexpr auto kResourceTable = json::record_table<EmbeddedResource>(
    "EmbeddedResource",
    {
        member<&EmbeddedResource::annotations, lenient_object>({"annotations"}),
        {{"resource", true}, &read_resource_contents},
        member<&EmbeddedResource::meta, lenient_object>({"_meta"}),
    },
    false);

// A position here is both the tag number switched on in `read_content_block` and the variant index
// used in `content_block_type`. Reordering or inserting a name means changing both the `switch`
// and the variant.
constexpr std::array<std::string_view, 5> kBlockTypes = {"text", "image", "audio", "resource_link",
                                                         "resource"};

// Wraps a table's own record type into the variant, so each case of the `switch` returns the same
// type; errors pass through unchanged.
template <typename Table>
ReadResult<ContentBlock> read_as(const Table& table, const Json& value) {
  auto read = table.read(value);
  if (!read) return std::unexpected(std::move(read).error());
  return ContentBlock(std::move(*read));
}

Json resource_json(const std::variant<TextResourceContents, BlobResourceContents>& resource) {
  Json out = Json::object();
  // Writes no marker for the form: the presence of `text` or `blob` is what lets
  // `read_resource_contents` choose again on the way back.
  if (const auto* text = std::get_if<TextResourceContents>(&resource)) {
    put_optional(out, "mimeType", text->mime_type);
    out["text"] = text->text;
    out["uri"] = text->uri;
    put_optional(out, "_meta", text->meta);
  } else {
    const auto& blob = std::get<BlobResourceContents>(resource);
    out["blob"] = blob.blob;
    put_optional(out, "mimeType", blob.mime_type);
    out["uri"] = blob.uri;
    put_optional(out, "_meta", blob.meta);
  }
  return out;
}

}  // namespace

ReadResult<ContentBlock> read_content_block(const Json& value) {
  // A tag that cannot be resolved ends the read here, before any table is tried.
  auto tag = read_tag(value, "type", "ContentBlock", kBlockTypes);
  if (!tag) return std::unexpected(std::move(tag).error());
  switch (*tag) {
    case 0:
      return read_as(kTextTable, value);
    case 1:
      return read_as(kImageTable, value);
    case 2:
      return read_as(kAudioTable, value);
    case 3:
      return read_as(kLinkTable, value);
    // Stands for tag 4, "resource". A sixth name in `kBlockTypes` would also land here unless it
    // got its own case.
    default:
      return read_as(kResourceTable, value);
  }
}

std::string_view content_block_type(const ContentBlock& block) {
  // The index is used unchecked, so the array needs a name for each alternative of the variant. An
  // `ImageContent` has index 1 and gives "image".
  return kBlockTypes[block.index()];
}

// A text block holding "hi" with nothing optional set becomes {"type":"text","text":"hi"}.
Json content_block_json(const ContentBlock& block) {
  Json out = Json::object();
  out["type"] = std::string(content_block_type(block));
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        // Stands outside the branches, like `_meta` at the end, because each alternative has this
        // member.
        put_optional(out, "annotations", b.annotations);
        // `if constexpr` is required, not a matter of speed: the lambda is instantiated per
        // alternative, and a plain `if` would not compile where a type lacks the members named in
        // another branch.
        if constexpr (std::is_same_v<B, TextContent>) {
          out["text"] = b.text;
        } else if constexpr (std::is_same_v<B, ImageContent>) {
          out["data"] = b.data;
          out["mimeType"] = b.mime_type;
          put_optional(out, "uri", b.uri);
        } else if constexpr (std::is_same_v<B, AudioContent>) {
          out["data"] = b.data;
          out["mimeType"] = b.mime_type;
        } else if constexpr (std::is_same_v<B, ResourceLink>) {
          put_optional(out, "description", b.description);
          put_optional(out, "mimeType", b.mime_type);
          out["name"] = b.name;
          put_optional(out, "size", b.size);
          put_optional(out, "title", b.title);
          out["uri"] = b.uri;
        } else {
          // The remaining alternative, `EmbeddedResource`. A new block type without a branch of
          // its own would fail to compile here unless it had a fitting `resource` member.
          out["resource"] = resource_json(b.resource);
        }
        put_optional(out, "_meta", b.meta);
      },
      block);
  return out;
}

}  // namespace tarsk::acp::schema
