#pragma once

// The protocol's content blocks: what a prompt is made of and what message
// chunks carry. Internally tagged by "type": "text", "image", "audio",
// "resource_link", "resource".
//
// Reading: the required members ("text"; "data" and "mimeType"; "uri" and
// "name"; "resource") fail the block when missing or of the wrong kind;
// optional members of the wrong kind count as absent; unknown members are
// dropped. Writing: "type" first, then the members in the protocol's order,
// optional ones only when present.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "acp-client/schema/fields.hpp"

namespace tarsk::acp::schema {

struct TextContent {
  std::optional<JsonBox> annotations;
  std::string text;
  std::optional<JsonBox> meta;
  bool operator==(const TextContent&) const = default;
};

struct ImageContent {
  std::optional<JsonBox> annotations;
  std::string data;
  std::string mime_type;
  std::optional<std::string> uri;
  std::optional<JsonBox> meta;
  bool operator==(const ImageContent&) const = default;
};

struct AudioContent {
  std::optional<JsonBox> annotations;
  std::string data;
  std::string mime_type;
  std::optional<JsonBox> meta;
  bool operator==(const AudioContent&) const = default;
};

struct ResourceLink {
  std::optional<JsonBox> annotations;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::string name;
  std::optional<std::int64_t> size;
  std::optional<std::string> title;
  std::string uri;
  std::optional<JsonBox> meta;
  bool operator==(const ResourceLink&) const = default;
};

struct TextResourceContents {
  std::optional<std::string> mime_type;
  std::string text;
  std::string uri;
  std::optional<JsonBox> meta;
  bool operator==(const TextResourceContents&) const = default;
};

struct BlobResourceContents {
  std::string blob;
  std::optional<std::string> mime_type;
  std::string uri;
  std::optional<JsonBox> meta;
  bool operator==(const BlobResourceContents&) const = default;
};

struct EmbeddedResource {
  std::optional<JsonBox> annotations;
  std::variant<TextResourceContents, BlobResourceContents> resource;
  std::optional<JsonBox> meta;
  bool operator==(const EmbeddedResource&) const = default;
};

using ContentBlock =
    std::variant<TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource>;

ReadResult<ContentBlock> read_content_block(const Json& value);
Json content_block_json(const ContentBlock& block);

// The block's "type" text.
std::string_view content_block_type(const ContentBlock& block);

}  // namespace tarsk::acp::schema
